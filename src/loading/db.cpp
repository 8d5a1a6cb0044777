// The database handle on libpq: connections, the pool, prepared statements,
// pipelined transactions and the statement log.
#include "loading/db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/ascii.h"
#include "core/log.h"

namespace voltarine::loading {

namespace {

// libpq's texts hold several lines (a message, then "DETAIL:", "HINT:", or
// an indented explanation): one line for the log and the error's text.
std::string OneLine(std::string_view s) { return FoldLines(s); }

// A parenthesised list longer than this reads as "(...)" in a statement's name.
constexpr std::size_t kLongestListShown = 24;
// A statement's name is cut to about this many characters.
constexpr std::size_t kLongestStatementName = 80;

// The end of the parenthesised group opening at text[open], or npos.
std::size_t GroupEnd(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// How the statement log names a statement: its text on one line, each long
// parenthesised list (columns, values) as "(...)", cut to about 80
// characters: `statement "INSERT INTO iris.freq (...) VALUES (...)"`.
std::string StatementLabel(std::string_view sql) {
  std::string shown;
  for (std::size_t i = 0; i < sql.size() && shown.size() <= kLongestStatementName; ++i) {
    const char c = sql[i];
    if (c == '(') {
      const std::size_t end = GroupEnd(sql, i);
      if (end != std::string_view::npos && end - i - 1 > kLongestListShown) {
        shown += "(...)";
        i = end;
        continue;
      }
    }
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (blank && (shown.empty() || shown.back() == ' ')) continue;
    shown.push_back(blank ? ' ' : c);
  }
  bool cut = shown.size() > kLongestStatementName;
  if (cut) {
    shown.resize(kLongestStatementName - 3);
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0x80) != 0) shown.pop_back();
    shown += "...";
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return fmt::format("statement \"{}\"", shown);
}

// One wait for the server's reply, told to the Db once it has lasted
// Db::kUnansweredAfter (one log line, and Unanswered() for the health
// check), and once more when the reply comes.
// While it lasts, the wait can be cancelled from another thread
// (Db::CancelWaits): the server then ends the statement with an error.
class UnansweredWatch {
 public:
  UnansweredWatch(Db& db, PGconn* conn, std::string_view what)
      : db_(db), what_(what), cancel_(PQgetCancel(conn)) {
    if (cancel_ != nullptr) {
      cancelId_ = db_.AddCancel([cancel = cancel_] {
        char error[256];
        (void)PQcancel(cancel, error, sizeof error);
      });
    }
  }
  UnansweredWatch(const UnansweredWatch&) = delete;
  UnansweredWatch& operator=(const UnansweredWatch&) = delete;
  ~UnansweredWatch() {
    if (cancel_ != nullptr) {
      db_.RemoveCancel(cancelId_);
      PQfreeCancel(cancel_);
    }
    if (!said_) return;
    db_.EndUnanswered();
    Logf(LogLevel::kNotice, "the database answered after {} s ({})", Seconds(), what_);
  }

  void Check() {
    if (said_ || std::chrono::steady_clock::now() - start_ < Db::kUnansweredAfter) return;
    said_ = true;
    db_.BeginUnanswered(start_);
    Logf(LogLevel::kWarning, "the database has not answered for {} s ({}); still waiting", Seconds(), what_);
  }

