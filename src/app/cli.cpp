/*
 * Declares the command line of the three commands (iris, backfill, run) and turns what was typed
 * into a Config. GenerateCliApp binds the options to one shared cliArgs and stores an action per
 * command; RunCliApp parses, then runs the action of the command given. An action resolves its own
 * secrets or range, and FinishAction does the common rest: password, terminal or unattended
 * checks, getConfig, and last the release of the latch. Errors come back as values whose kind
 * separates wrong usage from a bad setting.
 */
#include "app/cli.h"


#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ranges>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/build_settings.h"
#include "app/duration.h"
#include "app/identity.h"
#include "app/secret_file.h"
#include "archive/archive_client.h"
#include "archive/archive_feed.h"
#include "core/ascii.h"
#include "core/log.h"
#include "iris/queue_connection.h"
#include "iris/token.h"
#include "updates/console.h"
#include "updates/terminal.h"
#include "updates/update_check.h"

namespace voltarine::app {
namespace {

// Port and topic are fixed here and offered as no option; getConfig copies them into each Config.
constexpr std::uint16_t kBmrsPort = 61613;
constexpr const char* kBmrsTopic = "/topic/bmrsTopic";

constexpr const char* kDescription =
    "A Command Line Application to Extract Data from ELEXON and push it to "
    "PostgreSQL database and to "
    "Subscribed Client Apps";
constexpr const char* kIrisUsage =
    "Get data from ELEXON IRIS (Insights Real-time Information Service) and "
    "save it in Postgres DB, and "
    "expose it on a Queue for subscribers";
constexpr const char* kBackfillUsage =
    "Fill the database with the IRIS files of a range of upload times from "
    "the IRIS Archive (each file stored once, whether it came live or from "
    "the archive)";
constexpr const char* kRunUsage =
    "Get data from ELEXON BMRS Data Push Service and save it in Postgres DB, "
    "and expose it on a Queue for "
    "subscribers";

constexpr const char* kProgramName = "voltarine";
constexpr const char* kCommandsGroup = "Commands";
constexpr const char* kLegacyGroup = "Legacy BMRS feed (switched off by Elexon in 2024)";
// Shown as the footer of run's help, since iris has an option of the same name with another
// meaning.
constexpr const char* kRunClientIdNote =
    "--client-id names this program's durable subscription at the BMRS "
    "broker; it is not the client id of the iris command, which is the "
    "credential of an IRIS registration.";

// An unsigned 64-bit value as the framework reads it (decimal, or 0x/0
// prefixed), but without the silent wrap of a minus sign or an overflow.
const CLI::Validator kUint64(
    [](std::string& text) -> std::string {
      // strtoull would skip leading blanks and accept a sign, turning "-1" into
      // 18446744073709551615, so the text must begin with a digit. This also refuses an empty
      // text.
      if (text.empty() || !IsAsciiDigit(text.front())) {
        return fmt::format("\"{}\" is not an unsigned integer", text);
      }
      // strtoull sets errno only on failure, so a value left from an earlier call would look like
      // an overflow.
      errno = 0;
      char* end = nullptr;
      std::strtoull(text.c_str(), &end, 0);
      // Base 0 reads "0x1F" as 31 and "010" as 8. In "12x" or "08" it stops before the last
      // character, and the text is refused.
      if (end != text.c_str() + text.size()) return fmt::format("\"{}\" is not an unsigned integer", text);
      if (errno == ERANGE) return fmt::format("\"{}\" is out of range for an unsigned 64-bit integer", text);
      return "";
    },
    "", "uint64");

const CLI::Validator kDuration(
    [](std::string& text) -> std::string {
      // A validator answers with an empty string to accept, so a good duration gives "" and a bad
      // one the parser's own message.
      auto parsed = ParseDuration(text);
      return parsed ? std::string() : parsed.error().text();
    },
    "", "duration");

// A duration above zero.
const CLI::Validator kPositiveDuration(
    [](std::string& text) -> std::string {
      auto parsed = ParseDuration(text);
      if (!parsed) return parsed.error().text();
      // Zero is refused as well as a negative duration.
      return parsed->count() > 0 ? std::string() : fmt::format("\"{}\" is not a positive duration", text);
    },
    "", "duration");

// An IPv4 or IPv6 address in its text form, as the listener will take it.
const CLI::Validator kIpAddress(
    [](std::string& text) -> std::string {
      // Sized for IPv6 (16 bytes), which also holds the 4 bytes of an IPv4 address. The bytes are
      // thrown away; only the result of inet_pton counts, where 1 is the sole value for a valid
      // address.
      unsigned char buffer[sizeof(in6_addr)];
      if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
        return "";
      }
      return fmt::format("\"{}\" is not an IPv4 or IPv6 address", text);
    },
    "", "address");

// libpq's sslmode values.
const std::vector<std::string> kSslModes = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

// What the operator gave beside the values: which of the alternatives.
struct Given {
  // All false by default, so the iris and backfill actions need to set only dbPasswordFile.
  bool key = false;
  bool keyFile = false;
  bool clientId = false;
  bool dbPasswordFile = false;
};

// Shared by ResolveKey and EveryMissingOption, so the operator reads the same words whichever of
// them notices.
constexpr const char* kKeyRequired = "--key or --key-file is required";

// The scripting key, from --key or --key-file: exactly one of them. With
// --check the file is left to the preflight, which reports on it.
Status ResolveKey(cliArgs& args, const Given& given) {
  // The two usage checks come before the --check return, so a preflight also insists on exactly
  // one source for the key.
  if (given.key && given.keyFile) return Fail(ErrorKind::kUsage, "--key and --key-file cannot be used together");
  if (!given.key && !given.keyFile) return Fail(ErrorKind::kUsage, kKeyRequired);
  // A key given with --key is already in args.ApiKey, where the parser put it.
  if (!given.keyFile || args.Check) return Ok();
  auto key = ReadSecretFile(args.KeyFile);
  if (!key) return std::unexpected(key.error().Wrap("--key-file"));
  // A file that can be read but yields an empty key is reported here rather than at the broker's
  // login.
  if (key->empty()) return Failf(ErrorKind::kConfiguration, "--key-file: {} holds no key", args.KeyFile);
  args.ApiKey = std::move(*key);
  return Ok();
}

// The start-up checks and the password at the terminal, as they have always
// been. Raw mode is held by `raw` and given back on every way out; it is given
// back early, before the password prompt, so the prompt runs on the terminal
// as it was.
Status AtTheTerminal(cliArgs& args, bool askPassword) {
  auto raw = updates::MakeRaw(STDIN_FILENO);
  if (!raw) {
    return Fail(raw.error().Wrap("error setting up terminal").text() +
                " (to run without a terminal, give --non-interactive)");
  }
  updates::CustomTerminal terminal(STDIN_FILENO, STDIN_FILENO, ">");
  if (auto st = updates::StartupChecks(&terminal, args.Version, args.ProductName, args.AppServiceBaseUrl); !st) {
    return st;
  }
  (*raw)->Restore();
  // The caller passes false when the password came from a file; the start-up checks above have run
  // all the same.
  if (!askPassword) return Ok();
  return updates::PromptForPassword(args.DbPassword, "Enter the Database password:", "Database password received");
}

// The IRIS credentials: the secret from --secret-file, never from the
// command line (with --check, read by the preflight).
Status ResolveIrisSecret(cliArgs& args) {
  // An explicit --token-url wins over --tenant. This is done before the --check return so that the
  // preflight has a URL too.
  if (args.IrisTokenUrl.empty()) args.IrisTokenUrl = iris::TokenUrlOfTenant(args.IrisTenant);
  if (args.Check) return Ok();
  auto secret = ReadSecretFile(args.IrisSecretFile);
  if (!secret) return std::unexpected(secret.error().Wrap("--secret-file"));
  // Like an empty key file, an empty secret is a configuration error that names the file.
  if (secret->empty()) {
    return Failf(ErrorKind::kConfiguration, "--secret-file: {} holds no secret", args.IrisSecretFile);
  }
  args.IrisSecret = std::move(*secret);
  return Ok();
}

// What both commands do after their own secrets, in order: the database
// password file, then the terminal, or, unattended, the logged update check;
// then the Config is stored and the latch released. A preflight (--check)
// asks nothing and checks for no release: its secret files are its own to
// read, and without a password file libpq finds the password.
Status FinishAction(cliArgs& args, const Given& given, voltarine::Config& config, std::latch& waitGroup) {
  // Taken before any file is read or prompt shown. The Config then carries the paths of the secret
  // files, and not their contents, for the preflight to read.
  if (args.Check) {
    args.DbPasswordFromLibpq = !given.dbPasswordFile;
    config = getConfig(args);
    // Released only after the Config is complete, so a thread that wakes from the latch reads
    // finished settings. The error returns in this function leave the latch held and the Config
    // unwritten: nothing may wait on it after a failure.
    waitGroup.count_down();
    return Ok();
  }
  // Read ahead of the terminal step, so a bad file is reported before any start-up question is
  // asked.
  if (given.dbPasswordFile) {
    auto password = ReadSecretFile(args.DbPasswordFile);
    if (!password) return std::unexpected(password.error().Wrap("--dbpassword-file"));
    args.DbPassword = std::move(*password);
  }
  if (args.NonInteractive) {
    updates::UnattendedStartupCheck(args.Version, args.ProductName, args.AppServiceBaseUrl);
    // With nobody to ask, a password not given in a file is left for libpq to find.
    args.DbPasswordFromLibpq = !given.dbPasswordFile;
  } else if (auto st = AtTheTerminal(args, !given.dbPasswordFile); !st) {
    return st;
  }
  // getConfig copies the values, so it must follow the prompt that fills args.DbPassword; later
  // changes to args would not reach the Config.
  config = getConfig(args);
  waitGroup.count_down();
  return Ok();
}

// The `run` action, in its order: the secrets given as files and the machine
// address first (so that their errors come before any prompt), then the rest.
Status RunAction(cliArgs& args, const Given& given, voltarine::Config& config, std::latch& waitGroup) {
  if (auto st = ResolveKey(args, given); !st) return st;
  // args.ClientId is never just empty when the option is missing, because GenerateCliApp puts a
  // default there. The pointer is therefore passed only when the operator typed an id, and is null
  // otherwise.
  auto machine = MachineAddress(given.clientId ? &args.ClientId : nullptr);
  if (!machine) return std::unexpected(machine.error());
  args.MacAddress = std::move(*machine);
  return FinishAction(args, given, config, waitGroup);
}

// The `iris` action: the secret file first, then the rest.
Status IrisAction(cliArgs& args, const Given& given, voltarine::Config& config, std::latch& waitGroup) {
  // Set before FinishAction, whose getConfig copies Feed and derives ServeSubscribers from it.
  args.Feed = voltarine::FeedName::kIris;
  if (auto st = ResolveIrisSecret(args); !st) return st;
  return FinishAction(args, given, config, waitGroup);
}

// The `backfill` action: the range checked, then the rest. Unless asked to,
// it serves no subscriber, and it prints no line per file.
Status BackfillAction(cliArgs& args, const Given& given, voltarine::Config& config, std::latch& waitGroup) {
  args.Feed = voltarine::FeedName::kIrisArchive;
  // Both ends are parsed before either is judged, but a bad --from is reported first.
  const auto from = archive::ParseTagTime(args.BackfillFrom), to = archive::ParseTagTime(args.BackfillTo);
  if (!from) return Failf(ErrorKind::kConfiguration, "--from \"{}\" is not a time YYYY-MM-DDTHH:MM:SSZ", args.BackfillFrom);
  if (!to) return Failf(ErrorKind::kConfiguration, "--to \"{}\" is not a time YYYY-MM-DDTHH:MM:SSZ", args.BackfillTo);
  // --to is exclusive, so two equal times would name an empty range and are refused like a
  // reversed one.
  if (*to <= *from) return Fail(ErrorKind::kConfiguration, "--to must come after --from");
  // The backfill command declares neither --quiet nor --summary-interval, so these two lines
  // override nothing the operator chose.
  args.Quiet = true;
  args.SummaryInterval = std::chrono::nanoseconds(0);
  return FinishAction(args, given, config, waitGroup);
}

// "HOST:PORT" (a bracketed IPv6 address allowed) of --amqp-host.
Result<std::pair<std::string, std::uint16_t>> HostAndPort(const std::string& text) {
  // The last colon separates the port, so those inside an IPv6 address stay with the host:
  // "[::1]:5671" splits into "[::1]" and "5671".
  const auto colon = text.rfind(':');
  // Refuses a missing colon, an empty host (":5671") and an empty port ("host:"). An empty text
  // has no colon and fails here too, which getConfig relies on when --amqp-host was not given.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return Failf("\"{}\" is not HOST:PORT", text);
  }
  std::string host = text.substr(0, colon);
  // Brackets only mark off an IPv6 address in the text, so "[::1]" becomes "::1". The size test
  // leaves a bare "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(port.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the value: with a 64-bit unsigned long,
  // "-18446744073709551615" would come out as port 1, which only the test of the first character
  // catches. The other tests refuse trailing text, overflow, zero and anything above 65535.
  if (end != port.c_str() + port.size() || errno != 0 || value == 0 || value > 65535 || port.front() == '-') {
    return Failf("\"{}\" is not HOST:PORT (the port is 1 to 65535)", text);
  }
  // The range check above makes the narrowing to 16 bits lossless.
  return std::pair{std::move(host), static_cast<std::uint16_t>(value)};
}

