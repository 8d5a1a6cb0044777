// Voltarine's entry point: read the command line, build the run, run it,
// wait for it to end.
//
// The command line names a command, and with it the feed the run reads
// (feeds.h); nothing here depends on which. A command line that cannot be
// run ends the process with its usage error and status 2; with --check the
// preflight runs instead (preflight.h). Start-up then goes in order: the
// periodic update check on a thread of its own, the signal handlers, the
// database and the feed's tables, the message server (worker 1, which opens
// the subscriber queue), the feed's first connection, the database probe and
// the health and metrics server when asked for (telemetry.h), then the
// receiver (worker 2) and the loader (worker 3), joined by a bounded channel
// of ten prepared messages (ingest/pipeline.h). A failure during start-up
// ends the process at once with a fatal log line and the status of its kind
// (core/exit_status.h: 78 for configuration and credentials, else 1).
//
// The process is never dumpable (no core file holds its secrets) and a
// closed standard output does not end it (SIGPIPE is ignored). From then on
// SIGTERM or SIGINT stops the workers cleanly and SIGHUP never ends the
// process (stop_signals.h); a database call that keeps the stop waiting past
// a few seconds is cancelled, its message left unsettled, and whatever still
// holds the stop past ten seconds is abandoned (the process ends with status
// 0). Once the workers have returned (the first error cancels the others)
// the feed's connection is closed (for BMRS with DISCONNECT: every
// acknowledgement sent has then reached the broker), the update check
// stopped, standard output flushed, and the process ends with status 0, or
// after logging the error with the status of its kind.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include <pthread.h>
#include <sys/prctl.h>

#include "app/build_settings.h"
#include "app/cli.h"
#include "app/feeds.h"
#include "app/preflight.h"
#include "app/stop_signals.h"
#include "core/exit_status.h"
#include "core/log.h"
#include "core/scheduling.h"
#include "core/sleep.h"
#include "core/worker_group.h"
#include "distribution/message_server.h"
#include "distribution/metrics_http.h"
#include "ingest/activity.h"
#include "ingest/feed.h"
#include "ingest/pipeline.h"
#include "ingest/sinks.h"
#include "ingest/telemetry.h"
#include "loading/db.h"
#include "updates/update_check.h"

namespace voltarine::app {
namespace {

constexpr const char* kVersion = "0.0.1-beta.4";
constexpr const char* kProductName = "Voltarine";
constexpr auto kUpdateCheckInterval = std::chrono::seconds(43200);
// How long the database may go without a transaction before the health
// check's probe asks it.
constexpr auto kDatabaseProbeInterval = std::chrono::seconds(5);
// A stop lets the loader finish the message in hand, but waits for a
// database that does not answer only this long: then the calls still
// waiting are cancelled and their messages left unsettled.
constexpr auto kStopGrace = std::chrono::seconds(5);
// However a stop goes, the process ends within this: whatever is still in
// hand then (a message being parsed, a write that does not return) is
// abandoned, its message unsettled, as a crash would leave it.
constexpr auto kStopBound = std::chrono::seconds(10);

// The probe that keeps the database state fresh (and logs an outage once)
// and, when asked for, the health and metrics server, as workers of the
// group; they stop with it.
void StartHealthAndMetrics(WorkerGroup& group, const Config& config, ingest::Telemetry& telemetry, loading::Db& db) {
  group.Go([&](std::stop_token stop) -> Status {
    telemetry.RunDatabaseProbe(stop, db, kDatabaseProbeInterval);
    return Ok();
  });
  if (config.MetricsPort == 0) return;
  group.Go([&](std::stop_token stop) -> Status {
    distribution::MetricsEndpoints endpoints{
        .health =
            [&] {
              ingest::Health health = telemetry.health();
              return distribution::HealthReport{.healthy = health.healthy, .reason = std::move(health.reason)};
            },
        .metrics = [&] { return telemetry.RenderMetrics(); },
    };
    return distribution::ServeMetricsHttp(stop, config.ServerAddress, config.MetricsPort, std::move(endpoints));
  });
}

// Blocks until stop is asked for, or done fires; true for a stop.
bool AwaitStop(std::stop_token done, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::stop_callback onStop(stop, [&] {
    std::lock_guard lock(mu);
    wake.notify_all();
  });
  std::unique_lock lock(mu);
  wake.wait(lock, done, [&] { return stop.stop_requested(); });
  return !done.stop_requested();
}

// Ends the process now, with status 0: what the workers hold is left as a
// crash would leave it (unsettled messages come again; the subscriber
// queue's writes are durable as they are made). Standard output is flushed
// unless a writer holds it (a pipe nobody reads).
[[noreturn]] void AbandonTheWorkInHand() {
  LogLine(LogLevel::kWarning, "stopping: abandoning the work still in hand (its messages stay unsettled)");
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  std::_Exit(0);
}

// Once a stop is asked for, waits kStopGrace for the workers (until done
// fires), then cancels the database calls still waiting; at kStopBound,
// abandons whatever they still hold.
void BoundTheStop(std::stop_token done, std::stop_token stop, loading::Db& db) {
  if (!AwaitStop(done, stop) || !SleepUnlessStopped(done, kStopGrace)) return;
  LogLine(LogLevel::kWarning, "stopping: cancelling the database calls still waiting (their messages stay unsettled)");
  db.CancelWaits();
  if (!SleepUnlessStopped(done, kStopBound - kStopGrace)) return;
  AbandonTheWorkInHand();
}

// Standard output is fully buffered: the loader's line per message gathers
// in the buffer while a backlog drains and is flushed together. Every other
// writer to standard output flushes what it writes, after those lines.
void BufferStandardOutput() { std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024); }

// The process holds the client secret, the key and the database password:
// no core file (nor a debugger without privilege) may read its memory.
void KeepMemoryOutOfCoreFiles() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Logf("error making the process non-dumpable: {}", std::strerror(errno));
}