 private:
  long long Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  }
  Db& db_;
  const std::string_view what_;
  PGcancel* const cancel_;
  std::uint64_t cancelId_ = 0;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool said_ = false;
};

// Waits until the next result can be read without blocking, a second at a
// time, so that a long wait is noticed. A connection in trouble returns at
// once: PQgetResult then says what happened.
void AwaitReply(PGconn* conn, UnansweredWatch& watch) {
  while (PQisBusy(conn) == 1) {
    pollfd readable{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    if (readable.fd < 0) return;
    if (poll(&readable, 1, 1000) < 0 && errno != EINTR) return;
    if (PQconsumeInput(conn) != 1) return;
    watch.Check();
  }
}

// The server's error in the usual "SEVERITY: message (SQLSTATE code)" form, or
// libpq's own text when the failure did not come from the server.
std::string ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (primary && severity && code) return fmt::format("{}: {} (SQLSTATE {})", severity, primary, code);
  std::string text = OneLine(res ? PQresultErrorMessage(res) : "");
  if (text.empty()) text = OneLine(PQerrorMessage(conn));
  if (text.empty()) text = "unknown database error";
  return text;
}

// SQLSTATE classes of failures that come from a statement's values: data
// exceptions (22), integrity constraint violations (23) and the program
// limits the values reach (54: a row or an index entry too big, too many
// columns). Refusals of the login or of the rights are the operator's to
// mend, not a restart's: an invalid authorization (class 28: a wrong password
// 28P01, no pg_hba.conf entry 28000), an unknown database (3D000) and an
// insufficient privilege (42501). Everything else (a lost connection, a
// server shutting down, too many connections, a missing table, out of memory
// or disk, ...) is the database's, for now.
ErrorKind KindOfState(std::string_view state) {
  if (state.starts_with("22") || state.starts_with("23") || state.starts_with("54")) {
    return ErrorKind::kMessageContent;
  }
  if (state.starts_with("28") || state == "3D000" || state == "42501") return ErrorKind::kConfiguration;
  return ErrorKind::kDatabaseUnavailable;
}

// libpq tells the SQLSTATE of a refused connection only inside its message,
// and only at verbose verbosity ("...failed: FATAL:  28P01: password
// authentication failed ...", then a LOCATION line). The message is given
// back in the form the statements' errors have ("...failed: FATAL:  password
// authentication failed ... (SQLSTATE 28P01)") with the last code found (a
// refusal may be told once per attempt, with TLS and without).
struct Refusal {
  std::string text;
  std::string state;
};

bool IsStateChar(char c) { return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z'); }

Refusal ReadVerboseRefusal(std::string_view message) {
  Refusal out;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    std::string line(message.substr(0, end));
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (line.starts_with("LOCATION:  ")) continue;
    // "<severity>:  <5 characters>: <text>"
    for (std::size_t at = line.find(":  "); at != std::string::npos; at = line.find(":  ", at + 1)) {
      const std::size_t code = at + 3;
      if (line.size() < code + 7 || line.compare(code + 5, 2, ": ") != 0) continue;
      if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(code),
                       line.begin() + static_cast<std::ptrdiff_t>(code + 5), IsStateChar)) {
        continue;
      }
      out.state = line.substr(code, 5);
      line = fmt::format("{}{} (SQLSTATE {})", line.substr(0, code), line.substr(code + 7), out.state);
      break;
    }
    if (!out.text.empty()) out.text.push_back('\n');
    out.text += line;
  }
  out.text = OneLine(out.text);
  return out;
}

// Connects step by step, so that the server's refusal is written verbosely
// (its SQLSTATE included); a wait without progress past the connect bound
// ends the attempt as libpq's own bound would. The connection is handed
// back at libpq's default verbosity, whatever its state.
PGconn* ConnectTellingTheState(const std::string& connInfo) {
  PGconn* conn = PQconnectStart(connInfo.c_str());
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return conn;
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  const int waitMs = static_cast<int>(std::chrono::milliseconds(kDbWaits.connect).count());
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    pollfd fd{.fd = PQsocket(conn),
              .events = static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              .revents = 0};
    const int ready = poll(&fd, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) break;  // no progress within the bound: CONNECTION_BAD is not yet set
    polling = PQconnectPoll(conn);
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  return conn;
}

std::string_view SqlState(const PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return code ? std::string_view(code) : std::string_view();
}

// The failure of a result (or of the connection) as an error of its kind.
Error PgError(const PGresult* res, PGconn* conn) {
  return Error(ResultError(res, conn), KindOfState(SqlState(res)));
}

