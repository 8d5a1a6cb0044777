/*
 * Tries out a configuration and prints one line per check: secret files, database session and
 * rights, the chosen feed's login, and the listening ports. The secret files come first because
 * their contents are written into the configuration that the database and feed checks then use. A
 * failed check does not end the run; whatever depends on it is printed as not checked, and the
 * rest still runs. The Report passed through all of them remembers whether anything failed or was
 * left out, and that decides the exit status.
 */
#include "app/preflight.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "iris/iris_feed.h"
#include "app/secret_file.h"
#include "bmrs/bmrs_connection.h"
#include "core/exit_status.h"
#include "iris/queue_connection.h"
#include "iris/token.h"
#include "loading/bmrs_catalogue.h"
#include "loading/db.h"
#include "loading/ledger.h"
#include "loading/rights.h"

namespace voltarine::app {
namespace {

// A reason on one line: the lines of a several-line text (libpq's, one per
// attempt; an OAuth description) joined with " / ".
std::string OneLine(std::string_view text) {
  std::string out;
  // For example "a\r\n\n b" becomes "a / b": the carriage return and the leading space are
  // trimmed, and the blank line adds no separator.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line has no newline after it. Without this case npos + 1 would wrap to 0, text
    // would stay as it was and the loop would not end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += " / ";
    out += line;
  }
  return out;
}

// The lines, and whether every check passed so far.
class Report {
 public:
  // Prints the check's line; true when it passed.
  bool Line(const std::string& what, const Status& status) {
    if (status) {
      Print(fmt::format("{}: ok", what));
      return true;
    }
    passed_ = false;
    Print(fmt::format("{}: failed: {}", what, OneLine(status.error().text())));
    return false;
  }
  void NotChecked(const std::string& what, const std::string& because) {
    // A check that could not be made counts against the run like a failed one, so a passing result
    // means that nothing was left out.
    passed_ = false;
    Print(fmt::format("{}: not checked ({} failed)", what, because));
  }
  bool passed() const { return passed_; }

 private:
  static void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so that each result is visible while the next check waits for the network.
    std::fflush(stdout);
  }
  bool passed_ = true;
};

// A secret file's first line into `secret`; for a credential, an empty line
// is no secret (a database password may be empty, as at a start).
Status ReadSecret(const std::string& path, bool credential, std::string& secret) {
  Result<std::string> read = ReadSecretFile(path);
  if (!read) return Fail(read.error());
  if (credential && read->empty()) return Failf(ErrorKind::kConfiguration, "{} holds no secret", path);
  // Reached on success only: after a failure the caller's string is as it was.
  secret = std::move(*read);
  return Ok();
}

// Each secret file given, read into the configuration; the options of those
// that could not be read.
std::vector<std::string> CheckSecretFiles(Config& config, Report& report) {
  // The path reference and the secret pointers point into the caller's config, so filling them in
  // changes the configuration that the later checks see. An unused second slot is nullptr; the key
  // file has two targets because its one line serves as both user name and password.
  struct SecretFile {
    const char* option;
    const std::string& path;
    bool credential;
    std::string* secrets[2];
  };
  const SecretFile files[] = {
      {"--secret-file", config.IrisSecretFile, true, {&config.IrisSecret, nullptr}},
      {"--key-file", config.KeyFile, true, {&config.BmrsUsername, &config.BmrsPassword}},
      {"--dbpassword-file", config.DbPasswordFile, false, {&config.DbPassword, nullptr}},
  };
  std::vector<std::string> failed;
  for (const SecretFile& file : files) {
    // An option that was not given gets no line and is not a failure; the configuration keeps the
    // value it had.
    if (file.path.empty()) continue;
    std::string secret;
    const Status read = ReadSecret(file.path, file.credential, secret);
    if (report.Line(fmt::format("secret file {} {}", file.option, file.path), read)) {
      for (std::string* into : file.secrets) {
        if (into) *into = secret;
      }
    } else {
      failed.emplace_back(file.option);
    }
  }
  return failed;
}

// The tables a start makes, where the rights are looked for.
loading::WantedTables TablesOfTheRun(const Config& config) {
  loading::WantedTables wanted;
  if (config.Feed == FeedName::kIris) {
    // For IRIS a schema is named instead of a list of flow tables. The bookkeeping tables below
    // are added for either feed.
    wanted.ownSchema = "iris";
  } else {
    wanted.tables = loading::FlowNames();
  }
  for (const loading::BookkeepingTable& table : loading::BookkeepingTables()) {
    wanted.tables.emplace_back(table.name);
  }
  return wanted;
}

void CheckDatabase(const Config& config, Report& report) {
  const std::string what =
      fmt::format("database \"{}\" at {}:{} as {}", config.DbName, config.DbHost, config.DbPort, config.DbUser);
  // A connection of the pool, without the start's liveness query: its
  // failure is this check's line, not a statement logged.
  Result<std::shared_ptr<loading::Db>> db = loading::Db::Open(loading::DbUrl(config), loading::DbUrl(config, true));
  Status connected = db ? Ok() : Status(std::unexpected(db.error()));
  if (db) {
    // An opened pool alone does not pass; a session must be acquired too. It lives only in this
    // block, so it is gone before the rights check uses the pool.
    Result<loading::Session> session = (*db)->Acquire();
    if (!session) connected = Fail(session.error());
  }
  if (!report.Line(what, connected)) {
    report.NotChecked("database rights", "database");
    return;
  }
  report.Line("database rights", loading::CheckCreateRights(**db, TablesOfTheRun(config)));
}