// A reader of standard output that goes away (a closed pipe) must not end
// the process between a commit and its acknowledgement: the write fails
// instead, and the loader logs it (pipeline.h).
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// The process-wide settings made before anything else runs.
void TuneProcess() {
  KeepMemoryOutOfCoreFiles();
  IgnoreBrokenPipes();
  BufferStandardOutput();
  tzset();
}

// The command line read and resolved: the configuration to run, or the
// status to end with now (a usage error, --help, a preflight).
std::variant<Config, int> ReadCommandLine(int argc, char** argv) {
  std::latch cliWaitGroup(1);
  Result<Cli> cli =
      GenerateCliApp(kVersion, std::string(GetBuildSettings().AppServiceBaseUrl), kProductName, cliWaitGroup);
  ExitIfError(cli, "Error creating CLI: ");
  Result<bool> ran = RunCliApp(*cli, argc, argv);
  if (!ran && ran.error().kind() == ErrorKind::kUsage) {
    PrintUsageError(ran.error());
    return kExitUsage;
  }
  ExitIfError(ran, "Error running CLI App: ");
  if (!*ran) return kExitOk;  // help or no command: nothing to run
  cliWaitGroup.wait();
  Config config = *cli->Config;
  config.MaxMessageBodyBytes = GetBuildSettings().MaxMessageBodyBytes;
  if (config.Check) return RunPreflight(std::move(config));
  return config;
}

// The periodic check for a newer release, on a thread of its own until
// stopped.
class UpdateCheck {
 public:
  explicit UpdateCheck(const Config& config) {
    Result<Task> task = updates::MakeNewVersionCheckTask(config.AppServiceBaseUrl, config.Version,
                                                         config.ProductName, kUpdateCheckInterval);
    ExitIfError(task, "Error creating the update check: ");
    task_ = std::move(*task);
    // A fatal exit later leaves this thread running: exit() ends the process
    // without unwinding, so the thread is never destroyed while joinable.
    thread_ = std::thread([this] { task_.Start(); });
  }
  void Stop() {
    task_.Stop();
    thread_.join();
  }

 private:
  Task task_;
  std::thread thread_;
};

// The subscriber queue's options: its time-to-live and cleanup, its folder.
std::vector<distribution::QueueOption> QueueOptions(const Config& config) {
  std::vector<distribution::QueueOption> options{
      distribution::CleanupIntervalQueueOption(std::chrono::seconds(config.MessageTTL)),
      distribution::TTLInSecondsQueueOption(config.MessageTTL)};
  if (!config.DataDir.empty()) options.push_back(distribution::FolderQueueOption(config.DataDir));
  return options;
}

distribution::ServerSettings SubscriberServerSettings(const Config& config) {
  distribution::ServerSettings settings;
  settings.maxSubscribers = config.MaxSubscribers;
  settings.maxSubscriptions = config.MaxSubscriptions;
  settings.tokensFile = config.SubscriberTokensFile;
  settings.allowedOrigins = config.AllowedOrigins;
  return settings;
}

// The secrets of a run, kept out of what the quarantine stores.
std::vector<std::string> SecretsOf(const Config& config) {
  return {config.BmrsUsername, config.BmrsPassword, config.IrisSecret};
}

// The subscriber queue once the message server has opened it (null before).
using OpenedQueue = std::atomic<std::shared_ptr<distribution::Queue>>;

std::uint64_t BacklogOf(const OpenedQueue& opened) {
  auto queue = opened.load();
  return queue ? queue->PendingTotal().value_or(0) : 0;
}