constexpr std::string_view kUniqueViolation = "23505";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Single-quoted value of a key/value connection string: backslashes and
// single quotes are escaped with a backslash.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// One libpq connection and the names of the statements prepared on it.
// Used by one thread at a time (whoever holds the Session).
class Connection {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Open(const std::string& connInfo) {
    std::unique_ptr<PGconn, ConnDeleter> conn(ConnectTellingTheState(connInfo));
    if (!conn) return Fail("out of memory opening a database connection");
    const ConnStatusType status = PQstatus(conn.get());
    if (status != CONNECTION_OK && status != CONNECTION_BAD) {
      return Fail(ErrorKind::kDatabaseUnavailable,
                  fmt::format("timeout expired: no answer within {} s", kDbWaits.connect.count()));
    }
    if (status != CONNECTION_OK) {
      Refusal refusal = ReadVerboseRefusal(PQerrorMessage(conn.get()));
      const ErrorKind kind = refusal.state.empty() ? ErrorKind::kDatabaseUnavailable : KindOfState(refusal.state);
      return Fail(kind == ErrorKind::kConfiguration ? kind : ErrorKind::kDatabaseUnavailable, std::move(refusal.text));
    }
    return std::unique_ptr<Connection>(new Connection(std::move(conn)));
  }

  // logged: into the statement log when it fails or is slow.
  [[nodiscard]] Result<QueryResult> Exec(Db& db, std::string_view sql, Params params, bool logged = true) {
    BoundPrepared();
    const auto start = std::chrono::steady_clock::now();
    Result<QueryResult> out = Run(db, sql, params);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!logged) return out;
    if (!out) {
      Db::LogStatement(sql, &out.error(), took);
    } else if (took > Db::kSlowStatement) {
      Db::LogStatement(sql, nullptr, took);
    }
    return out;
  }

  // One transaction's end in a pipeline. untouched tells, on failure, that
  // the connection was found broken before the server answered anything, so
  // nothing of the transaction can have run.
  struct PipelineOutcome {
    Status status;
    bool untouched = false;
  };
  // Transactions in one pipeline (see Db::ExecTransactions): the outcomes of
  // those before the first failure, then that failure's; the transactions
  // after it were skipped by the server (or never answered).
  [[nodiscard]] std::vector<PipelineOutcome> ExecTransactions(Db& db,
                                                              std::span<const std::span<const Statement>> transactions);

  // Fit to go back to the pool: connected, out of pipeline mode and outside
  // any transaction.
  bool Reusable() const {
    return PQstatus(conn_.get()) == CONNECTION_OK && PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF &&
           PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  }
  bool Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

 private:
  explicit Connection(std::unique_ptr<PGconn, ConnDeleter> conn) : conn_(std::move(conn)) {}

  // Executes a prepared statement and waits for its reply, watched; the
  // last result, as PQexecPrepared gives it.
  PgResult ExecPrepared(Db& db, const std::string& name, const std::vector<const char*>& values,
                        std::string_view sql) {
    PGconn* conn = conn_.get();
    if (PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                            0) != 1) {
      return PgResult(PQgetResult(conn));
    }
    UnansweredWatch watch(db, conn, sql.substr(0, 60));
    PgResult last;
    for (;;) {
      AwaitReply(conn, watch);
      PGresult* next = PQgetResult(conn);
      if (!next) break;
      last.reset(next);
    }
    return last;
  }

  Result<QueryResult> Run(Db& db, std::string_view sql, Params params) {
    std::string name = db.StatementName(sql);
    if (!prepared_.contains(name)) {
      std::string text(sql);
      PgResult res(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
      if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Fail(PgError(res.get(), conn_.get()));
      prepared_.insert(name);
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    PgResult res = ExecPrepared(db, name, values, sql);
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Fail(PgError(res.get(), conn_.get()));
    QueryResult out;
    out.commandStatus = PQcmdStatus(res.get());
    const int rows = PQntuples(res.get());
    const int cols = PQnfields(res.get());
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        row.emplace_back(PQgetvalue(res.get(), r, c),
                         static_cast<std::size_t>(PQgetlength(res.get(), r, c)));
      }
    }
    return out;
  }

  // The statements prepared on a connection are bounded: past
  // kMostPrepared, all are dropped and prepared again as they are met.
  static constexpr std::size_t kMostPrepared = 512;
  void BoundPrepared() {
    if (prepared_.size() < kMostPrepared) return;
    PgResult res(PQexec(conn_.get(), "DEALLOCATE ALL"));
    if (res && PQresultStatus(res.get()) == PGRES_COMMAND_OK) prepared_.clear();
  }

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  std::unordered_set<std::string> prepared_;  // statement names prepared here
};

