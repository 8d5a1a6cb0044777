// The database handle: a pool of PostgreSQL connections (libpq) with
// prepared-statement reuse and a statement log.
//
// The handle is opened once at start (ConnectToDb), used by the entry point to
// create the flow tables and afterwards by the loader to insert rows. It lives
// until the process ends.
//
// Every statement runs as a prepared statement: the first time a connection
// meets an SQL text it prepares it under a name derived from the text, and
// every later execution of the same text on that connection reuses it. A
// connection keeps at most 512 prepared statements: past that, all are
// deallocated and prepared again as they are met, so the server's memory for
// them stays bounded. All values travel as statement parameters in text form;
// SQL texts are built only from the flow catalogue.
//
// A whole transaction can also be sent as one pipeline (ExecTransaction):
// BEGIN, the statements, COMMIT and a sync go out together and the replies are
// read back in order, one round trip instead of one per statement.
//
// Statement log: every statement that fails and every statement that takes
// longer than 200 ms is written to standard output as one log line (level
// error, or warning for a refusal of the statement's values or a slow
// statement: core/log.h) with the error or a slow note, its duration, and
// the statement named by its text on one line, each long parenthesised list
// shown as "(...)", cut to about 80 characters
// (`statement "INSERT INTO iris.freq (...) VALUES (...)"`); a pipeline is
// timed as a whole and its slow note says so. Parameters are never logged,
// and no error text or log line ever shows the database password. Every
// error text is one line: libpq's lines are joined with "; ".
//
// Thread safety: Db is safe for concurrent use from several threads; a Session
// belongs to the thread that made it (one connection) and must end before
// the Db does.
// Failures are returned as errors whose text is the server's or libpq's own,
// of kind kMessageContent when the server refused a statement's values (a
// data exception or an integrity violation, SQLSTATE classes 22 and 23),
// kConfiguration when it refused the login, the database or the rights (a
// wrong password or no pg_hba.conf entry, class 28; an unknown database,
// 3D000; an insufficient privilege, 42501) and kDatabaseUnavailable
// otherwise. A refused connection's text ends with its SQLSTATE, as a
// statement's does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace voltarine::loading {

// The rows of a query; a database NULL reads as an empty text.
struct QueryResult {
  std::vector<std::vector<std::string>> rows;
  std::string commandStatus;  // "INSERT 0 1", "COMMIT", ...
};

// Statement parameters, all in text form, none NULL (a Statement of a
// pipelined transaction may send some as NULL: see its nulls).
using Params = std::span<const std::string>;

class Connection;  // one libpq connection with its prepared statements
class Db;

// One statement of a pipelined transaction; sql, params and nulls must
// outlive the call that runs it. With expectConflict, a unique violation of
// this statement is an expected outcome: the transaction fails with an error
// of kind kDuplicate and nothing is logged. nulls, when not empty, holds one
// flag per parameter: a non-zero flag sends that parameter as SQL NULL (its
// text is not sent). A oneOff statement is not prepared under a name: its text
// is parsed for this one execution (DDL and other texts run once or twice in
// the life of the process, which would only fill the statement cache).
struct Statement {
  std::string_view sql;
  Params params;
  bool expectConflict = false;
  std::span<const std::uint8_t> nulls = {};
  bool oneOff = false;
};

// A connection borrowed from the pool; it goes back on destruction (or is
// dropped when it is broken or left inside a transaction).
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  // Runs one statement (prepared on first use on this connection).
  [[nodiscard]] Result<QueryResult> Exec(std::string_view sql, Params params = {});

 private:
  friend class Db;
  Session(Db* db, std::unique_ptr<Connection> conn);
  Db* db_;
  std::unique_ptr<Connection> conn_;
};

class Db {
 public:
  // Checks the libpq key/value connection string (syntax, port range) without
  // connecting. maskedConnInfo is the same string with the password hidden:
  // the only form that error texts may quote.
  [[nodiscard]] static Result<std::shared_ptr<Db>> Open(std::string connInfo,
                                                        std::string maskedConnInfo);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A pooled connection, opening a new one when none is idle.
  [[nodiscard]] Result<Session> Acquire();

  // One statement on a pooled connection.
  [[nodiscard]] Result<QueryResult> Exec(std::string_view sql, Params params = {});

  // "SELECT 1" on a pooled connection, kept out of the statement log: for a
  // health probe that says a failure once, however often it asks.
  [[nodiscard]] Status Ping();

