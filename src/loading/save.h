// The loader's two entry points into the database: the flow tables at start
// and one message's rows per call afterwards.
//
// SaveMessageToDb picks the flow by messageType (the table; the rows' own
// "flow" values only fill MessageType) and stores the rows of jsonBody in its
// table:
// - the whole body is decoded first (decode.h); a decoding error is returned
//   and no statement is issued;
// - then one transaction, sent as one pipeline (one round trip): one prepared
//   single-row upsert per row, in order;
//   CreatedAt and UpdatedAt, when not given, get one instant per row; the first
//   failing insert rolls everything back and its error is returned; the commit
//   must succeed. An empty array commits an empty transaction.
// - a flow outside the catalogue prints "<name> message is not accounted for"
//   on standard output, stores nothing and succeeds.
// - alongside, when given, is other work that runs while the server executes
//   the inserts: once they have been sent, before COMMIT is (Db::
//   ExecTransaction). When it fails the transaction is rolled back and its
//   error returned. It does not run when nothing reached the server (a
//   decoding error, a flow outside the catalogue, a connection that could not
//   be used): the caller then runs that work itself if it still wants it.
// Exceptions never leave these functions: the transaction is rolled back and
// an error returned.
//
// Called by the loader worker, one message at a time; the Db may be shared.
#pragma once

#include <string_view>

#include "core/result.h"
#include "loading/db.h"
#include "loading/schema.h"  // CreateAllRawTables

namespace voltarine::loading {

[[nodiscard]] Status SaveMessageToDb(Db& db, std::string_view messageType, std::string_view jsonBody,
                                     const WhileExecuting& alongside = {});

}  // namespace voltarine::loading