int Main(int argc, char** argv) {
  TuneProcess();
  std::variant<Config, int> read = ReadCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const Config config = std::move(std::get<Config>(read));
  std::unique_ptr<ingest::Feed> feed = MakeFeed(config);

  // What the messages in flight hold is bounded by their bodies' bytes; the
  // budget outlives every message that has a share of it.
  ByteBudget inFlight(ingest::kInFlightBodyBytes);
  ingest::ParsedChannel parsedDataChannel(ingest::kParsedChannelCapacity);
  std::stop_source root;
  WorkerGroup errGroup(root.get_token());
  UpdateCheck updateCheck(config);
  Result<std::unique_ptr<StopOnSignals>> stopOnSignals = StopOnSignals::Install(root);
  ExitIfError(stopOnSignals, "Error setting up the signal handlers: ");

  Result<std::shared_ptr<loading::Db>> db = loading::ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  distribution::MessageServer msgServer(SubscriberServerSettings(config));
  OpenedQueue openedQueue;
  ingest::Telemetry telemetry(kVersion, feed->MessageTypes(),
                              ingest::TelemetryReadouts{
                                  .feedConnected = [&] { return feed->connected(); },
                                  .subscribersConnected = [&]() -> std::int64_t {
                                    return static_cast<std::int64_t>(msgServer.SubscriberCount());
                                  },
                                  .subscriberBacklog = [&] { return BacklogOf(openedQueue); },
                                  .databaseUnanswered = [&] { return (*db)->Unanswered(); },
                                  .fanOutBacklog = [&]() -> std::uint64_t {
                                    auto queue = openedQueue.load();
                                    return queue ? queue->FanOutBacklog() : 0;
                                  },
                              });
  feed->AddMetrics(telemetry.registry());
  Result<ingest::Storage> storage = feed->PrepareStorage(*db, &telemetry);
  ExitIfError(storage, "Error creating the Database tables: ");

  // The server, and with it the subscriber queue, stops once the loader has
  // returned: a stop lets the loader finish the message in hand, queueing
  // included. Whatever ends the group ends the loader first.
  std::stop_source loaderDone;
  errGroup.Go([&](std::stop_token) -> Status {
    Status served = msgServer.Start(loaderDone.get_token(), config.ServerPort, config.ProductName, feed->QueueTypes(),
                                    config.ServerInterval, QueueOptions(config), config.ServerAddress);
    // The server's SIGHUP handler has gone, leaving the default: ours again.
    (*stopOnSignals)->HandleHangUpAgain();
    return served;
  });

  Status connected = feed->ConnectAtStart(root.get_token());
  // A stop while it waits to connect again is a clean stop: the run below
  // ends at once, with nothing taken.
  if (!root.stop_requested()) ExitIfError(connected, "");

  StartHealthAndMetrics(errGroup, config, telemetry, **db);
  ingest::Activity activity(ingest::Activity::Settings{
      .summaryInterval = config.Quiet ? config.SummaryInterval : std::chrono::nanoseconds(0),
      .subscriberBacklog = [&] { return BacklogOf(openedQueue); },
  });
  errGroup.Go([&](std::stop_token stop) -> Status {
    activity.Run(stop);
    return Ok();
  });

  ingest::Intake intake = feed->Receive(inFlight);
  intake.telemetry = &telemetry;
  errGroup.Go([&](std::stop_token stop) {
    // The loader wakes the receiver for every message it takes; the receiver,
    // ten messages ahead, can wait for a free CPU instead of interrupting it.
    (void)RunAsBatchThread();                        // without it the receiver only runs as before
    pthread_setname_np(pthread_self(), "receiver");  // shows in top -H and /proc
    return ingest::RunReceiver(stop, intake, parsedDataChannel);
  });

  errGroup.Go([&](std::stop_token stop) -> Status {
    struct SignalDone {
      std::stop_source& done;
      ~SignalDone() { done.request_stop(); }
    } signalDone{loaderDone};
    // The queue is opened by the message server; wait for it before the first
    // message. Without it, the server failed or the group stopped: its error
    // is reported.
    std::shared_ptr<distribution::Queue> queue = msgServer.WaitForQueue(stop);
    if (!queue) return Ok();
    pthread_setname_np(pthread_self(), "loader");
    openedQueue.store(queue);
    ingest::LoaderSinks sinks =
        ingest::MakeSinks(std::move(*storage), **db, std::move(queue), &telemetry, SecretsOf(config));
    if (config.Quiet) sinks.out = nullptr;
    sinks.loaded = [&activity](ingest::LoadOutcome outcome) { activity.Loaded(outcome); };
    Status loaded = ingest::RunLoader(stop, parsedDataChannel, sinks);
    // A feed with an end has finished once its loader has: so has the run.
    root.request_stop();
    return loaded;
  });

  std::jthread stopGrace([&](std::stop_token done) { BoundTheStop(done, root.get_token(), **db); });
  Status result = errGroup.Wait();
  stopGrace.request_stop();
  stopGrace.join();
  feed->Close();
  updateCheck.Stop();
  stopOnSignals->reset();
  std::fflush(stdout);
  if (!result) {
    LogLine(LogLevel::kError, result.error().text());
    return ExitStatusOf(result.error().kind());
  }
  return kExitOk;
}

}  // namespace
}  // namespace voltarine::app

int main(int argc, char** argv) { return voltarine::app::Main(argc, argv); }