const CLI::Validator kHostAndPort(
    [](std::string& text) -> std::string {
      // Uses the same function as getConfig, so a value accepted here is sure to parse there.
      auto parsed = HostAndPort(text);
      return parsed ? std::string() : parsed.error().text();
    },
    "", "HOST:PORT");

// The options of the BMRS source (`run` only).
void AddBmrsOptions(CLI::App* cmd, cliArgs& args) {
  // Not marked as required, because --key-file can stand in for it. ResolveKey enforces the
  // choice, and EveryMissingOption reports it together with other missing options.
  cmd->add_option("--key,-k", args.ApiKey,
                  "The Scripting Key KEY for the Elexon service (this or "
                  "--key-file is required)")
      ->type_name("KEY");
  // The help shows the id that args holds at this moment, so the default must be in place before
  // the options are declared.
  cmd->add_option("--client-id,-c", args.ClientId, "The random client id CLIENT_ID for a durable connections")
      ->type_name("CLIENT_ID")
      ->default_str(args.ClientId);
  // default_str changes only the help text. What applies when an option is absent is the value
  // cliArgs starts with, so the two must be changed together, here and for the other options.
  cmd->add_option("--heartbeat,-b", args.HeartbeatInSeconds,
                  "The heartbeat HEART_BEAT in seconds beyond which we can "
                  "assume ELEXON is down if no data.")
      ->type_name("HEART_BEAT")
      ->check(kUint64)
      ->default_str("240");
}

