// The loader's way into the database: one broker message's rows per call,
// or, for a message whose content cannot be stored, its quarantine record.
//
// DecodeMessage picks the flow by messageType (the table; the rows' own
// "flow" values only fill MessageType) and decodes the parsed rows for its
// table (bmrs_decode.h). It writes nothing and is safe from any thread: a program
// can decode a message on another thread while the one before it is being
// stored, then hand the decoded rows to the thread that stores them in order.
//
// SaveDecodedMessage stores them in one transaction, sent as one pipeline
// (one round trip): one prepared single-row upsert per row, in order, then
// the message's id in the ledger (ledger.h) when it has one. CreatedAt
// and UpdatedAt, when not given, get one instant per row. The first failing
// statement rolls everything back and its error is returned; the commit must
// succeed. An empty array commits an empty transaction (and the ledger
// entry). A message already in the ledger stores nothing and fails with kind
// kDuplicate. A flow outside the catalogue prints "<name> message is not
// accounted for" on standard output, stores nothing and succeeds.
//
// Errors keep the database's kinds (db.h): kMessageContent when the server
// refused the message's own values, kDatabaseUnavailable otherwise.
// Exceptions never leave these functions.
//
// SaveDecodedMessages stores several messages in order, each in its own
// transaction as above, all in one round trip while none fails
// (Db::ExecTransactions); each gets the status SaveDecodedMessage would give.
//
// Called by the loader worker, one message or one run of messages at a time;
// the Db may be shared.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/bmrs_catalogue.h"
#include "loading/db.h"
#include "loading/bmrs_decode.h"
#include "transform/rows.h"

namespace voltarine::loading {

// A message's rows decoded for its flow's table, not yet stored.
struct DecodedMessage {
  std::string messageType;
  const FlowRecord* record = nullptr;  // nullptr: a flow outside the catalogue, nothing decoded
  std::vector<DecodedRow> rows;
  std::string contentDigest = {};  // of the message as received, kept in its ledger entry
};

// The flow's lookup and the decoding of the body (writes nothing; the decoding
// error is returned, of kind kMessageContent).
[[nodiscard]] Result<DecodedMessage> DecodeMessage(std::string_view messageType,
                                                   const std::vector<transform::Row>& rows);

// The one transaction of the ledger entry (for a non-empty messageId) and the
// rows; see above.
[[nodiscard]] Status SaveDecodedMessage(Db& db, DecodedMessage& message, std::string_view messageId = {});

// One of the messages stored together by SaveDecodedMessages.
struct PendingSave {
  DecodedMessage* message;
  std::string_view messageId;
};

// The messages in order, each in its own transaction; a status per message.
[[nodiscard]] std::vector<Status> SaveDecodedMessages(Db& db, std::span<const PendingSave> messages);

}  // namespace voltarine::loading