namespace {

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";

// One message of a pipeline: the preparation of a text or the execution of a
// prepared statement, and what the server answered.
struct PipelineStep {
  bool prepare = false;
  bool expectConflict = false;  // executions only: see Statement
  bool oneOff = false;          // executions only: see Statement
  std::string name;
  std::string_view sql;
  std::string text;                 // NUL-terminated SQL text (preparations and oneOff executions)
  std::vector<const char*> values;  // parameters, nullptr for NULL (executions only)
  PgResult result;
};

// A connection left in a pipeline or a transaction by an exception is brought
// back to rest where that is safe: out of pipeline mode when nothing is left to
// read, then rolled back. What cannot be done leaves the connection unfit for
// the pool, which closes it; the server then ends the transaction.
struct PipelineGuard {
  PGconn* conn;
  bool armed = true;
  ~PipelineGuard() {
    if (!armed) return;
    if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn)) return;
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) PQclear(PQexec(conn, "ROLLBACK"));
  }
};

// The statement log's name for a pipeline: the texts it executes in order, a
// run of one text counted once ("BEGIN; 12 x INSERT ...; COMMIT").
std::string PipelineText(const std::vector<PipelineStep>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t j = i + 1;
    if (steps[i].prepare) {
      i = j;
      continue;
    }
    while (j < steps.size() && !steps[j].prepare && steps[j].sql == steps[i].sql) ++j;
    if (!out.empty()) out += "; ";
    if (j - i > 1) out += fmt::format("{} x ", j - i);
    out += steps[i].sql;
    i = j;
  }
  return out;
}

// "pipeline of 14 statements" (", 3 prepared first" on a text's first use).
std::string PipelineNote(std::size_t executions, std::size_t preparations) {
  if (preparations == 0) return fmt::format("pipeline of {} statements", executions);
  return fmt::format("pipeline of {} statements, {} prepared first", executions, preparations);
}

// The messages of one pipelined transaction: the preparations of the texts
// not yet prepared on the connection, then BEGIN, the statements and COMMIT.
struct PipelinePlan {
  std::vector<PipelineStep> steps;
  std::size_t preparations = 0;
  std::size_t executions() const { return steps.size() - preparations; }
};

PipelinePlan PlanPipeline(Db& db, std::span<const Statement> statements,
                          const std::unordered_set<std::string>& prepared) {
  PipelinePlan plan;
  plan.steps.reserve(statements.size() + 5);
  std::unordered_set<std::string> preparing;
  auto prepareOnce = [&](std::string_view sql) {
    std::string name = db.StatementName(sql);
    if (prepared.contains(name) || preparing.contains(name)) return;
    preparing.insert(name);
    PipelineStep& step = plan.steps.emplace_back();
    step.prepare = true;
    step.name = std::move(name);
    step.sql = sql;
    step.text = std::string(sql);
  };
  // At the head: every text executed before the first oneOff statement.
  prepareOnce(kBegin);
  for (const Statement& s : statements) {
    if (s.oneOff) break;
    prepareOnce(s.sql);
  }
  prepareOnce(kCommit);
  auto execute = [&](const Statement& s) {
    PipelineStep& step = plan.steps.emplace_back();
    step.sql = s.sql;
    step.expectConflict = s.expectConflict;
    step.oneOff = s.oneOff;
    if (s.oneOff) {
      step.text = std::string(s.sql);
    } else {
      step.name = db.StatementName(s.sql);
    }
    step.values.reserve(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      const bool null = i < s.nulls.size() && s.nulls[i] != 0;
      step.values.push_back(null ? nullptr : s.params[i].c_str());
    }
  };
  execute(Statement{.sql = kBegin, .params = {}});
  bool afterOneOff = false;
  for (const Statement& s : statements) {
    afterOneOff = afterOneOff || s.oneOff;
    if (afterOneOff && !s.oneOff) prepareOnce(s.sql);
    execute(s);
  }
  execute(Statement{.sql = kCommit, .params = {}});
  plan.preparations = preparing.size();
  return plan;
}