// The scripting key in a file (`run` only), listed after --non-interactive.
void AddKeyFileOption(CLI::App* cmd, cliArgs& args) {
  // Only the path is stored during parsing; ResolveKey reads the file, or the preflight does with
  // --check.
  cmd->add_option("--key-file", args.KeyFile,
                  "A file whose first line is the Scripting Key (readable by "
                  "its owner only), in place of --key.")
      ->type_name("FILE");
}

// The options of the IRIS source (`iris` only).
void AddIrisOptions(CLI::App* cmd, cliArgs& args) {
  cmd->add_option("--queue", args.IrisQueue, "The name NAME of your IRIS queue (from your IRIS registration).")
      ->type_name("NAME")
      ->required();
  // Bound to IrisClientId, a different field from the one run's --client-id fills.
  cmd->add_option("--client-id", args.IrisClientId,
                  "Your IRIS client id ID (from your IRIS registration): the "
                  "credential the token is asked with. Not the durable "
                  "connection name that run's --client-id is.")
      ->type_name("ID")
      ->required();
  cmd->add_option("--secret-file", args.IrisSecretFile,
                  "A file whose first line is your IRIS client secret "
                  "(readable by its owner only).")
      ->type_name("FILE")
      ->required();
  cmd->add_option("--namespace", args.IrisNamespace, "The Service Bus namespace NAME of IRIS.")
      ->type_name("NAME")
      ->default_str(std::string(iris::kDefaultNamespace));
  cmd->add_option("--tenant", args.IrisTenant, "The Azure AD tenant ID that issues IRIS tokens.")
      ->type_name("ID")
      ->default_str(std::string(iris::kDefaultTenant));
  // Stays empty when not given, which tells ResolveIrisSecret to build the URL from the tenant.
  cmd->add_option("--token-url", args.IrisTokenUrl,
                  "The whole token endpoint URL (default: built from --tenant, "
                  "https://login.microsoftonline.com/<tenant>/oauth2/v2.0/token).")
      ->type_name("URL");
  // Kept as text here; getConfig splits it into host and port.
  cmd->add_option("--amqp-host", args.IrisAmqpHost,
                  "Where to connect for AMQP, HOST:PORT (default: the "
                  "namespace's host, port 5671); the TLS "
                  "name checked is always the namespace's host.")
      ->type_name("HOST:PORT")
      ->check(kHostAndPort);
}

