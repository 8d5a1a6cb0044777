// The command line: two commands, `run` (the BMRS feed) and `iris` (the IRIS
// feed), sharing the database, subscriber-server, time-to-live and operator
// options, turned together with the database password into the one Config
// record.
//
// GenerateCliApp builds the application (it reads the default client id, see
// identity.h). RunCliApp runs the process arguments: the `iris` action reads
// the client secret from --secret-file (never from the command line) and
// goes on as `run` does from the database password on. The `run` action reads
// the secrets given as files (--key-file, --dbpassword-file), resolves the
// machine address (identity.h's MachineAddress), then, at a terminal,
// performs the start-up update check on a raw-mode line terminal and asks for
// the database password (unless a password file was given); with
// --non-interactive it needs no terminal: the update check is only logged and
// the password comes from the file or else from libpq's own sources. It
// stores the resolved Config as a whole and only then releases the start-up
// latch, so whoever passes the latch sees the whole record. On every error
// path the latch stays raised and the Config record stays empty. No error
// text or log line holds a secret.
//
// Everything here runs on the entry point's thread. Config is written once,
// before the latch opens, and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/result.h"
#include "iris/queue_connection.h"  // the IRIS defaults

namespace CLI {
class App;
}

namespace voltarine::app {

// The raw values: the framework writes the options' values here, the builder
// the four built-in texts, either command's action the password.
struct cliArgs {
  std::string ApiKey;
  std::string KeyFile;
  std::string ClientId;
  std::uint64_t HeartbeatInSeconds = 240;
  std::string DbHost = "localhost";
  std::string DbUser = "postgres";
  std::string DbPassword;
  std::string DbPasswordFile;
  bool DbPasswordFromLibpq = false;  // set by either command's action
  std::string DbSslMode = "prefer";
  std::uint64_t DbPort = 5432;
  std::string DbName;
  std::uint64_t MessageTTL = 129600;  // 1.5 days
  std::string Version;
  std::string ProductName;
  std::string MacAddress;
  std::string AppServiceBaseUrl;
  std::string ServerAddress = "0.0.0.0";
  std::uint64_t ServerPort = 8080;
  std::uint64_t MetricsPort = 0;  // 0: no health and metrics server
  std::chrono::nanoseconds ServerInterval = std::chrono::milliseconds(100);
  bool NonInteractive = false;
  std::uint64_t MaxSubscribers = 10000;
  std::uint64_t MaxSubscriptions = 10000;
  std::string SubscriberTokensFile;
  std::string AllowedOrigins;
  bool Quiet = false;
  std::chrono::nanoseconds SummaryInterval = std::chrono::minutes(1);
  // The `iris` command's own.
  voltarine::FeedName Feed = voltarine::FeedName::kBmrs;  // set by the iris action
  std::string IrisQueue;
  std::string IrisClientId;
  std::string IrisSecretFile;
  std::string IrisSecret;  // read from IrisSecretFile by the iris action
  std::string IrisNamespace{iris::kDefaultNamespace};
  std::string IrisTenant{iris::kDefaultTenant};
  std::string IrisTokenUrl;  // empty: built from IrisTenant by the iris action
  std::string IrisAmqpHost;  // HOST:PORT; empty: the namespace's host, port 5671
  // The IRIS Archive's: the `backfill` command and `iris --fill-gaps`.
  std::string ArchiveUrl;
  std::string BackfillFrom;
  std::string BackfillTo;
  std::string BackfillDatasets;  // comma-separated
  bool ToSubscribers = false;
  bool FillGaps = false;
  std::chrono::nanoseconds FillGapsAfter = std::chrono::hours(1);
  // Both commands'.
  std::string DataDir;  // empty: ~/Voltarine
  bool Check = false;
};

struct Cli {
  std::unique_ptr<CLI::App> App;
  std::shared_ptr<voltarine::Config> Config;  // empty until a command's action stores it

  // The `run` and `iris` commands inside App, and their actions.
  CLI::App* RunCommand = nullptr;
  std::function<Status()> RunAction;
  CLI::App* IrisCommand = nullptr;
  std::function<Status()> IrisAction;
  CLI::App* BackfillCommand = nullptr;
  std::function<Status()> BackfillAction;

  Cli();
  Cli(Cli&&) noexcept;
  Cli& operator=(Cli&&) noexcept;
  ~Cli();
};

// The resolution of the raw values: the IRIS settings as given (the AMQP
// host split into host and port); the built-in BMRS endpoint (host from the
// build settings, port 61613, topic "/topic/bmrsTopic"), the scripting key as
// both login and passcode, every other field copied.
voltarine::Config getConfig(const cliArgs& args);

// Fails (and leaves waitGroup alone) only when the framework refuses the
// declarations.
[[nodiscard]] Result<Cli> GenerateCliApp(std::string version, std::string appServiceBaseUrl,
                                         std::string productName, std::latch& waitGroup);

// True when a command's action completed (Config stored, latch released); false
// when the framework ended without running it (help or the version was shown,
// or no command was given: the caller must not wait on the latch); an error with the
// framework's text (for example "--dbname is required") or the action's.
// Its kind says whose: kUsage for a command line that cannot be run as given
// (every required option missing is named: "--queue is required; --dbname
// is required"; an unknown option or command; --key with --key-file);
// kConfiguration for an option's value that is refused and for a secret file
// that cannot be read or is open to others.
[[nodiscard]] Result<bool> RunCliApp(Cli& cli, int argc, char** argv);

// Writes a usage error as the program reports it: on standard error, with no
// time stamp, the error's line then where to find the options.
void PrintUsageError(const Error& error);

}  // namespace voltarine::app