// Sends every step of every plan, then one sync; nothing is read until the
// sync has gone out. libpq reads while a send would block, so a long
// pipeline cannot deadlock against the server.
bool SendPipeline(PGconn* conn, std::span<const PipelinePlan> plans) {
  if (PQenterPipelineMode(conn) != 1) return false;
  for (const PipelinePlan& plan : plans) {
    for (const PipelineStep& step : plan.steps) {
      const int count = static_cast<int>(step.values.size());
      const int sent =
          step.prepare  ? PQsendPrepare(conn, step.name.c_str(), step.text.c_str(), 0, nullptr)
          : step.oneOff ? PQsendQueryParams(conn, step.text.c_str(), count, nullptr, step.values.data(), nullptr,
                                            nullptr, 0)
                        : PQsendQueryPrepared(conn, step.name.c_str(), count, step.values.data(), nullptr, nullptr, 0);
      if (sent != 1) return false;
    }
  }
  return PQpipelineSync(conn) == 1;
}

// What the replies of a sent pipeline said.
struct PipelineReplies {
  std::size_t read = 0;     // steps whose reply was read
  std::size_t failed = 0;   // the first step that failed (steps.size() when none)
  bool answered = false;    // the server answered some step
  bool synced = false;      // every reply (and the sync, when it was to be read) was read
};

// Reads the replies in order: one result and a null per step, then, when
// thenSync, the sync. After an error the server skips the rest
// (PGRES_PIPELINE_ABORTED), up to the sync.
PipelineReplies ReadReplies(PGconn* conn, UnansweredWatch& watch, std::vector<PipelineStep>& steps,
                            bool thenSync = true) {
  PipelineReplies r;
  r.failed = steps.size();
  for (; r.read < steps.size(); ++r.read) {
    AwaitReply(conn, watch);
    PGresult* res = PQgetResult(conn);
    if (!res) break;
    steps[r.read].result.reset(res);
    const ExecStatusType st = PQresultStatus(res);
    const bool ok = steps[r.read].prepare ? st == PGRES_COMMAND_OK
                                          : st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (ok) r.answered = true;
    if (!ok && st != PGRES_PIPELINE_ABORTED && r.failed == steps.size()) r.failed = r.read;
    if (PQstatus(conn) == CONNECTION_BAD) {
      ++r.read;
      return r;
    }
    if (PGresult* extra = PQgetResult(conn)) {  // a step yields one result
      PQclear(extra);
      ++r.read;
      return r;
    }
  }
  if (r.read == steps.size() && !thenSync) {
    r.synced = true;  // every reply of these steps was read
  } else if (r.read == steps.size()) {
    AwaitReply(conn, watch);
    PgResult sync(PQgetResult(conn));
    r.synced = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC && PQexitPipelineMode(conn) == 1;
  }
  return r;
}

// How many executions come before step i (preparations may stand between
// them).
std::size_t ExecutionsBefore(const std::vector<PipelineStep>& steps, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < i; ++k) n += steps[k].prepare ? 0 : 1;
  return n;
}

// The outcome of a pipeline whose replies have been read, with its log line.
Connection::PipelineOutcome ConcludePipeline(PGconn* conn, const PipelinePlan& plan,
                                             const PipelineReplies& replies,
                                             std::chrono::steady_clock::duration took, const std::string& lost) {
  const std::vector<PipelineStep>& steps = plan.steps;
  Connection::PipelineOutcome out;
  if (replies.failed < steps.size()) {
    const PipelineStep& step = steps[replies.failed];
    if (step.expectConflict && SqlState(step.result.get()) == kUniqueViolation) {
      out.status = Fail(ErrorKind::kDuplicate, "already stored");
      return out;
    }
    Error error = PgError(step.result.get(), conn);
    const std::string where =
        step.prepare ? fmt::format("preparation ahead of a {}", PipelineNote(plan.executions(), plan.preparations))
                     : fmt::format("statement {} of {} in a pipeline", ExecutionsBefore(steps, replies.failed) + 1,
                                   plan.executions());
    Db::LogStatement(step.sql, &error, took, where);
    out.status = Fail(std::move(error));
    out.untouched = !replies.answered && PQstatus(conn) == CONNECTION_BAD;
    return out;
  }
  const std::string note = PipelineNote(plan.executions(), plan.preparations);
  if (!replies.synced) {
    Error error(lost.empty() ? std::string("the database connection was lost during a pipeline") : lost,
                ErrorKind::kDatabaseUnavailable);
    Db::LogStatement(PipelineText(steps), &error, took, note);
    out.status = Fail(std::move(error));
    out.untouched = !replies.answered && PQstatus(conn) == CONNECTION_BAD;
    return out;
  }
  if (took > Db::kSlowStatement) Db::LogStatement(PipelineText(steps), nullptr, took, note);
  if (std::string_view(PQcmdStatus(steps.back().result.get())) != "COMMIT") {
    out.status = Fail(ErrorKind::kDatabaseUnavailable, "commit unexpectedly resulted in rollback");
    return out;
  }
  out.status = Ok();
  return out;
}