// The options both commands share: where the data goes (database, queue,
// subscriber server) of the original ten.
void AddStoreOptions(CLI::App* cmd, cliArgs& args) {
  // The help text can hold a remark because it is never parsed: 129600 seconds is 36 hours, or 1.5
  // days.
  cmd->add_option("--ttl,-t", args.MessageTTL, "The number of seconds TTL the messages should be persisted for")
      ->type_name("TTL")
      ->check(kUint64)
      ->default_str("129600 (1.5 days)");
  cmd->add_option("--dbhost,-H", args.DbHost, "The hostname DB_HOST_NAME of your PostgreSQL database server.")
      ->type_name("DB_HOST_NAME")
      ->default_str("localhost");
  cmd->add_option("--dbuser,-U", args.DbUser, "The database user DB_USER for your PostgreSQL database server.")
      ->type_name("DB_USER")
      ->default_str("postgres");
  // The one option of this group without a default, so each command that stores data must be given
  // it.
  cmd->add_option("--dbname,-N", args.DbName, "The name DB_NAME of the PostgreSQL database t deposit the data.")
      ->type_name("DB_NAME")
      ->required();
  cmd->add_option("--dbport,-P", args.DbPort, "The port DB_PORT of your PostgreSQL database server.")
      ->type_name("DB_PORT")
      ->check(kUint64)
      ->default_str("5432");
  cmd->add_option("--serverport,-s", args.ServerPort,
                  "The server port SERVER_PORT on which to subscriber apps "
                  "should connect to.")
      ->type_name("SERVER_PORT")
      ->check(kUint64)
      ->default_str("8080");
  // Taken as text and converted in the callback, as the duration syntax is that of ParseDuration
  // and not one the framework reads itself. The callback runs only when the option is given, so
  // otherwise the starting value in args stands.
  cmd->add_option_function<std::string>(
         "--serverinterval,-i",
         [&args](const std::string& text) {
           // Checked by kDuration before this runs.
           if (auto interval = ParseDuration(text)) args.ServerInterval = *interval;
         },
         "The server interval SERVER_INTERVAL at which consecutive messages "
         "are published via websocket.")
      ->type_name("SERVER_INTERVAL")
      ->check(kDuration)
      ->default_str("100ms");
}

