// Voltarine's entry point.
//
// Start-up runs here, in order: the command line (whose `run` action checks for
// a newer release, asks for the database password and stores the
// configuration), the periodic update check on a thread of its own, the
// database and its flow tables, the message server (worker 1), the BMRS
// connection, then the receiver (worker 2) and the loader (worker 3), joined by
// a bounded channel of ten parsed messages. A failure during start-up ends the
// process at once with a fatal log line and status 1. Once the three workers
// have returned (the first error cancels the others) the BMRS connection is
// closed, the update check stopped, and the process ends with status 0, or 1
// after logging the error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <memory>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include "app/build_settings.h"
#include "app/cli.h"
#include "app/pipeline.h"
#include "bmrs/bmrs_connection.h"
#include "core/log.h"
#include "core/scheduling.h"
#include "core/worker_group.h"
#include "distribution/message_server.h"
#include "loading/catalogue.h"
#include "loading/db.h"
#include "loading/schema.h"
#include "loading/save.h"
#include "transform/unmarshal.h"
#include "updates/update_check.h"

namespace voltarine::app {
namespace {

constexpr const char* kVersion = "0.0.1-beta.4";
constexpr const char* kProductName = "Voltarine";
constexpr auto kUpdateCheckInterval = std::chrono::seconds(43200);

int Main(int argc, char** argv) {
  // A message's memory is allocated on the STOMP client's and the receiver's
  // threads and freed on the loader's. Without glibc's fast bins a small
  // freed chunk is merged at once, instead of piling up until a larger
  // request makes the loader consolidate them all (the per-thread cache
  // still serves the common small sizes).
  mallopt(M_MXFAST, 0);
  // Standard output is fully buffered: the loader's line per message gathers
  // in the buffer while a backlog drains and is flushed together. Every other
  // writer to standard output flushes what it writes, after those lines.
  std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  tzset();
  ParsedChannel parsedDataChannel(kParsedChannelCapacity);
  std::latch cliWaitGroup(1);
  std::stop_source root;
  WorkerGroup errGroup(root.get_token());

  Result<Cli> cli = GenerateCliApp(kVersion, std::string(GetBuildSettings().AppServiceBaseUrl),
                                   kProductName, cliWaitGroup);
  ExitIfError(cli, "Error creating CLI: ");
  Result<bool> ran = RunCliApp(*cli, argc, argv);
  ExitIfError(ran, "Error running CLI App: ");
  if (!*ran) return 0;  // help or no command: nothing to run
  cliWaitGroup.wait();
  const Config config = *cli->Config;

  Result<Task> latestUpdateCheckTask = updates::MakeNewVersionCheckTask(
      config.AppServiceBaseUrl, config.Version, config.ProductName, kUpdateCheckInterval);
  ExitIfError(latestUpdateCheckTask, "Error creating the update check: ");
  // A fatal exit below leaves this thread running: exit() ends the process
  // without unwinding, so the thread is never destroyed while joinable.
  std::thread updateThread([&] { latestUpdateCheckTask->Start(); });

  Result<std::shared_ptr<loading::Db>> db = loading::ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  ExitIfError(loading::CreateAllRawTables(**db), "Error creating the Database tables: ");

  distribution::ServerSettings serverSettings;
  serverSettings.maxSubscribers = config.MaxSubscribers;
  serverSettings.tokensFile = config.SubscriberTokensFile;
  serverSettings.allowedOrigins = config.AllowedOrigins;
  distribution::MessageServer msgServer(serverSettings);
  errGroup.Go([&](std::stop_token stop) -> Status {
    std::vector<distribution::QueueOption> options{
        distribution::CleanupIntervalQueueOption(std::chrono::seconds(config.MessageTTL)),
        distribution::TTLInSecondsQueueOption(config.MessageTTL)};
    return msgServer.Start(stop, config.ServerPort, config.ProductName, loading::FlowNames(),
                           config.ServerInterval, std::move(options));
  });

  bmrs::BmrsConnection bmrs;
  ExitIfError(bmrs.ConnectToBmrs(config), "Error subscribing to BMRS: ");

  ReceiverSource source{
      .next = [&](std::stop_token stop) -> std::shared_ptr<const bmrs::Message> {
        auto subscription = bmrs.subscription();
        return subscription ? subscription->Next(stop) : nullptr;
      },
      .reconnect = [&] { return bmrs.ConnectToBmrs(config); },
      .parse = [](std::shared_ptr<const bmrs::Message> m) { return transform::UnmarshalElexonData(std::move(m)); },
  };
  errGroup.Go([&](std::stop_token stop) {
    // The loader wakes the receiver for every message it takes; the receiver,
    // ten messages ahead, can wait for a free CPU instead of interrupting it.
    (void)RunAsBatchThread();  // without it the receiver only runs as before
    pthread_setname_np(pthread_self(), "receiver");  // shows in top -H and /proc
    return RunReceiver(stop, source, parsedDataChannel);
  });

  LoaderSinks sinks;
  errGroup.Go([&](std::stop_token stop) -> Status {
    // The queue is opened by the message server; wait for it before the first message.
    std::shared_ptr<distribution::Queue> queue = msgServer.WaitForQueue(stop);
    if (!queue) return Ok();  // the server failed or the group stopped: its error is reported
    pthread_setname_np(pthread_self(), "loader");
    sinks.enqueue = [queue](std::string_view type, std::string_view payload) {
      return queue->Enqueue(type, payload);
    };
    sinks.save = [&](loading::DecodedMessage& rows, const LoaderSinks::Work& alongside) {
      return loading::SaveDecodedMessage(**db, rows, alongside);
    };
    return RunLoader(stop, parsedDataChannel, sinks);
  });

  Status result = errGroup.Wait();
  bmrs.Close();
  latestUpdateCheckTask->Stop();
  updateThread.join();
  if (!result) {
    LogLine(result.error().text());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace voltarine::app

int main(int argc, char** argv) { return voltarine::app::Main(argc, argv); }