// The plans of transactions sent together: a text prepared by an earlier one
// counts as prepared for the later ones.
std::vector<PipelinePlan> PlanPipelines(Db& db, std::span<const std::span<const Statement>> transactions,
                                        const std::unordered_set<std::string>& prepared) {
  std::vector<PipelinePlan> plans;
  plans.reserve(transactions.size());
  std::unordered_set<std::string> preparedOrPlanned;
  const std::unordered_set<std::string>* known = &prepared;
  for (std::span<const Statement> statements : transactions) {
    PipelinePlan& plan = plans.emplace_back(PlanPipeline(db, statements, *known));
    if (plan.preparations == 0) continue;
    if (known == &prepared) {
      preparedOrPlanned = prepared;
      known = &preparedOrPlanned;
    }
    for (const PipelineStep& step : plan.steps) {
      if (step.prepare) preparedOrPlanned.insert(step.name);
    }
  }
  return plans;
}

}  // namespace

std::vector<Connection::PipelineOutcome> Connection::ExecTransactions(
    Db& db, std::span<const std::span<const Statement>> transactions) {
  PGconn* conn = conn_.get();
  // Everything that may throw is done before the first message goes out.
  BoundPrepared();
  std::vector<PipelinePlan> plans = PlanPipelines(db, transactions, prepared_);

  PipelineGuard guard{conn};
  const auto start = std::chrono::steady_clock::now();
  std::vector<PipelineReplies> replies(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) replies[i].failed = plans[i].steps.size();
  if (SendPipeline(conn, plans)) {
    // Every reply is read up to the sync, those the server skipped included.
    UnansweredWatch watch(db, conn, plans.size() == 1 ? "a transaction" : "transactions sent together");
    for (std::size_t i = 0; i < plans.size(); ++i) {
      replies[i] = ReadReplies(conn, watch, plans[i].steps, i + 1 == plans.size());
      if (!replies[i].synced) break;  // the connection failed: nothing more comes
    }
  }
  const bool synced = replies.back().synced;
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string lost = synced ? std::string() : OneLine(PQerrorMessage(conn));
  // An error inside an explicit transaction leaves it open, aborted, past the
  // sync: roll it back. A connection still in pipeline mode is left to the
  // guard and the pool.
  if (synced && PQtransactionStatus(conn) != PQTRANS_IDLE) (void)Exec(db, "ROLLBACK", {});
  guard.armed = PQpipelineStatus(conn) != PQ_PIPELINE_OFF || PQtransactionStatus(conn) != PQTRANS_IDLE;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    for (std::size_t i = 0; i < replies[p].read; ++i) {
      const PipelineStep& step = plans[p].steps[i];
      if (step.prepare && PQresultStatus(step.result.get()) == PGRES_COMMAND_OK) prepared_.insert(step.name);
    }
  }
  // A transaction whose COMMIT was answered stands whatever came after it.
  std::vector<PipelineOutcome> outcomes;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    outcomes.push_back(ConcludePipeline(conn, plans[i], replies[i], took, lost));
    if (!outcomes.back().status) break;
  }
  return outcomes;
}

// ---- Session -------------------------------------------------------------