// Running unattended (both commands).
void AddUnattendedFlag(CLI::App* cmd, cliArgs& args) {
  cmd->add_flag("--non-interactive", args.NonInteractive,
                "Run without a terminal (for a service manager): no prompts; a "
                "newer release is only "
                "logged; the database password comes from --dbpassword-file or "
                "else from libpq "
                "(PGPASSWORD, PGPASSFILE, ~/.pgpass).");
}

// The options both commands share: the subscriber queue's folder and the
// preflight.
void AddStateAndCheckOptions(CLI::App* cmd, cliArgs& args) {
  cmd->add_option("--data-dir", args.DataDir,
                  "The folder DIR of the subscriber queue (msg.db, subs.db), "
                  "made when missing (default: ~/Voltarine).")
      ->type_name("DIR");
  cmd->add_flag("--check", args.Check,
                "Check the settings and run nothing: the secret files, the "
                "database and its rights, the feed's credentials and "
                "queue, the ports; one line per check, exit 0 when all pass, "
                "78 otherwise. No prompt, no update check.");
}

// The IRIS Archive's address (backfill, and iris --fill-gaps).
void AddArchiveOption(CLI::App* cmd, cliArgs& args) {
  // Has no validator, and args.ArchiveUrl may stay empty: getConfig then puts in the default
  // address shown here.
  cmd->add_option("--archive-url", args.ArchiveUrl, "The address URL of the IRIS Archive's container.")
      ->type_name("URL")
      ->default_str(std::string(archive::kDefaultArchiveUrl));
}

void AddBackfillOptions(CLI::App* cmd, cliArgs& args) {
  // Only presence is enforced by the parser. The form of both times and their order are checked in
  // BackfillAction.
  cmd->add_option("--from", args.BackfillFrom,
                  "The first upload time TIME of the files to fill (UTC, YYYY-MM-DDTHH:MM:SSZ).")
      ->type_name("TIME")
      ->required();
  cmd->add_option("--to", args.BackfillTo, "The upload time TIME the files to fill come before (UTC).")
      ->type_name("TIME")
      ->required();
  // Stored as one string and split at the commas by getConfig.
  cmd->add_option("--datasets", args.BackfillDatasets, "A comma-separated LIST of datasets (default: every one).")
      ->type_name("LIST");
  // Backfill serves subscribers only with this flag; getConfig turns it into ServeSubscribers.
  cmd->add_flag("--to-subscribers", args.ToSubscribers,
                "Also send the files' messages to the subscribers (the queue folder must not be in use by "
                "another run).");
  AddArchiveOption(cmd, args);
}

// iris: filling the gap since the last message stored from the archive.
void AddFillGapsOptions(CLI::App* cmd, cliArgs& args) {
  cmd->add_flag("--fill-gaps", args.FillGaps,
                "At start, when the last message stored is older than --fill-gaps-after, fill the gap from "
                "the IRIS Archive while the queue is read.");
  cmd->add_option_function<std::string>(
         "--fill-gaps-after",
         [&args](const std::string& text) {
           if (auto after = ParseDuration(text)) args.FillGapsAfter = *after;
         },
         "How old DURATION the last message stored must be for a gap to be filled.")
      ->type_name("DURATION")
      ->check(kDuration)
      ->default_str("1h");
  // Needed by iris as well, since the gap is filled from the archive. Both commands bind the same
  // field, which is harmless because at most one command is parsed in a run.
  AddArchiveOption(cmd, args);
}

// The options both commands share: secrets in files, TLS to the database,
// the listening address, health and metrics.
void AddOperatorOptions(CLI::App* cmd, cliArgs& args) {
  // Whether this option was given, and not whether its value is empty, decides between file,
  // prompt and libpq: the actions count it into Given.
  cmd->add_option("--dbpassword-file", args.DbPasswordFile,
                  "A file whose first line is the database password (readable "
                  "by its owner only); no prompt.")
      ->type_name("FILE");
  cmd->add_option("--dbsslmode", args.DbSslMode,
                  "TLS to PostgreSQL, as libpq's sslmode; with verify-ca and "
                  "verify-full the root certificates "
                  "come from libpq's usual places (PGSSLROOTCERT, "
                  "~/.postgresql/root.crt).")
      ->type_name("MODE")
      ->check(CLI::IsMember(kSslModes))
      ->default_str("prefer");
  cmd->add_option("--serveraddress", args.ServerAddress,
                  "The address SERVER_ADDRESS on which the subscriber port "
                  "listens (0.0.0.0: every interface).")
      ->type_name("SERVER_ADDRESS")
      ->check(kIpAddress)
      ->default_str("0.0.0.0");
  // Limited to 1 to 65535, so 0 cannot be typed to mean off; leaving the option out does that.
  cmd->add_option("--metricsport", args.MetricsPort,
                  "Serve /healthz and Prometheus /metrics over HTTP on this "
                  "port, at SERVER_ADDRESS "
                  "(off when not given).")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  cmd->add_option("--maxsubscribers", args.MaxSubscribers,
                  "The most subscriber connections N served at once; beyond it "
                  "a connection is refused (503).")
      ->type_name("N")
      ->check(kUint64)
      ->default_str("10000");
  cmd->add_option("--maxsubscriptions", args.MaxSubscriptions,
                  "The most durable subscriber ids N kept; beyond it a new id "
                  "is refused (503). An id unused for longer than the TTL is "
                  "removed with its messages.")
      ->type_name("N")
      ->check(kUint64)
      ->default_str("10000");
  cmd->add_option("--subscribertokens", args.SubscriberTokensFile,
                  "A FILE of lines \"subscriberId token\": subscribers must "
                  "then give their token "
                  "(Authorization: Bearer, or a token query parameter); "
                  "re-read on SIGHUP.")
      ->type_name("FILE");
  cmd->add_option("--allowedorigins", args.AllowedOrigins,
                  "A comma-separated LIST of browser origins allowed to "
                  "subscribe besides the server's own; their hosts are also "
                  "names the server's own origin may be reached by.")
      ->type_name("LIST");
}

