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
// SaveMessageToDb is DecodeMessage followed by SaveDecodedMessage. The
// decoding needs no database: a program can decode a message on another
// thread while the one before it is being stored, then hand the decoded rows
// to the thread that stores them in order.
//
// Called by the loader worker, one message at a time; the Db may be shared.
// DecodeMessage is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/catalogue.h"
#include "loading/db.h"
#include "loading/decode.h"
#include "loading/schema.h"  // CreateAllRawTables

namespace voltarine::loading {

// A message's rows decoded for its flow's table, not yet stored.
struct DecodedMessage {
  std::string messageType;
  const FlowRecord* record = nullptr;  // nullptr: a flow outside the catalogue, nothing decoded
  std::vector<DecodedRow> rows;
};

// The first half of SaveMessageToDb: the flow's lookup and the decoding of the
// body (writes nothing; the decoding error is returned).
[[nodiscard]] Result<DecodedMessage> DecodeMessage(std::string_view messageType, std::string_view jsonBody);

// The second half: "<name> message is not accounted for" for a flow outside
// the catalogue, else the one transaction of the rows (CreatedAt and UpdatedAt
// filled in here, at the time of storing).
[[nodiscard]] Status SaveDecodedMessage(Db& db, DecodedMessage& message,
                                        const WhileExecuting& alongside = {});

[[nodiscard]] Status SaveMessageToDb(Db& db, std::string_view messageType, std::string_view jsonBody,
                                     const WhileExecuting& alongside = {});

}  // namespace voltarine::loading
