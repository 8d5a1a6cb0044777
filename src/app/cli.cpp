#include "app/cli.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/build_settings.h"
#include "app/duration.h"
#include "app/identity.h"
#include "updates/console.h"
#include "updates/terminal.h"
#include "updates/update_check.h"

namespace voltarine::app {
namespace {

constexpr std::uint16_t kBmrsPort = 61613;
constexpr const char* kBmrsTopic = "/topic/bmrsTopic";

constexpr const char* kDescription =
    "A Command Line Application to Extract Data from ELEXON and push it to PostgreSQL database and to "
    "Subscribed Client Apps";
constexpr const char* kRunUsage =
    "Get data from ELEXON BMRS Data Push Service and save it in Postgres DB, and expose it on a Queue for "
    "subscribers";

// An unsigned 64-bit value as the framework reads it (decimal, or 0x/0 prefixed),
// but without the silent wrap of a minus sign or an overflow.
const CLI::Validator kUint64(
    [](std::string& text) -> std::string {
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) {
    return fmt::format("\"{}\" is not an unsigned integer", text);
  }
  errno = 0;
  char* end = nullptr;
  std::strtoull(text.c_str(), &end, 0);
  if (end != text.c_str() + text.size()) return fmt::format("\"{}\" is not an unsigned integer", text);
  if (errno == ERANGE) return fmt::format("\"{}\" is out of range for an unsigned 64-bit integer", text);
  return "";
    },
    "", "uint64");

const CLI::Validator kDuration(
    [](std::string& text) -> std::string {
      auto parsed = ParseDuration(text);
      return parsed ? std::string() : parsed.error().text();
    },
    "", "duration");

// The `run` action, in its order. Raw mode is held by `raw` and given back on
// every way out; it is given back early, before the password prompt, so the
// prompt runs on the terminal as it was.
Status RunAction(cliArgs& args, voltarine::Config& config, std::latch& waitGroup) {
  auto raw = updates::MakeRaw(STDIN_FILENO);
  if (!raw) return std::unexpected(raw.error().Wrap("error setting up terminal"));
  updates::CustomTerminal terminal(STDIN_FILENO, STDIN_FILENO, ">");
  if (auto st = updates::StartupChecks(&terminal, args.Version, args.ProductName, args.AppServiceBaseUrl); !st) {
    return st;
  }
  (*raw)->Restore();
  if (auto st = updates::PromptForPassword(args.DbPassword, "Enter the Database password:",
                                           "Database password received");
      !st) {
    return st;
  }
  config = getConfig(args);
  waitGroup.count_down();
  return Ok();
}

}  // namespace

Cli::Cli() = default;
Cli::Cli(Cli&&) noexcept = default;
Cli& Cli::operator=(Cli&&) noexcept = default;
Cli::~Cli() = default;

voltarine::Config getConfig(const cliArgs& args) {
  voltarine::Config config;
  config.BmrsHost = std::string(GetBuildSettings().BmrsHost);
  config.BmrsPort = kBmrsPort;
  config.BmrsTopic = kBmrsTopic;
  config.BmrsUsername = args.ApiKey;
  config.BmrsPassword = args.ApiKey;
  config.ClientId = args.ClientId;
  config.HeartbeatInSeconds = args.HeartbeatInSeconds;
  config.DbHost = args.DbHost;
  config.DbUser = args.DbUser;
  config.DbPassword = args.DbPassword;
  config.DbPort = args.DbPort;
  config.DbName = args.DbName;
  config.MessageTTL = args.MessageTTL;
  config.ProductName = args.ProductName;
  config.Version = args.Version;
  config.MacAddress = args.MacAddress;
  config.AppServiceBaseUrl = args.AppServiceBaseUrl;
  config.ServerPort = args.ServerPort;
  config.ServerInterval = args.ServerInterval;
  config.MaxSubscribers = args.MaxSubscribers;
  config.SubscriberTokensFile = args.SubscriberTokensFile;
  config.AllowedOrigins = args.AllowedOrigins;
  return config;
}