// What the log and standard output carry (both commands). The log's form
// takes effect as the option is read, before the command's own lines.
void AddLogOptions(CLI::App* cmd, cliArgs& args) {
  cmd->add_option_function<std::string>(
         "--log-format",
         [](const std::string& name) {
           if (auto format = ParseLogFormat(name)) SetLogFormat(*format);  // checked by IsMember
         },
         "The form of the log lines on standard error: journal (\"<N>\" level prefixes, no time stamp) "
         "or text (time stamp with zone, level word). Default: journal when standard error is the "
         "systemd journal, else text.")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(std::vector<std::string>{"journal", "text"}));
  cmd->add_flag("--quiet", args.Quiet,
                "No line per message on standard output; a summary in the log every "
                "SUMMARY_INTERVAL instead (messages stored, quarantined, already stored, subscriber "
                "backlog, rate).");
  // Zero is refused from the operator, though BackfillAction sets the interval to zero itself.
  cmd->add_option_function<std::string>(
         "--summary-interval",
         [&args](const std::string& text) {
           if (auto interval = ParseDuration(text)) args.SummaryInterval = *interval;  // checked by kPositiveDuration
         },
         "How often --quiet writes its summary.")
      ->type_name("SUMMARY_INTERVAL")
      ->check(kPositiveDuration)
      ->default_str("1m");
}

}  // namespace

// The special members are defined in this file because Cli owns its CLI::App through a unique_ptr,
// and destroying that needs the full type from CLI/CLI.hpp.
Cli::Cli() = default;
// Moving hands over the App's address and not the App itself, so the command pointers held by Cli
// and by its actions stay valid.
Cli::Cli(Cli&&) noexcept = default;
Cli& Cli::operator=(Cli&&) noexcept = default;
Cli::~Cli() = default;

// Copies and derives settings without reporting errors: whatever can be refused must have been
// refused by a validator or an action before this. A new option that is missing from this list
// never reaches the rest of the program.
voltarine::Config getConfig(const cliArgs& args) {
  voltarine::Config config;
  config.BmrsHost = std::string(GetBuildSettings().BmrsHost);
  config.BmrsPort = kBmrsPort;
  config.BmrsTopic = kBmrsTopic;
  // The scripting key serves as both user name and password at the broker.
  config.BmrsUsername = args.ApiKey;
  config.BmrsPassword = args.ApiKey;
  config.ClientId = args.ClientId;
  config.HeartbeatInSeconds = args.HeartbeatInSeconds;
  config.DbHost = args.DbHost;
  config.DbUser = args.DbUser;
  config.DbPassword = args.DbPassword;
  config.DbPasswordFromLibpq = args.DbPasswordFromLibpq;
  config.DbSslMode = args.DbSslMode;
  config.DbPort = args.DbPort;
  config.DbName = args.DbName;
  config.MessageTTL = args.MessageTTL;
  config.ProductName = args.ProductName;
  config.Version = args.Version;
  config.MacAddress = args.MacAddress;
  config.AppServiceBaseUrl = args.AppServiceBaseUrl;
  config.ServerAddress = args.ServerAddress;
  config.ServerPort = args.ServerPort;
  config.MetricsPort = args.MetricsPort;
  config.ServerInterval = args.ServerInterval;
  config.MaxSubscribers = args.MaxSubscribers;
  config.MaxSubscriptions = args.MaxSubscriptions;
  config.SubscriberTokensFile = args.SubscriberTokensFile;
  config.AllowedOrigins = args.AllowedOrigins;
  config.Quiet = args.Quiet;
  config.SummaryInterval = args.SummaryInterval;
  config.Feed = args.Feed;
  config.IrisQueue = args.IrisQueue;
  config.IrisClientId = args.IrisClientId;
  config.IrisSecret = args.IrisSecret;
  config.IrisNamespace = args.IrisNamespace;
  config.IrisTokenUrl = args.IrisTokenUrl;
  config.DataDir = args.DataDir;
  config.Check = args.Check;
  // The paths go along with the secrets themselves because a preflight reads the files on its own.
  config.KeyFile = args.KeyFile;
  config.DbPasswordFile = args.DbPasswordFile;
  config.IrisSecretFile = args.IrisSecretFile;
  config.ArchiveUrl = args.ArchiveUrl.empty() ? std::string(archive::kDefaultArchiveUrl) : args.ArchiveUrl;
  config.BackfillFrom = args.BackfillFrom;
  config.BackfillTo = args.BackfillTo;
  // Splits at each comma and skips empty pieces: "BOALF,,FUELINST" gives two datasets. An empty
  // text adds none, which stands for every dataset. Blanks are not trimmed, so they would become
  // part of a name.
  for (std::string_view dataset : std::views::split(std::string_view(args.BackfillDatasets), ',') |
                                      std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    if (!dataset.empty()) config.BackfillDatasets.emplace_back(dataset);
  }
  config.FillGaps = args.FillGaps;
  // The cast drops any fraction of a second: 90.5 seconds becomes 90.
  config.FillGapsAfter = std::chrono::duration_cast<std::chrono::seconds>(args.FillGapsAfter);
  // True for iris and run whatever their options; for backfill it follows --to-subscribers.
  config.ServeSubscribers = args.Feed != voltarine::FeedName::kIrisArchive || args.ToSubscribers;
  // When the option was not given the empty text fails to parse, and host and port keep the values
  // Config starts with.
  if (auto hostAndPort = HostAndPort(args.IrisAmqpHost)) {  // checked when given
    config.IrisAmqpHost = hostAndPort->first;
    config.IrisAmqpPort = hostAndPort->second;
  }
  return config;
}