Session::Session(Db* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}
Session::Session(Session&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)) {}
Session::~Session() {
  if (conn_) db_->Release(std::move(conn_));
}

Result<QueryResult> Session::Exec(std::string_view sql, Params params) {
  if (!conn_) return Fail("database session is closed");
  return conn_->Exec(*db_, sql, params);
}

// ---- Db ------------------------------------------------------------------

std::uint64_t Db::AddCancel(std::function<void()> cancel) {
  std::lock_guard lock(unansweredMu_);
  cancels_.emplace(++cancelIds_, std::move(cancel));
  return cancelIds_;
}

void Db::RemoveCancel(std::uint64_t id) {
  std::lock_guard lock(unansweredMu_);
  cancels_.erase(id);
}

void Db::CancelWaits() {
  std::lock_guard lock(unansweredMu_);
  for (const auto& [id, cancel] : cancels_) cancel();
}

void Db::BeginUnanswered(std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(unansweredMu_);
  unanswered_.insert(since);
}

void Db::EndUnanswered() {
  std::lock_guard lock(unansweredMu_);
  if (!unanswered_.empty()) unanswered_.erase(unanswered_.begin());
}

std::chrono::seconds Db::Unanswered() const {
  std::lock_guard lock(unansweredMu_);
  if (unanswered_.empty()) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *unanswered_.begin());
}

Db::Db(std::string connInfo, std::string maskedConnInfo)
    : connInfo_(std::move(connInfo)), maskedConnInfo_(std::move(maskedConnInfo)) {}

Db::~Db() = default;

Result<std::shared_ptr<Db>> Db::Open(std::string connInfo, std::string maskedConnInfo) {
  if (connInfo.find('\0') != std::string::npos) {
    return Fail("cannot parse the connection string: a value contains a NUL character");
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connInfo.c_str(), &err);
  if (!opts) {
    std::string cause = err ? OneLine(err) : "out of memory";
    PQfreemem(err);
    return Failf("cannot parse `{}`: {}", maskedConnInfo, cause);
  }
  std::string port;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "port" && o->val) port = o->val;
  }
  PQconninfoFree(opts);
  if (!port.empty()) {
    std::uint64_t n = 0;
    bool digits = port.size() <= 6;
    for (char c : port) {
      if (c < '0' || c > '9') digits = false;
      if (digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || n < 1 || n > 65535) {
      return Failf("cannot parse `{}`: invalid port (outside range 1-65535)", maskedConnInfo);
    }
  }
  return std::shared_ptr<Db>(new Db(std::move(connInfo), std::move(maskedConnInfo)));
}

Result<Session> Db::Acquire() {
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Reusable()) return Session(this, std::move(conn));
    }
  }
  auto conn = Connection::Open(connInfo_);
  if (!conn) return Fail(conn.error());
  return Session(this, std::move(*conn));
}

