// The database handle on libpq: connections, the pool, prepared statements,
// transactions and the statement log.
#include "loading/db.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdint>
#include <unordered_set>

#include "core/log.h"

namespace voltarine::loading {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The server's error in the usual "SEVERITY: message (SQLSTATE code)" form, or
// libpq's own text when the failure did not come from the server.
std::string ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (primary && severity && code) return fmt::format("{}: {} (SQLSTATE {})", severity, primary, code);
  std::string text = TrimRight(res ? PQresultErrorMessage(res) : "");
  if (text.empty()) text = TrimRight(PQerrorMessage(conn));
  if (text.empty()) text = "unknown database error";
  return text;
}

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
    std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(connInfo.c_str()));
    if (!conn) return Fail("out of memory opening a database connection");
    if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(TrimRight(PQerrorMessage(conn.get())));
    return std::unique_ptr<Connection>(new Connection(std::move(conn)));
  }

  [[nodiscard]] Result<QueryResult> Exec(Db& db, std::string_view sql, Params params) {
    const auto start = std::chrono::steady_clock::now();
    Result<QueryResult> out = Run(db, sql, params);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!out) {
      Db::LogStatement(sql, &out.error(), took);
    } else if (took > Db::kSlowStatement) {
      Db::LogStatement(sql, nullptr, took);
    }
    return out;
  }

  // Fit to go back to the pool: connected and outside any transaction.
  bool Reusable() const {
    return PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  }
  bool Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

 private:
  explicit Connection(std::unique_ptr<PGconn, ConnDeleter> conn) : conn_(std::move(conn)) {}

  Result<QueryResult> Run(Db& db, std::string_view sql, Params params) {
    std::string name = db.StatementName(sql);
    if (!prepared_.contains(name)) {
      std::string text(sql);
      PgResult res(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
      if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        return Fail(ResultError(res.get(), conn_.get()));
      }
      prepared_.insert(name);
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    PgResult res(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return Fail(ResultError(res.get(), conn_.get()));
    }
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

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  std::unordered_set<std::string> prepared_;  // statement names prepared here
};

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

// ---- Transaction ---------------------------------------------------------

Result<Transaction> Transaction::Begin(Db& db) {
  // An idle pooled connection may have been closed by the server since its
  // last use; nothing has happened yet, so one fresh connection is tried then.
  for (int attempt = 0;; ++attempt) {
    auto session = db.Acquire();
    if (!session) {
      Db::LogStatement("BEGIN", &session.error(), std::chrono::steady_clock::duration::zero());
      return Fail(session.error());
    }
    auto begun = session->Exec("BEGIN");
    if (begun) return Transaction(std::move(*session));
    if (attempt > 0 || !session->conn_ || !session->conn_->Broken()) return Fail(begun.error());
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : session_(std::move(other.session_)), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) Rollback();
}

Result<QueryResult> Transaction::Exec(std::string_view sql, Params params) {
  if (!open_) return Fail("transaction is already closed");
  return session_.Exec(sql, params);
}

Status Transaction::Commit() {
  if (!open_) return Fail("transaction is already closed");
  open_ = false;
  auto done = session_.Exec("COMMIT");
  if (!done) return Fail(done.error());
  if (done->commandStatus != "COMMIT") return Fail("commit unexpectedly resulted in rollback");
  return Ok();
}

void Transaction::Rollback() {
  if (!open_) return;
  open_ = false;
  try {
    // A failed rollback leaves the connection inside the transaction or
    // broken; either way the pool drops it, which ends the transaction.
    (void)session_.Exec("ROLLBACK");
  } catch (...) {
  }
}

// ---- Db ------------------------------------------------------------------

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
    std::string cause = err ? TrimRight(err) : "out of memory";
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

Result<QueryResult> Db::Exec(std::string_view sql, Params params) {
  auto session = Acquire();
  if (!session) {
    LogStatement(sql, &session.error(), std::chrono::steady_clock::duration::zero());
    return Fail(session.error());
  }
  return session->Exec(sql, params);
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
                      std::chrono::steady_clock::duration took) {
  static std::mutex mu;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string text = error ? fmt::format("SQL error: {} [{:.3f}ms] {}", error->text(), ms, sql)
                           : fmt::format("SLOW SQL >= {}ms [{:.3f}ms] {}", kSlowStatement.count(), ms, sql);
  std::string line = FormatLogLine(std::time(nullptr), text);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- Connecting ----------------------------------------------------------

std::string DbUrl(const Config& config, bool mask) {
  // libpq takes no run-time parameters as keys of its own: the connection's
  // time zone goes to the server through "options". Rows are UTF-8 text.
  return fmt::format(
      "host={} user={} password={} dbname={} port={} sslmode=disable "
      "options='-c TimeZone=Europe/London' client_encoding=UTF8",
      QuoteConnValue(config.DbHost), QuoteConnValue(config.DbUser),
      mask ? std::string("xxxxx") : QuoteConnValue(config.DbPassword), QuoteConnValue(config.DbName),
      config.DbPort);
}

Result<std::shared_ptr<Db>> ConnectToDb(const Config& config) {
  auto db = Db::Open(DbUrl(config), DbUrl(config, true));
  if (!db) return Fail(db.error().Wrap("failed to connect to db error"));
  auto alive = (*db)->Exec("SELECT NOW()");
  if (!alive) return Fail(alive.error());
  return db;
}

}  // namespace voltarine::loading