// The actions keep a reference to waitGroup, so the latch must outlive the returned Cli.
Result<Cli> GenerateCliApp(std::string version, std::string appServiceBaseUrl, std::string productName,
                           std::latch& waitGroup) {
  Cli cli;
  // Created empty now and written in place by the action later, so a holder of this pointer sees
  // the settings once the latch is released.
  cli.Config = std::make_shared<voltarine::Config>();

  // The options are bound to fields of this object by reference. The three actions hold shared
  // ownership of it, which keeps it alive after this function returns; parsing would write to
  // freed memory if none of them did.
  auto args = std::make_shared<cliArgs>();
  args->Version = std::move(version);
  args->ProductName = std::move(productName);
  args->AppServiceBaseUrl = std::move(appServiceBaseUrl);
  args->ClientId = GetDefaultClientId();

  // CLI11 reports a faulty declaration, such as an option name used twice in one command, by
  // throwing; it becomes an error value here.
  try {
    // The usage lines name the program as it is typed; the version heads
    // the description.
    const std::string versionLine = fmt::format("{} v{}", args->ProductName, args->Version);
    cli.App = std::make_unique<CLI::App>(fmt::format("{}\n{}", versionLine, kDescription), kProgramName);
    // No command at all is allowed, and RunCliApp then prints the help. The upper limit of one
    // matters because all commands write to the same cliArgs.
    cli.App->require_subcommand(0, 1);
    cli.App->set_version_flag("--version", versionLine, "Print the version and exit");
    // iris, the feed of today, first; run under a heading that says what
    // became of its feed.
    CLI::App* irisCommand = cli.App->add_subcommand("iris", kIrisUsage)->group(kCommandsGroup);
    AddIrisOptions(irisCommand, *args);
    AddStoreOptions(irisCommand, *args);
    AddUnattendedFlag(irisCommand, *args);
    AddOperatorOptions(irisCommand, *args);
    AddStateAndCheckOptions(irisCommand, *args);
    AddLogOptions(irisCommand, *args);
    AddFillGapsOptions(irisCommand, *args);
    CLI::App* backfill = cli.App->add_subcommand("backfill", kBackfillUsage)->group(kCommandsGroup);
    AddBackfillOptions(backfill, *args);
    AddStoreOptions(backfill, *args);
    AddUnattendedFlag(backfill, *args);
    AddOperatorOptions(backfill, *args);
    // Declared separately because AddStateAndCheckOptions would bring --check along, and because
    // the folder matters here only with --to-subscribers.
    backfill->add_option("--data-dir", args->DataDir,
                         "The folder DIR of the subscriber queue, with --to-subscribers (default: ~/Voltarine).")
        ->type_name("DIR");
    cli.BackfillCommand = backfill;
    CLI::App* run = cli.App->add_subcommand("run", kRunUsage)->group(kLegacyGroup);
    AddBmrsOptions(run, *args);
    AddStoreOptions(run, *args);
    AddUnattendedFlag(run, *args);
    AddKeyFileOption(run, *args);
    AddOperatorOptions(run, *args);
    AddStateAndCheckOptions(run, *args);
    AddLogOptions(run, *args);
    run->footer(kRunClientIdNote);
    cli.IrisCommand = irisCommand;
    cli.RunCommand = run;
  } catch (const std::exception& e) {
    return Failf("failed to declare the command line: {}", e.what());
  }
  CLI::App* run = cli.RunCommand;
  // The lambda runs after parsing, so the counts in it reflect what was typed. It shares args and
  // the Config, while run stays valid as long as the App that owns it.
  cli.RunAction = [args, run, config = cli.Config, &waitGroup] {
    // Counting tells an option that was given from one still at its default, which the value alone
    // cannot, as with the preset client id.
    const Given given{.key = run->count("--key") > 0,
                      .keyFile = run->count("--key-file") > 0,
                      .clientId = run->count("--client-id") > 0,
                      .dbPasswordFile = run->count("--dbpassword-file") > 0};
    return RunAction(*args, given, *config, waitGroup);
  };
  CLI::App* irisCommand = cli.IrisCommand;
  cli.IrisAction = [args, irisCommand, config = cli.Config, &waitGroup] {
    // The --client-id of iris is not counted: it is a credential and has no part in the choice of
    // machine address.
    const Given given{.dbPasswordFile = irisCommand->count("--dbpassword-file") > 0};
    return IrisAction(*args, given, *config, waitGroup);
  };
  CLI::App* backfillCommand = cli.BackfillCommand;
  cli.BackfillAction = [args, backfillCommand, config = cli.Config, &waitGroup] {
    const Given given{.dbPasswordFile = backfillCommand->count("--dbpassword-file") > 0};
    return BackfillAction(*args, given, *config, waitGroup);
  };
  return cli;
}