Result<Cli> GenerateCliApp(std::string version, std::string appServiceBaseUrl, std::string productName,
                           std::latch& waitGroup) {
  Cli cli;
  cli.Config = std::make_shared<voltarine::Config>();
  auto macAddress = GetMacAddressAsString();
  if (!macAddress) return std::unexpected(macAddress.error());

  auto args = std::make_shared<cliArgs>();
  args->Version = std::move(version);
  args->ProductName = std::move(productName);
  args->MacAddress = std::move(*macAddress);
  args->AppServiceBaseUrl = std::move(appServiceBaseUrl);
  args->ClientId = GetDefaultClientId();

  try {
    cli.App = std::make_unique<CLI::App>(kDescription, fmt::format("{} v{}", args->ProductName, args->Version));
    cli.App->require_subcommand(0, 1);
    CLI::App* run = cli.App->add_subcommand("run", kRunUsage);
    run->add_option("--key,-k", args->ApiKey, "The Scripting Key KEY for the Elexon service")
        ->type_name("KEY")
        ->required();
    run->add_option("--client-id,-c", args->ClientId, "The random client id CLIENT_ID for a durable connections")
        ->type_name("CLIENT_ID")
        ->default_str(args->ClientId);
    run->add_option("--heartbeat,-b", args->HeartbeatInSeconds,
                    "The heartbeat HEART_BEAT in seconds beyond which we can assume ELEXON is down if no data.")
        ->type_name("HEART_BEAT")
        ->check(kUint64)
        ->default_str("240");
    run->add_option("--ttl,-t", args->MessageTTL, "The number of seconds TTL the messages should be persisted for")
        ->type_name("TTL")
        ->check(kUint64)
        ->default_str("129600 (1.5 days)");
    run->add_option("--dbhost,-H", args->DbHost, "The hostname DB_HOST_NAME of your PostgreSQL database server.")
        ->type_name("DB_HOST_NAME")
        ->default_str("localhost");
    run->add_option("--dbuser,-U", args->DbUser, "The database user DB_USER for your PostgreSQL database server.")
        ->type_name("DB_USER")
        ->default_str("postgres");
    run->add_option("--dbname,-N", args->DbName, "The name DB_NAME of the PostgreSQL database t deposit the data.")
        ->type_name("DB_NAME")
        ->required();
    run->add_option("--dbport,-P", args->DbPort, "The port DB_PORT of your PostgreSQL database server.")
        ->type_name("DB_PORT")
        ->check(kUint64)
        ->default_str("5432");
    run->add_option("--serverport,-s", args->ServerPort,
                    "The server port SERVER_PORT on which to subscriber apps should connect to.")
        ->type_name("SERVER_PORT")
        ->check(kUint64)
        ->default_str("8080");
    run->add_option_function<std::string>(
           "--serverinterval,-i",
           [args](const std::string& text) {
             // Checked by kDuration before this runs.
             if (auto interval = ParseDuration(text)) args->ServerInterval = *interval;
           },
           "The server interval SERVER_INTERVAL at which consecutive messages are published via websocket.")
        ->type_name("SERVER_INTERVAL")
        ->check(kDuration)
        ->default_str("100ms");
    run->add_option("--maxsubscribers", args->MaxSubscribers,
                    "The most subscriber connections N served at once; beyond it a connection is refused (503).")
        ->type_name("N")
        ->check(kUint64)
        ->default_str("10000");
    run->add_option("--subscribertokens", args->SubscriberTokensFile,
                    "A FILE of lines \"subscriberId token\": subscribers must then give their token "
                    "(Authorization: Bearer, or a token query parameter); re-read on SIGHUP.")
        ->type_name("FILE");
    run->add_option("--allowedorigins", args->AllowedOrigins,
                    "A comma-separated LIST of browser origins allowed to subscribe besides the server's own.")
        ->type_name("LIST");
    cli.RunCommand = run;
  } catch (const std::exception& e) {
    return Failf("failed to declare the command line: {}", e.what());
  }
  cli.RunAction = [args, config = cli.Config, &waitGroup] { return RunAction(*args, *config, waitGroup); };
  return cli;
}

Result<bool> RunCliApp(Cli& cli, int argc, char** argv) {
  try {
    cli.App->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    cli.App->exit(e, std::cout, std::cerr);
    return false;
  } catch (const CLI::CallForAllHelp& e) {
    cli.App->exit(e, std::cout, std::cerr);
    return false;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!cli.RunCommand->parsed()) {
    std::cout << cli.App->help();
    return false;
  }
  auto status = cli.RunAction();
  if (!status) return std::unexpected(status.error());
  return true;
}

}  // namespace voltarine::app