  // One transaction in one round trip (libpq pipeline mode) on a pooled
  // connection: BEGIN, statements in order, COMMIT, then a sync; a text not
  // yet prepared on the connection is prepared at the head of the same
  // pipeline, or, when a oneOff statement comes before its first execution,
  // right before that execution, so that it may name a table or column the
  // oneOff statement creates in this transaction. The first statement that fails decides: its error (the server's
  // text, unchanged) is returned, the server skips every later statement and
  // the transaction is rolled back, so nothing of it remains. A COMMIT that the
  // server turns into a rollback is a failure. A pooled connection found broken
  // before the server answered anything is replaced by a fresh one, once.
  // Whatever happens, the connection goes back to the pool only outside
  // pipeline mode and outside any transaction; otherwise it is closed.
  [[nodiscard]] Status ExecTransaction(std::span<const Statement> statements);
  // Several transactions in order, in one round trip while none fails: one
  // pipeline of each one's BEGIN, statements and COMMIT, then one sync.
  // Returns a status per transaction, each as ExecTransaction would give it.
  // A transaction that fails does not undo those before it, which committed;
  // the server skips those after it, which are sent again in a pipeline of
  // their own, unless the failure was the database's (kDatabaseUnavailable),
  // whose error they then all get.
  [[nodiscard]] std::vector<Status> ExecTransactions(std::span<const std::span<const Statement>> transactions);

  // The name under which sql is prepared on every connection.
  std::string StatementName(std::string_view sql);

  // The statement log (standard output). Exposed for the connection layer.
  // note, when not empty, is written beside the duration ("statement 3 of 7
  // in a pipeline").
  static void LogStatement(std::string_view sql, const Error* error,
                           std::chrono::steady_clock::duration took, std::string_view note = {});
  static constexpr std::chrono::milliseconds kSlowStatement{200};

  // A wait for the server's reply past kUnansweredAfter is logged once, when
  // it passes that and when the reply comes; Unanswered() is how long the
  // oldest such wait has lasted (zero when none). Begin/EndUnanswered are for
  // the connection layer.
  static constexpr std::chrono::seconds kUnansweredAfter{5};
  std::chrono::seconds Unanswered() const;
  void BeginUnanswered(std::chrono::steady_clock::time_point since);
  void EndUnanswered();

  // Asks the server to cancel every statement now waited for (a stop that
  // cannot wait): each such call ends with an error of kind
  // kDatabaseUnavailable. Any thread. Add/RemoveCancel are for the
  // connection layer.
  void CancelWaits();
  std::uint64_t AddCancel(std::function<void()> cancel);
  void RemoveCancel(std::uint64_t id);

 private:
  friend class Session;
  Db(std::string connInfo, std::string maskedConnInfo);
  void Release(std::unique_ptr<Connection> conn);

  // Constant after construction.
  const std::string connInfo_;
  const std::string maskedConnInfo_;

  std::mutex mu_;
  // Protected by mu_.
  std::vector<std::unique_ptr<Connection>> idle_;
  std::unordered_map<std::string, std::string> statementNames_;  // SQL text -> name
  std::unordered_map<std::string, std::string> statementTexts_;  // name -> SQL text

  mutable std::mutex unansweredMu_;
  std::multiset<std::chrono::steady_clock::time_point> unanswered_;  // waits past kUnansweredAfter, by start
  std::map<std::uint64_t, std::function<void()>> cancels_;            // the waits going on now
  std::uint64_t cancelIds_ = 0;
};

// The bounds of every wait on the database, given to each connection: a
// statement (statement_timeout) and a lock (lock_timeout) that take longer
// are cancelled by the server; a connection attempt, and a server that has
// stopped acknowledging what is sent or answering keepalives (a hung host, a
// network cut), end the connection. Each ends the call with an error of kind
// kDatabaseUnavailable: the message stays unsettled.
struct DbWaits {
  std::chrono::milliseconds statement;
  std::chrono::milliseconds lock;
  std::chrono::seconds connect;
  std::chrono::seconds keepalivesIdle;
  std::chrono::seconds keepalivesInterval;
  int keepalivesCount;
  std::chrono::milliseconds unacknowledged;  // tcp_user_timeout
};
inline constexpr DbWaits kDbWaits{.statement = std::chrono::seconds(120),
                                  .lock = std::chrono::seconds(60),
                                  .connect = std::chrono::seconds(10),
                                  .keepalivesIdle = std::chrono::seconds(30),
                                  .keepalivesInterval = std::chrono::seconds(10),
                                  .keepalivesCount = 3,
                                  .unacknowledged = std::chrono::seconds(60)};

// The libpq key/value connection string of the configuration: host, user,
// password (left out when libpq is to find it), dbname, port, sslmode, the
// connection time zone Europe/London and the statement and lock timeouts
// (server run-time parameters, passed through libpq's "options"), then the
// connection's own bounds (kDbWaits). With mask, the password is written as
// xxxxx.
std::string DbUrl(const Config& config, bool mask = false);

// Opens the handle and checks that the server answers ("SELECT NOW()").
// A connection string that cannot be used: "failed to connect to db error: %s".
// A server that does not answer: the liveness query's error, unchanged.
[[nodiscard]] Result<std::shared_ptr<Db>> ConnectToDb(const Config& config);

}  // namespace voltarine::loading