namespace {

// Every required option the command line left out, in the order of the
// help: the framework stops at the first.
std::string EveryMissingOption(const Cli& cli) {
  std::vector<std::string> missing;
  // At most one of the three was parsed; the others are skipped, so their required options are not
  // reported.
  for (CLI::App* command : {cli.IrisCommand, cli.BackfillCommand, cli.RunCommand}) {
    if (!command->parsed()) continue;
    // The framework knows nothing of this either-or rule, so it is added by hand. A bare run thus
    // gives "--key or --key-file is required; --dbname is required". If only the key is missing no
    // RequiredError arises, and ResolveKey reports it instead.
    if (command == cli.RunCommand && command->count("--key") == 0 && command->count("--key-file") == 0) {
      missing.push_back(kKeyRequired);
    }
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_required() && option->count() == 0) {
        missing.push_back(fmt::format("{} is required", option->get_name()));
      }
    }
  }
  return fmt::format("{}", fmt::join(missing, "; "));
}

}  // namespace

void PrintUsageError(const Error& error) {
  // Flushed first so that output already buffered appears ahead of the error when both streams go
  // to the same place.
  std::fflush(stdout);
  fmt::print(stderr, "Error running CLI App: {}\n{} --help lists the commands; {} COMMAND --help their options.\n",
             error.text(), kProgramName, kProgramName);
  std::fflush(stderr);
}

// Gives true when a command's action succeeded, false when only help or the version was printed
// and there is nothing to run, and an error otherwise.
Result<bool> RunCliApp(Cli& cli, int argc, char** argv) {
  try {
    // The catch clauses below go from special to general. All of CLI11's types named here derive
    // from ParseError, so moving that clause up would turn a request for help into a usage error.
    cli.App->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // exit prints the text that was asked for and does not end the process. Its return code is
    // dropped, since false already tells the caller to stop.
    cli.App->exit(e, std::cout, std::cerr);
    return false;
  } catch (const CLI::CallForAllHelp& e) {
    cli.App->exit(e, std::cout, std::cerr);
    return false;
  } catch (const CLI::CallForVersion& e) {
    cli.App->exit(e, std::cout, std::cerr);
    return false;
  } catch (const CLI::RequiredError& e) {
    const std::string missing = EveryMissingOption(cli);
    // The framework's own message is the fallback when the list comes out empty.
    return Fail(ErrorKind::kUsage, missing.empty() ? std::string(e.what()) : missing);
  } catch (const CLI::ValidationError& e) {
    return Fail(ErrorKind::kConfiguration, e.what());  // a value the option refuses
  } catch (const CLI::ConversionError& e) {
    // The text passed its validators but does not fit the type of the field it is bound to.
    return Fail(ErrorKind::kConfiguration, e.what());
  } catch (const CLI::ParseError& e) {
    // What remains is mostly a mistake in the form of the line, such as an unknown option.
    return Fail(ErrorKind::kUsage, e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // Holds pointers to the actions, so the functions stored in cli are called and not copies of
  // them.
  const std::pair<CLI::App*, std::function<Status()>*> commands[] = {
      {cli.IrisCommand, &cli.IrisAction}, {cli.BackfillCommand, &cli.BackfillAction}, {cli.RunCommand, &cli.RunAction}};
  for (const auto& [command, action] : commands) {
    if (!command->parsed()) continue;
    // Called outside the try block above: an exception thrown by an action is not turned into an
    // error here.
    auto status = (*action)();
    if (!status) return std::unexpected(status.error());
    return true;
  }
  // Reached only when no command was given.
  std::cout << cli.App->help();
  return false;
}

}  // namespace voltarine::app
