// The command line: one command, `run`, with ten options, turned together with
// the database password typed at the terminal into the one Config record.
//
// GenerateCliApp builds the application (it reads the machine address and the
// default client id, see identity.h). RunCliApp runs the process arguments:
// the `run` action performs the start-up update check on a raw-mode line
// terminal, asks for the database password, stores the resolved Config as a
// whole and only then releases the start-up latch, so whoever passes the
// latch sees the whole record. On every error path the latch stays raised and
// the Config record stays empty.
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

namespace CLI {
class App;
}

namespace voltarine::app {

// The raw values: the framework writes the options' values here, the builder
// the four built-in texts, the `run` action the password.
struct cliArgs {
  std::string ApiKey;
  std::string ClientId;
  std::uint64_t HeartbeatInSeconds = 240;
  std::string DbHost = "localhost";
  std::string DbUser = "postgres";
  std::string DbPassword;
  std::uint64_t DbPort = 5432;
  std::string DbName;
  std::uint64_t MessageTTL = 129600;  // 1.5 days
  std::string Version;
  std::string ProductName;
  std::string MacAddress;
  std::string AppServiceBaseUrl;
  std::uint64_t ServerPort = 8080;
  std::chrono::nanoseconds ServerInterval = std::chrono::milliseconds(100);
  std::uint64_t MaxSubscribers = 10000;
  std::string SubscriberTokensFile;
  std::string AllowedOrigins;
};

struct Cli {
  std::unique_ptr<CLI::App> App;
  std::shared_ptr<voltarine::Config> Config;  // empty until the run action stores it

  // The `run` command inside App, and its action.
  CLI::App* RunCommand = nullptr;
  std::function<Status()> RunAction;

  Cli();
  Cli(Cli&&) noexcept;
  Cli& operator=(Cli&&) noexcept;
  ~Cli();
};

// The resolution of the raw values: the built-in BMRS endpoint (host from the
// build settings, port 61613, topic "/topic/bmrsTopic"), the scripting key as
// both login and passcode, every other field copied.
voltarine::Config getConfig(const cliArgs& args);

// Fails (and leaves waitGroup alone) when the machine has no usable address.
[[nodiscard]] Result<Cli> GenerateCliApp(std::string version, std::string appServiceBaseUrl,
                                         std::string productName, std::latch& waitGroup);

// True when the run action completed (Config stored, latch released); false
// when the framework ended without running it (help was shown, or no command
// was given: the caller must not wait on the latch); an error with the
// framework's text (for example "--key is required") or the action's.
[[nodiscard]] Result<bool> RunCliApp(Cli& cli, int argc, char** argv);

}  // namespace voltarine::app
