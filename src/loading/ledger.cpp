// The ledger and the quarantine tables.
#include "loading/ledger.h"

#include <array>
#include <initializer_list>
#include <new>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/ascii.h"
#include "core/utf8.h"

namespace voltarine::loading {

namespace {

// Builds the statements and parameter texts that record each broker message once and keep refused
// messages as they came. Ids and texts are first put into a form a text column accepts, by
// replacing bad bytes or by hashing, then travel as bound parameters. LedgerEntry only describes a
// statement, so the caller can run it in the same transaction as its other rows; QuarantineMessage
// does so itself. The insert and the digest lookup share one key expression, so an entry is found
// again under the id it was written with.
constexpr BookkeepingTable kTables[] = {
    {kLedgerTable,
     "CREATE TABLE voltarine_ingested (message_id text PRIMARY KEY, flow text NOT NULL, "
     "stored_at timestamptz NOT NULL DEFAULT now(), full_message_id text, content_sha256 text)"},
    {kQuarantineTable,
     "CREATE TABLE voltarine_rejected (id bigserial PRIMARY KEY, "
     "received_at timestamptz NOT NULL DEFAULT now(), message_id text NOT NULL, flow text NOT NULL, "
     "headers jsonb NOT NULL, body bytea NOT NULL, body_length bigint NOT NULL, reason text NOT NULL)"},
};

// The key of an id longer than 512 bytes is its first 256 characters and
// the SHA-256 of the whole id, which goes to full_message_id: an index entry
// stays well within PostgreSQL's limit whatever the id.
#define VOLTARINE_LEDGER_KEY                                                                          \
  "CASE WHEN octet_length($1::text) > 512 "                                                           \
  "THEN left($1::text, 256) || '...sha256:' || encode(sha256(convert_to($1::text, 'UTF8')), 'hex') " \
  "ELSE $1::text END"
// $1 is always the whole id; the server shortens it. A 600-byte ASCII id gets a key of 256 + 10 +
// 64 = 330 characters, while an id of exactly 512 bytes is its own key and leaves full_message_id
// NULL. NULLIF stores an empty digest as NULL.
constexpr std::string_view kLedgerInsert =
    "INSERT INTO voltarine_ingested (message_id, flow, stored_at, full_message_id, content_sha256) "
    "VALUES (" VOLTARINE_LEDGER_KEY ", $2, now(), "
    "CASE WHEN octet_length($1::text) > 512 THEN $1::text END, NULLIF($3, ''))";
constexpr std::string_view kStoredDigest =
    "SELECT coalesce(content_sha256, '') FROM voltarine_ingested WHERE message_id = " VOLTARINE_LEDGER_KEY;
#undef VOLTARINE_LEDGER_KEY

constexpr std::string_view kQuarantineInsert =
    "INSERT INTO voltarine_rejected (received_at, message_id, flow, headers, body, body_length, reason) "
    "VALUES (now(), $1, $2, $3::jsonb, $4::bytea, $5::bigint, $6)";

// The headers as a JSON array of [name, value] pairs, in the order received.
std::string HeadersJson(const std::vector<std::pair<std::string, std::string>>& headers) {
  nlohmann::json out = nlohmann::json::array();
  // dump() throws on a string that is not UTF-8 and jsonb refuses NUL, so both halves are cleaned
  // first. Starting from array() makes a message without headers give [] instead of null.
  for (const auto& [name, value] : headers) out.push_back({ValidUtf8(name), ValidUtf8(value)});
  return out.dump();
}

// bytea's hex input form.
// Lower-case hex digits of the bytes, two a byte, after prefix.
std::string Hex(std::string_view prefix, std::string_view bytes) {
  std::string out(prefix);
  out.reserve(prefix.size() + 2 * bytes.size());
  // The bytes are read as unsigned because a negative char would index before the digit table.
  // Byte 0x5A gives 5 and 10, hence "5a".
  for (unsigned char c : bytes) {
    out += kLowerHexDigits[c >> 4];
    out += kLowerHexDigits[c & 15];
  }
  return out;
}

// bytea's hex input form.
std::string ByteaHex(std::string_view bytes) { return Hex("\\x", bytes); }

// Whether the text is UTF-8 without NUL: what a text column and libpq's C
// strings carry exactly.
bool IsText(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = Utf8CharacterLength(text, 0);
    // Length 0 means no acceptable character starts here. Empty text never enters the loop and
    // counts as text.
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// "<prefix><hex SHA-256 of the parts, one after the other>".
std::string Sha256Hex(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  // Once a step has failed, done keeps the later ones from running, and the context is still freed
  // below on the one shared path; freeing a null context does nothing.
  for (std::string_view part : parts) done = done && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  done = done && EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
  EVP_MD_CTX_free(context);
  if (!done) throw std::bad_alloc();  // the digest fails only when memory does
  return Hex(prefix, std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = Utf8CharacterLength(text, 0);
    // Only one byte is skipped, so reading resumes at the next possible character: "a", 0xFF, "b"
    // becomes "a", U+FFFD, "b". Different inputs can end up equal, which is why LedgerId hashes
    // instead.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The line end keeps type "ab" with body "c" apart from type "a" with body "bc", which would
// otherwise hash the same bytes.
std::string ContentKey(std::string_view type, std::string_view body) {
  return Sha256Hex("sha256:", {type, "\n", body});
}

std::string LedgerId(std::string_view id) {
  if (IsText(id)) return std::string(id);
  return Sha256Hex("id-sha256:", {id});
}

std::span<const BookkeepingTable> BookkeepingTables() { return kTables; }

// The array is static because the returned span only points to it. Each done query casts the
// ledger's name to regclass, which fails when the table does not exist, so the tables must be
// created before these run.
std::span<const BookkeepingUpgrade> BookkeepingUpgrades() {
  static constexpr BookkeepingUpgrade kUpgrades[] = {
      {.done = "SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = 'voltarine_ingested'::regclass "
                 "AND attname = 'full_message_id' AND NOT attisdropped",
       .sql = "ALTER TABLE voltarine_ingested ADD COLUMN IF NOT EXISTS full_message_id text"},
      {.done = "SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = 'voltarine_ingested'::regclass "
               "AND attname = 'content_sha256' AND NOT attisdropped",
       .sql = "ALTER TABLE voltarine_ingested ADD COLUMN IF NOT EXISTS content_sha256 text"}};
  return kUpgrades;
}

Statement LedgerEntry(std::span<const std::string, 3> params) {
  return Statement{.sql = kLedgerInsert, .params = params, .expectConflict = true};
}

Result<std::string> StoredDigest(Db& db, std::string_view messageId) {
  const std::string params[] = {std::string(messageId)};
  Result<QueryResult> found = db.Exec(kStoredDigest, params);
  if (!found) return Fail(found.error());
  // An unknown id gives no row and an entry without a digest gives '', and both come back as the
  // empty string.
  if (found->rows.empty() || found->rows.front().empty()) return std::string();
  return std::move(found->rows.front().front());
}

Result<std::optional<std::chrono::sys_seconds>> LastStoredAt(Db& db) {
  // max() over an empty ledger still returns one row, turned from NULL into ''. floor matters
  // because a cast to bigint rounds: 100.7 would become 101, later than the entry itself.
  Result<QueryResult> found =
      db.Exec("SELECT coalesce(floor(extract(epoch FROM max(stored_at)))::bigint::text, '') FROM voltarine_ingested");
  if (!found) return Fail(found.error());
  if (found->rows.empty() || found->rows.front().empty() || found->rows.front().front().empty()) {
    return std::optional<std::chrono::sys_seconds>();
  }
  return std::optional(std::chrono::sys_seconds(std::chrono::seconds(std::stoll(found->rows.front().front()))));
}

Result<std::vector<std::string>> HeldIds(Db& db, std::span<const std::string> ids) {
  // A text[] literal: each element quoted, with its quotes and backslashes
  // escaped.
  std::string array = "{";
  for (const std::string& id : ids) {
    // The size is 1 only while the array holds just the brace, so the first element gets no comma.
    // The quotes keep commas, braces and the word NULL inside an id literal: a"b becomes {"a\"b"}.
    // No ids give {}, which matches nothing.
    if (array.size() > 1) array += ',';
    array += '"';
    for (char c : id) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  const std::string params[] = {std::move(array)};
  Result<QueryResult> found = db.Exec("SELECT message_id FROM voltarine_ingested WHERE message_id = ANY($1::text[])", params);
  if (!found) return Fail(found.error());
  std::vector<std::string> held;
  for (auto& row : found->rows) held.push_back(std::move(row.front()));
  return held;
}

Status QuarantineMessage(Db& db, const RejectedMessage& message) {
  const std::string messageId = ValidUtf8(message.messageId);
  // A ledgerKey replaces the id in the ledger only; the quarantine row keeps showing messageId.
  // Both parameter arrays are locals that must live until ExecTransaction returns.
  const std::string ledgerParams[] = {message.ledgerKey.empty() ? messageId : ValidUtf8(message.ledgerKey),
                                      ValidUtf8(message.flow), message.contentDigest};
  const std::string rowParams[] = {messageId,
                                   ledgerParams[1],
                                   HeadersJson(message.headers),
                                   ByteaHex(message.body),
                                   std::to_string(message.bodyLength),
                                   ValidUtf8(message.reason)};
  std::vector<Statement> statements;
  // With neither id nor key, only the quarantine row is written, so unrelated messages do not
  // collide on an empty key. Otherwise the ledger entry goes first, and a duplicate fails the
  // transaction before a second quarantine row is inserted.
  if (!ledgerParams[0].empty()) statements.push_back(LedgerEntry(ledgerParams));
  statements.push_back(Statement{.sql = kQuarantineInsert, .params = rowParams});
  return db.ExecTransaction(statements);
}

}  // namespace voltarine::loading