void CheckIris(const Config& config, Report& report) {
  const iris::QueueSettings settings = iris::IrisSettings(config);
  const std::string tokenWhat = fmt::format("IRIS token from {}", settings.token.url);
  const std::string queueWhat = fmt::format("IRIS queue \"{}\"", settings.queue);
  Result<iris::AccessToken> token = iris::FetchToken(settings.token);
  if (!report.Line(tokenWhat, token ? Ok() : Status(std::unexpected(token.error())))) {
    report.NotChecked(queueWhat, "IRIS token");
    return;
  }
  // The token fetched above is moved into the probe, so one fetch serves both checks.
  report.Line(queueWhat, iris::QueueConnection::Probe(settings, std::move(*token)));
}

void CheckBmrs(const Config& config, Report& report) {
  bmrs::BmrsConnection broker;
  Status connected = broker.connectTLS(config);
  // Tried only after TLS succeeded, so the status keeps the first error. The connection is closed
  // either way before the line is printed.
  if (connected) connected = broker.connectToStomp(config);
  broker.Close();
  report.Line(fmt::format("BMRS broker {}:{}", config.BmrsHost, config.BmrsPort), connected);
}

// A socket that closes itself.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether a listener could take address:port now, bound as the servers bind
// ("0.0.0.0": IPv6 with IPv4 mapped where the system has it, else IPv4).
Status PortIsFree(const std::string& address, std::uint64_t port) {
  // Tested before the casts to 16 bits: 65536 would become 0, which bind takes as "any free port",
  // and the check would pass.
  if (port == 0 || port > 65535) return Failf(ErrorKind::kConfiguration, "port {} is not 1 to 65535", port);
  const bool any = address == "0.0.0.0";
  int lastError = 0;
  for (bool v6 : {true, false}) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      in6->sin6_addr = in6addr_any;
      if (!any && inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) continue;
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(static_cast<std::uint16_t>(port));
      in4->sin_addr.s_addr = htonl(INADDR_ANY);
      if (!any && inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) continue;
      length = sizeof(sockaddr_in);
    }
    // Closed at the end of each round and on return, so the port is not held by the check itself.
    Socket socket{::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
      lastError = errno;
      continue;
    }
    const int off = 0;
    const int on = 1;
    if (v6 && any) (void)::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // as the servers
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Listening is part of the test, because with SO_REUSEADDR a conflict may show only there and
    // not at bind.
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(socket.fd, 1) == 0) {
      return Ok();
    }
    lastError = errno;
    // A port in use is the final answer; trying IPv4 next could succeed or replace the error.
    // Other errors, such as a system without IPv6, go on to the IPv4 round.
    if (lastError == EADDRINUSE) break;
  }
  return Failf(ErrorKind::kConfiguration, "cannot listen on {}:{}: {}", address, port,
               lastError ? std::strerror(lastError) : "not an address of this system");
}

void CheckPorts(const Config& config, Report& report) {
  report.Line(fmt::format("subscriber port {}:{}", config.ServerAddress, config.ServerPort),
              PortIsFree(config.ServerAddress, config.ServerPort));
  // Port 0 means no metrics check here, whereas a subscriber port of 0 is reported as a failure by
  // PortIsFree.
  if (config.MetricsPort == 0) return;
  report.Line(fmt::format("metrics port {}:{}", config.ServerAddress, config.MetricsPort),
              PortIsFree(config.ServerAddress, config.MetricsPort));
}

}  // namespace

// The configuration is taken by value, so the secrets read from the files go into this copy and
// not into the caller's.
int RunPreflight(Config config) {
  Report report;
  const std::vector<std::string> unread = CheckSecretFiles(config, report);
  // The checks that need a secret that could not be read say so instead.
  auto unreadable = [&](std::string_view option, std::initializer_list<const char*> checks) {
    // False both when the file was read and when the option was not given; in either case the
    // check itself runs.
    if (std::find(unread.begin(), unread.end(), option) == unread.end()) return false;
    for (const char* check : checks) report.NotChecked(check, fmt::format("secret file {}", option));
    return true;
  };
  // The call prints the "not checked" lines itself when the password file failed, for example
  // "database: not checked (secret file --dbpassword-file failed)".
  if (!unreadable("--dbpassword-file", {"database", "database rights"})) CheckDatabase(config, report);
  if (config.Feed == FeedName::kIris) {
    if (!unreadable("--secret-file", {"IRIS token", "IRIS queue"})) CheckIris(config, report);
  } else if (!unreadable("--key-file", {"BMRS broker"})) {
    CheckBmrs(config, report);
  }
  CheckPorts(config, report);
  return report.passed() ? kExitOk : kExitConfiguration;
}

}  // namespace voltarine::app
