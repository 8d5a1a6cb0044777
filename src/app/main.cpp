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

#include <malloc.h>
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
// However a stop goes, the process ends within 10 s of it: whatever is
// still in hand after this (a message being parsed, a write or a database
// call that does not return) is abandoned, its message unsettled, as a
// crash would leave it. A second is left for the exit itself.
constexpr auto kStopBound = std::chrono::seconds(9);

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
// fires), then cancels the database calls still waiting, on every lane's
// connection; at kStopBound, abandons whatever they still hold.
void BoundTheStop(std::stop_token done, std::stop_token stop, const std::vector<loading::Db*>& dbs) {
  if (!AwaitStop(done, stop) || !SleepUnlessStopped(done, kStopGrace)) return;
  LogLine(LogLevel::kWarning, "stopping: cancelling the database calls still waiting (their messages stay unsettled)");
  for (loading::Db* db : dbs) db->CancelWaits();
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

// A large message's buffers (its body, the unwrapped text, the subscriber
// payload: megabytes each) get pages of their own, given back to the system
// as soon as they are freed. Without a fixed threshold glibc raises it to
// the size of the last such buffer freed and takes the next ones from the
// heap, which keeps their pages once they are freed: the resident memory of
// one large message then stays behind for the next.
constexpr int kOwnPagesFromBytes = 1 << 20;
void GiveLargeBuffersBack() { mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes); }

