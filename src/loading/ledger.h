// The bookkeeping of broker messages in the operator's database, beside the
// flow tables (created at start by CreateAllRawTables, schema.h):
// - voltarine_ingested, the ledger: one row per broker message id that was
//   stored or quarantined, written in the message's own transaction. A second
//   delivery of the same id (after a lost acknowledgement, a crash, a
//   restart) violates its primary key: that transaction fails with kind
//   kDuplicate and nothing of it is stored again. The key is the id itself,
//   or for an id over 512 bytes its first 256 characters and the SHA-256 of
//   the whole id, which is then kept whole in full_message_id (not indexed).
//   Each entry keeps the digest of its message's content (content_sha256,
//   ContentKey; NULL in rows of earlier releases), so that a message that
//   comes again under a stored id with other content can be told apart from
//   a redelivery (StoredDigest).
// - voltarine_rejected, the quarantine: a message whose content cannot be
//   turned into rows or stored, as it was received (headers and body), with
//   the reason. Header values and texts that are not valid UTF-8 (or hold
//   NUL) are stored with U+FFFD in place of the bad bytes; the body is bytes.
//
// Called by the loader worker; the Db may be shared. Errors keep the
// database's kinds (db.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "loading/db.h"

namespace voltarine::loading {

inline constexpr std::string_view kLedgerTable = "voltarine_ingested";
inline constexpr std::string_view kQuarantineTable = "voltarine_rejected";

// Both tables: their names and the statements creating them.
struct BookkeepingTable {
  std::string_view name;
  std::string_view createSql;
};
std::span<const BookkeepingTable> BookkeepingTables();
// What brings tables made by an earlier release up to date: sql runs only
// when the query `done` finds no row (no DDL on a database already up to date).
struct BookkeepingUpgrade {
  std::string_view done;
  std::string_view sql;
};
std::span<const BookkeepingUpgrade> BookkeepingUpgrades();

// The ledger statement of one message: params are its id, its flow and the
// digest of its content (empty: none kept), and must outlive the statement.
Statement LedgerEntry(std::span<const std::string, 3> params);

// The content digest the ledger keeps for the message id: empty when the id
// is not in the ledger or its entry has none.
[[nodiscard]] Result<std::string> StoredDigest(Db& db, std::string_view messageId);

// When the ledger's last entry was written, as seconds since the epoch
// (none: the ledger is empty). Reads the whole ledger once (no index on the
// time): meant for start-up.
[[nodiscard]] Result<std::optional<std::chrono::sys_seconds>> LastStoredAt(Db& db);

// Those of ids (each up to 512 bytes: its own ledger key) that the ledger
// holds.
[[nodiscard]] Result<std::vector<std::string>> HeldIds(Db& db, std::span<const std::string> ids);

struct RejectedMessage {
  std::string messageId;  // empty when the message had none: no ledger entry
  std::string flow;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;        // as received, or as much as was kept of it
  std::size_t bodyLength;  // the body's true length
  std::string reason;
  std::string contentDigest = {};  // kept in the ledger entry
  std::string ledgerKey = {};      // the ledger entry's key when not messageId
};

// The ledger entry (when the message has an id, or a ledgerKey) and the
// quarantine row in one transaction; kind kDuplicate when the ledger already
// holds the key.
[[nodiscard]] Status QuarantineMessage(Db& db, const RejectedMessage& message);

// The key of a message that has no id of its own, and the digest of any
// message's content: "sha256:" and the hex SHA-256 of its type, a line end
// and its body, so that a redelivery of it is known as one.
std::string ContentKey(std::string_view type, std::string_view body);

// The id a message is known by: its own id when that is UTF-8 text without
// NUL (what a text column and libpq's C strings carry exactly), else
// "id-sha256:" and the hex SHA-256 of its bytes, so that two ids that differ
// only in such bytes stay two.
std::string LedgerId(std::string_view id);

// The text with every byte sequence that is not UTF-8, and every NUL,
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace voltarine::loading
