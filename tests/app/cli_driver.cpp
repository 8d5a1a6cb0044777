// Runs the command line as the program does, for tests under a
// pseudo-terminal: cli_driver <service base address or ""> <arguments...>.
// Prints the stored configuration, one "Field=value" line each, when the run
// action completed; "NOT RUN" when the framework ended without it; the error
// as the program would ("Error running CLI App: ...", a usage error with the
// pointer to the help) with the status of its kind (2, 78 or 1).
#include <cstdio>
#include <latch>

#include <termios.h>
#include <vector>

#include <fmt/format.h>

#include "app/cli.h"
#include "core/exit_status.h"

int main(int argc, char** argv) {
  using namespace voltarine;
  if (argc < 2) {
    std::fprintf(stderr, "usage: cli_driver <base url> args...\n");
    return 2;
  }
  std::latch waitGroup(1);
  auto cli = app::GenerateCliApp("0.0.1-beta.4", argv[1], "Voltarine", waitGroup);
  if (!cli) {
    fmt::print(stderr, "Error creating CLI: {}\n", cli.error().text());
    return 1;
  }
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  auto ran = app::RunCliApp(*cli, static_cast<int>(args.size()), args.data());
  if (!ran) {
    if (ran.error().kind() == ErrorKind::kUsage) {
      app::PrintUsageError(ran.error());
    } else {
      fmt::print(stderr, "Error running CLI App: {}\n", ran.error().text());
    }
    // What the entry point would find: no Config, the latch still raised,
    // the console as it was.
    termios t{};
    bool restored = tcgetattr(0, &t) != 0 || ((t.c_lflag & ECHO) && (t.c_lflag & ICANON));
    fmt::print("config-empty={} latch-open={} console-restored={}\n", cli->Config->DbName.empty() ? 1 : 0,
               waitGroup.try_wait() ? 1 : 0, restored ? 1 : 0);
    return ExitStatusOf(ran.error().kind());
  }
  if (!*ran) {
    fmt::print("NOT RUN\n");
    return 0;
  }
  waitGroup.wait();
  const Config c = *cli->Config;
  fmt::print("MaxSubscribers={}\nMaxSubscriptions={}\nSubscriberTokensFile={}\nAllowedOrigins={}\n",
             c.MaxSubscribers, c.MaxSubscriptions, c.SubscriberTokensFile, c.AllowedOrigins);
  fmt::print("Source={}\nIrisQueue={}\nIrisClientId={}\nIrisSecret={}\nIrisNamespace={}\nIrisTokenUrl={}\n"
             "IrisAmqpHost={}\nIrisAmqpPort={}\n",
             c.Feed == FeedName::kIris ? "iris" : "bmrs", c.IrisQueue, c.IrisClientId, c.IrisSecret, c.IrisNamespace,
             c.IrisTokenUrl, c.IrisAmqpHost, c.IrisAmqpPort);
  fmt::print(
      "BmrsHost={}\nBmrsPort={}\nBmrsTopic={}\nBmrsUsername={}\nBmrsPassword={}\nClientId={}\n"
      "HeartbeatInSeconds={}\nDbHost={}\nDbUser={}\nDbPassword={}\nDbPasswordFromLibpq={}\nDbSslMode={}\n"
      "DbPort={}\nDbName={}\nMessageTTL={}\nProductName={}\nVersion={}\nMacAddress={}\nAppServiceBaseUrl={}\n"
      "ServerAddress={}\nServerPort={}\nServerInterval={}\nMetricsPort={}\n",
      c.BmrsHost, c.BmrsPort, c.BmrsTopic, c.BmrsUsername, c.BmrsPassword, c.ClientId, c.HeartbeatInSeconds,
      c.DbHost, c.DbUser, c.DbPassword, c.DbPasswordFromLibpq ? 1 : 0, c.DbSslMode, c.DbPort, c.DbName,
      c.MessageTTL, c.ProductName, c.Version, c.MacAddress, c.AppServiceBaseUrl, c.ServerAddress, c.ServerPort,
      c.ServerInterval.count(), c.MetricsPort);
  return 0;
}