// The process-wide settings made before anything else runs.
void TuneProcess() {
  KeepMemoryOutOfCoreFiles();
  GiveLargeBuffersBack();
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

// A feed's road through the engine: its channel of prepared messages, what
// its receiver reads and how its loader stores, on a database connection of
// its own (the main feed shares the probe's).
struct Lane {
  std::unique_ptr<ingest::Feed> feed;
  std::shared_ptr<loading::Db> db;
  ingest::ParsedChannel channel{ingest::kParsedChannelCapacity};
  ingest::Intake intake;
  ingest::Storage storage;
  bool beside = false;  // runs beside the main feed, yielding to it
};

// What every lane's loader shares: the subscriber queue (opened by the
// message server), the counts, the run's settings.
struct LoaderShared {
  const Config& config;
  distribution::MessageServer& server;
  OpenedQueue& openedQueue;
  ingest::Telemetry& telemetry;
  ingest::Activity& activity;
};

// The lane's receiver, on a worker of the group.
void StartReceiver(WorkerGroup& group, Lane& lane) {
  group.Go([&lane](std::stop_token stop) {
    // The loader wakes the receiver for every message it takes; the receiver,
    // ten messages ahead, can wait for a free CPU instead of interrupting it.
    (void)RunAsBatchThread();                        // without it the receiver only runs as before
    pthread_setname_np(pthread_self(), "receiver");  // shows in top -H and /proc
    return ingest::RunReceiver(stop, lane.intake, lane.channel);
  });
}

// Runs the lane's loader until its channel ends or stop fires; a lane
// beside the main one yields to the main channel's waiting messages.
Status RunLaneLoader(std::stop_token stop, Lane& lane, const LoaderShared& shared, const Lane& main) {
  // The queue is opened by the message server; wait for it before the first
  // message. Without it, the server failed or the group stopped: its error
  // is reported.
  std::shared_ptr<distribution::Queue> queue;
  if (shared.config.ServeSubscribers) {
    queue = shared.server.WaitForQueue(stop);
    if (!queue) return Ok();
  }
  pthread_setname_np(pthread_self(), lane.beside ? "loader-beside" : "loader");
  shared.openedQueue.store(queue);
  ingest::LoaderSinks sinks = ingest::MakeSinks(std::move(lane.storage), *lane.db, std::move(queue),
                                                &shared.telemetry, SecretsOf(shared.config));
  if (shared.config.Quiet) sinks.out = nullptr;
  sinks.loaded = [&activity = shared.activity, &feed = *lane.feed](ingest::LoadOutcome outcome) {
    activity.Loaded(outcome);
    feed.Loaded(outcome);
  };
  if (lane.beside) sinks.yield = ingest::YieldTo(main.channel);
  return ingest::RunLoader(stop, lane.channel, sinks);
}

// Makes a feed's lane: its database connection, its metrics, its tables
// and storage. A failure ends the start.
std::unique_ptr<Lane> MakeLane(std::unique_ptr<ingest::Feed> feed, const Config& config,
                               ingest::Telemetry& telemetry, bool beside) {
  auto lane = std::make_unique<Lane>();
  lane->feed = std::move(feed);
  lane->beside = beside;
  Result<std::shared_ptr<loading::Db>> db = loading::ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  lane->db = *db;
  lane->feed->AddMetrics(telemetry.registry());
  Result<ingest::Storage> storage = lane->feed->PrepareStorage(lane->db, &telemetry);
  ExitIfError(storage, "Error creating the Database tables: ");
  lane->storage = std::move(*storage);
  return lane;
}

// One run of a command, from start-up to its end: the workers of the group
// (the message server, the feeds' receivers and loaders, the database probe,
// the health and metrics server, the activity log) and what they share,
// made in start-up order.
class Run {
 public:
  explicit Run(Config config) : config_(std::move(config)) {}

  // Builds and starts everything; a failure during start-up ends the
  // process (ExitIfError).
  void Start() {
    FeedPlan plan = MakeFeeds(config_);
    updateCheck_ = std::make_unique<UpdateCheck>(config_);
    Result<std::unique_ptr<StopOnSignals>> signals = StopOnSignals::Install(root_);
    ExitIfError(signals, "Error setting up the signal handlers: ");
    stopOnSignals_ = std::move(*signals);
    server_ = std::make_unique<distribution::MessageServer>(SubscriberServerSettings(config_));
    MakeLanes(std::move(plan));
    StartSubscriberServer();
    // A stop while the feed waits to connect again is a clean stop: the run
    // ends at once, with nothing taken.
    Status connected = main_->feed->ConnectAtStart(root_.get_token());
    if (!root_.stop_requested()) ExitIfError(connected, "");
    StartHealthAndMetrics(group_, config_, *telemetry_, *main_->db);
    StartActivity();
    shared_ = std::make_unique<LoaderShared>(LoaderShared{.config = config_,
                                                          .server = *server_,
                                                          .openedQueue = openedQueue_,
                                                          .telemetry = *telemetry_,
                                                          .activity = *activity_});
    StartMainLane();
    for (auto& lane : beside_) StartLaneBeside(*lane);
    stopGrace_ = std::jthread([this](std::stop_token done) { BoundTheStop(done, root_.get_token(), LaneDbs()); });
  }

  // Waits for the workers, closes the feeds, and gives the process's exit
  // status.
  int Wait() {
    Status result = group_.Wait();
    // The feeds' own threads (a gap fill's listing may wait on the
    // database) end within the stop's bound too.
    main_->feed->Close();
    for (auto& lane : beside_) lane->feed->Close();
    stopGrace_.request_stop();
    stopGrace_.join();
    if (result) result = main_->feed->Finish();
    updateCheck_->Stop();
    stopOnSignals_.reset();
    std::fflush(stdout);
    if (!result) {
      LogLine(LogLevel::kError, result.error().text());
      return ExitStatusOf(result.error().kind());
    }
    return kExitOk;
  }

 private:
  // The main feed's lane (whose connection the probe shares), the telemetry
  // that follows it, and the lanes beside it.
  void MakeLanes(FeedPlan plan) {
    ingest::Feed& feed = *plan.main;
    telemetry_ = std::make_unique<ingest::Telemetry>(
        kVersion, feed.MessageTypes(),
        ingest::TelemetryReadouts{
            .feedConnected = [&feed] { return feed.connected(); },
            .subscribersConnected = [this] { return static_cast<std::int64_t>(server_->SubscriberCount()); },
            .subscriberBacklog = [this] { return BacklogOf(openedQueue_); },
            .subscriptionChanges = [this]() -> std::uint64_t {
              auto queue = openedQueue_.load();
              return queue ? queue->SubscriptionChanges() : 0;
            },
            .databaseUnanswered = [this] { return main_->db->Unanswered(); },
            .fanOutBacklog = [this]() -> std::uint64_t {
              auto queue = openedQueue_.load();
              return queue ? queue->FanOutBacklog() : 0;
            },
        });
    main_ = MakeLane(std::move(plan.main), config_, *telemetry_, /*beside=*/false);
    for (auto& other : plan.beside) beside_.push_back(MakeLane(std::move(other), config_, *telemetry_, true));
    loadersRunning_ = 1 + beside_.size();
  }

  // The server, and with it the subscriber queue, stops once every loader
  // has returned: a stop lets a loader finish the message in hand, queueing
  // included. Whatever ends the group ends the loaders first.
  void StartSubscriberServer() {
    if (!config_.ServeSubscribers) return;
    group_.Go([this](std::stop_token) -> Status {
      Status served = server_->Start(loadersDone_.get_token(), config_.ServerPort, config_.ProductName,
                                     main_->feed->QueueTypes(), config_.ServerInterval, QueueOptions(config_),
                                     config_.ServerAddress);
      // The server's SIGHUP handler has gone, leaving the default: ours again.
      stopOnSignals_->HandleHangUpAgain();
      return served;
    });
  }

  void StartActivity() {
    activity_ = std::make_unique<ingest::Activity>(ingest::Activity::Settings{
        .summaryInterval = config_.Quiet ? config_.SummaryInterval : std::chrono::nanoseconds(0),
        .subscriberBacklog = [this] { return BacklogOf(openedQueue_); },
    });
    group_.Go([this](std::stop_token stop) -> Status {
      activity_->Run(stop);
      return Ok();
    });
  }

  void StartMainLane() {
    main_->intake = main_->feed->Receive(inFlight_);
    main_->intake.telemetry = telemetry_.get();
    StartReceiver(group_, *main_);
    group_.Go([this](std::stop_token stop) -> Status {
      Status loaded = RunLaneLoader(stop, *main_, *shared_, *main_);
      LoaderReturned();
      // A feed with an end has finished once its loader has: so has the run.
      root_.request_stop();
      return loaded;
    });
  }

  // A feed beside the main one that fails (logged), or ends, leaves the run
  // going.
  void StartLaneBeside(Lane& lane) {
    group_.Go([this, &lane](std::stop_token stop) -> Status {
      Status ran = lane.feed->ConnectAtStart(stop);
      if (ran) {
        lane.intake = lane.feed->Receive(inFlight_);
        lane.intake.telemetry = telemetry_.get();
        WorkerGroup road(stop);
        StartReceiver(road, lane);
        road.Go([&](std::stop_token laneStop) { return RunLaneLoader(laneStop, lane, *shared_, *main_); });
        ran = road.Wait();
      }
      LoaderReturned();
      if (!ran && !stop.stop_requested()) LogLine(LogLevel::kError, ran.error().text());
      return Ok();
    });
  }

  std::vector<loading::Db*> LaneDbs() const {
    std::vector<loading::Db*> dbs{main_->db.get()};
    for (const auto& lane : beside_) dbs.push_back(lane->db.get());
    return dbs;
  }

  void LoaderReturned() {
    if (--loadersRunning_ == 0) loadersDone_.request_stop();
  }

  const Config config_;
  // What the messages in flight hold is bounded by their bodies' bytes; the
  // budget outlives every message that has a share of it.
  ByteBudget inFlight_{ingest::kInFlightBodyBytes};
  std::stop_source root_;
  std::stop_source loadersDone_;
  std::atomic<std::size_t> loadersRunning_ = 0;
  OpenedQueue openedQueue_;
  std::unique_ptr<UpdateCheck> updateCheck_;
  std::unique_ptr<StopOnSignals> stopOnSignals_;
  std::unique_ptr<ingest::Telemetry> telemetry_;
  std::unique_ptr<Lane> main_;
  std::vector<std::unique_ptr<Lane>> beside_;
  std::unique_ptr<distribution::MessageServer> server_;
  std::unique_ptr<ingest::Activity> activity_;
  std::unique_ptr<LoaderShared> shared_;
  std::jthread stopGrace_;
  // Last: its destructor waits for the workers, which use all of the above.
  WorkerGroup group_{root_.get_token()};
};

int Main(int argc, char** argv) {
  TuneProcess();
  std::variant<Config, int> read = ReadCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;
  Run run(std::move(std::get<Config>(read)));
  run.Start();
  return run.Wait();
}

}  // namespace
}  // namespace voltarine::app

int main(int argc, char** argv) { return voltarine::app::Main(argc, argv); }