void Db::Release(std::unique_ptr<Connection> conn) {
  if (!conn->Reusable()) return;  // closed by the destructor
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

Status Db::ExecTransaction(std::span<const Statement> statements) {
  const std::span<const Statement> one[] = {statements};
  return std::move(ExecTransactions(one).front());
}

std::vector<Status> Db::ExecTransactions(std::span<const std::span<const Statement>> transactions) {
  std::vector<Status> out;
  out.reserve(transactions.size());
  bool retried = false;
  while (out.size() < transactions.size()) {
    auto session = Acquire();
    if (!session) {
      LogStatement(kBegin, &session.error(), std::chrono::steady_clock::duration::zero());
      const Status failure = Fail(session.error());
      while (out.size() < transactions.size()) out.push_back(failure);
      break;
    }
    auto outcomes = session->conn_->ExecTransactions(*this, transactions.subspan(out.size()));
    // An idle pooled connection may have been closed by the server since its
    // last use; when the server answered nothing, nothing ran, and one fresh
    // connection is tried.
    if (!outcomes.front().status && outcomes.front().untouched && !retried) {
      retried = true;
      continue;
    }
    for (auto& outcome : outcomes) out.push_back(std::move(outcome.status));
    // The database failed: what was not run would fail alike.
    if (!out.back() && out.back().error().kind() == ErrorKind::kDatabaseUnavailable) {
      const Status failure = out.back();
      while (out.size() < transactions.size()) out.push_back(failure);
    }
  }
  return out;
}

Result<QueryResult> Db::Exec(std::string_view sql, Params params) {
  auto session = Acquire();
  if (!session) {
    LogStatement(sql, &session.error(), std::chrono::steady_clock::duration::zero());
    return Fail(session.error());
  }
  return session->Exec(sql, params);
}

Status Db::Ping() {
  auto session = Acquire();
  if (!session) return Fail(session.error());
  Result<QueryResult> answer = session->conn_->Exec(*this, "SELECT 1", {}, false);
  if (!answer) return Fail(answer.error());
  return Ok();
}

std::string Db::StatementName(std::string_view sql) {
  std::lock_guard lock(mu_);
  auto it = statementNames_.find(std::string(sql));
  if (it != statementNames_.end()) return it->second;
  // Derived from the text; a clash of hashes (two texts, one name) gets a
  // suffix so that a name never stands for two texts.
  std::string base = fmt::format("v{:016x}", Fnv1a(sql));
  std::string name = base;
  for (int n = 1; statementTexts_.contains(name); ++n) name = fmt::format("{}_{}", base, n);
  statementTexts_.emplace(name, sql);
  statementNames_.emplace(std::string(sql), name);
  return name;
}

void Db::LogStatement(std::string_view sql, const Error* error,
                      std::chrono::steady_clock::duration took, std::string_view note) {
  try {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::string when = note.empty() ? fmt::format("[{:.3f}ms]", ms) : fmt::format("[{:.3f}ms, {}]", ms, note);
    const std::string statement = StatementLabel(sql);
    std::string text = error ? fmt::format("SQL error: {} {} {}", error->text(), when, statement)
                             : fmt::format("SLOW SQL >= {}ms {} {}", kSlowStatement.count(), when, statement);
    // A refusal of the message's own values is the message's fault: it is
    // quarantined, and the program goes on.
    const LogLevel level =
        error && error->kind() != ErrorKind::kMessageContent ? LogLevel::kError : LogLevel::kWarning;
    WriteLogLine(stdout, level, text);
  } catch (...) {
    // The log never changes what a statement did.
  }
}

// ---- Connecting ----------------------------------------------------------

std::string DbUrl(const Config& config, bool mask) {
  // libpq takes no run-time parameters as keys of its own: the connection's
  // time zone goes to the server through "options". Rows are UTF-8 text.
  // Without a password key libpq looks in its own places (PGPASSWORD,
  // PGPASSFILE, ~/.pgpass): an empty value would hide PGPASSWORD.
  std::string password;
  if (!config.DbPasswordFromLibpq) {
    password = fmt::format("password={} ", mask ? std::string("xxxxx") : QuoteConnValue(config.DbPassword));
  }
  return fmt::format(
      "host={} user={} {}dbname={} port={} sslmode={} "
      "options='-c TimeZone=Europe/London -c statement_timeout={} -c lock_timeout={}' client_encoding=UTF8 "
      "connect_timeout={} keepalives=1 keepalives_idle={} keepalives_interval={} keepalives_count={} "
      "tcp_user_timeout={}",
      QuoteConnValue(config.DbHost), QuoteConnValue(config.DbUser), password, QuoteConnValue(config.DbName),
      config.DbPort, QuoteConnValue(config.DbSslMode), kDbWaits.statement.count(), kDbWaits.lock.count(),
      kDbWaits.connect.count(), kDbWaits.keepalivesIdle.count(), kDbWaits.keepalivesInterval.count(),
      kDbWaits.keepalivesCount, kDbWaits.unacknowledged.count());
}

Result<std::shared_ptr<Db>> ConnectToDb(const Config& config) {
  auto db = Db::Open(DbUrl(config), DbUrl(config, true));
  if (!db) return Fail(db.error().Wrap("failed to connect to db error"));
  auto alive = (*db)->Exec("SELECT NOW()");
  if (!alive) return Fail(alive.error());
  return db;
}

}  // namespace voltarine::loading
