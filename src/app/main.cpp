// Voltarine's entry point.
//
// Start-up runs here, in order: the command line (whose `run` or `iris` action
// checks for a newer release, asks for the database password and stores the
// configuration), the periodic update check on a thread of its own, the
// database and its tables (the 59 flow tables for `run`; the iris schema for
// `iris`, whose dataset tables come with their first message), the message
// server (worker 1), the BMRS connection or the IRIS queue connection, then
// the receiver (worker 2) and the loader (worker 3), joined by a bounded
// channel of ten parsed messages. A command line that cannot be run ends the
// process with its usage error and status 2; with --check the preflight runs
// instead of all of this (preflight.h). A failure during start-up ends the
// process at once with a fatal log line and the status of its kind
// (core/exit_status.h: 78 for configuration and credentials, else 1). The
// process is never dumpable (no core file holds its secrets) and a closed
// standard output does not end it (SIGPIPE is ignored). From then on SIGTERM
// or SIGINT stops the workers cleanly and SIGHUP never ends the process
// (stop_signals.h); a database call that keeps the stop waiting past a few
// seconds is cancelled, its message left unsettled, and whatever still holds
// the stop past ten seconds is abandoned (the process ends with status 0).
// Once the three workers
// have returned (the first error cancels the others) the BMRS connection is
// closed with DISCONNECT (every acknowledgement sent has then reached the
// broker), the update check stopped, standard output flushed, and the process
// ends with status 0, or after logging the error with the status of its kind. Beside them run the
// database probe (telemetry.h), the health and metrics server when asked
// for, and the log's progress and --quiet summaries (activity.h).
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

#include <pthread.h>
#include <sys/prctl.h>

#include "app/activity.h"
#include "app/bmrs_source.h"
#include "app/build_settings.h"
#include "app/cli.h"
#include "app/iris_source.h"
#include "app/pipeline.h"
#include "app/preflight.h"
#include "app/stop_signals.h"
#include "app/telemetry.h"
#include "bmrs/bmrs_connection.h"
#include "core/exit_status.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/scheduling.h"
#include "core/sleep.h"
#include "core/worker_group.h"
#include "distribution/message_server.h"
#include "distribution/metrics_http.h"
#include "loading/catalogue.h"
#include "loading/dataset_tables.h"
#include "loading/db.h"
#include "loading/ledger.h"
#include "loading/save.h"
#include "loading/schema.h"
#include "transform/unmarshal.h"
#include "updates/update_check.h"

namespace voltarine::app {
namespace {

constexpr const char* kVersion = "0.0.1-beta.4";
constexpr const char* kProductName = "Voltarine";
constexpr auto kUpdateCheckInterval = std::chrono::seconds(43200);
// How long the database may go without a transaction before the health
// check's probe asks it.
constexpr auto kDatabaseProbeInterval = std::chrono::seconds(5);
// IRIS reconnections back off: 3 s, doubled with each failure in a row, up to
// a minute (a queue that another connection still holds after a crash may
// stay held for a while).
constexpr std::chrono::nanoseconds kIrisReconnectDelay = std::chrono::seconds(3);
constexpr std::chrono::nanoseconds kIrisMaxReconnectDelay = std::chrono::seconds(60);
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
void StartHealthAndMetrics(WorkerGroup& group, const Config& config, Telemetry& telemetry, loading::Db& db) {
  group.Go([&](std::stop_token stop) -> Status {
    telemetry.RunDatabaseProbe(stop, db, kDatabaseProbeInterval);
    return Ok();
  });
  if (config.MetricsPort == 0) return;
  group.Go([&](std::stop_token stop) -> Status {
    distribution::MetricsEndpoints endpoints{
        .health =
            [&] {
              Health health = telemetry.health();
              return distribution::HealthReport{.healthy = health.healthy, .reason = std::move(health.reason)};
            },
        .metrics = [&] { return telemetry.RenderMetrics(); },
    };
    return distribution::ServeMetricsHttp(stop, config.ServerAddress, config.MetricsPort, std::move(endpoints));
  });
}

// Stores a message's rows in its table: a BMRS flow's, or an IRIS dataset's
// (whose values that do not fit their column are logged).
Status SaveRows(loading::Db& db, loading::DatasetTables* datasets, Telemetry* telemetry, StoredRows& rows,
                std::string_view messageId) {
  if (auto* flow = std::get_if<loading::DecodedMessage>(&rows))
    return loading::SaveDecodedMessage(db, *flow, messageId);
  auto& dataset = std::get<loading::DatasetMessage>(rows);
  Result<loading::StoreReport> stored = datasets->Store(dataset);
  if (!stored) return Fail(stored.error());
  if (stored->valuesNotFitting > 0) {
    if (telemetry) telemetry->ValuesNotFitting(dataset.dataset, stored->valuesNotFitting);
    Logf(
        LogLevel::kWarning, "{} values of message {} ({}) did not fit their column: left null "
        "there, kept in the record",
        stored->valuesNotFitting, dataset.messageId, dataset.dataset);
  }
  return Ok();
}

// Stores the rows of several BMRS messages in one round trip.
std::vector<Status> SaveFlowRows(loading::Db& db, std::span<ParsedMessage* const> messages) {
  std::vector<loading::PendingSave> flows;
  flows.reserve(messages.size());
  for (ParsedMessage* message : messages) {
    flows.push_back({.message = &std::get<loading::DecodedMessage>(message->Rows), .messageId = message->MessageID});
  }
  return loading::SaveDecodedMessages(db, flows);
}

// The loader's sinks: the subscriber queue and the database. Whatever a
// quarantined message carries, no secret of the run is stored with it.
LoaderSinks MakeSinks(const Config& config, loading::Db& db, loading::DatasetTables* datasets,
                      std::shared_ptr<distribution::Queue> queue, Telemetry* telemetry) {
  LoaderSinks sinks;
  sinks.telemetry = telemetry;
  sinks.enqueue = [queue](std::string_view type, std::string_view payload, std::string_view messageId) {
    return queue->Enqueue(type, payload, messageId);
  };
  sinks.save = [&db, datasets, telemetry](StoredRows& rows, std::string_view messageId) {
    return SaveRows(db, datasets, telemetry, rows, messageId);
  };
  // An IRIS dataset's table may change on the way: its messages are stored
  // one at a time.
  if (!datasets) {
    sinks.saveMany = [&db](std::span<ParsedMessage* const> messages) { return SaveFlowRows(db, messages); };
  }
  sinks.quarantine = [&db, key = config.BmrsUsername, passcode = config.BmrsPassword,
                      secret = config.IrisSecret](const loading::RejectedMessage& message) {
    loading::RejectedMessage kept = message;
    for (auto& [name, value] : kept.headers) value = Redact(value, {key, passcode, secret});
    kept.reason = Redact(kept.reason, {key, passcode, secret});
    kept.body = Redact(kept.body, {key, passcode, secret});  // a broker may echo the key in a body
    return loading::QuarantineMessage(db, kept);
  };
  sinks.storedDigest = [&db](std::string_view messageId) { return loading::StoredDigest(db, messageId); };
  return sinks;
}

// The receiver's source over the BMRS subscription.
ReceiverSource BmrsSource(bmrs::BmrsConnection& bmrs, const Config& config, Telemetry* telemetry,
                          ByteBudget& budget) {
  return ReceiverSource{
      .name = "BMRS",
      .next = BmrsArrivals(BmrsFeed{
          .next = [&bmrs](std::stop_token stop) -> std::shared_ptr<const bmrs::Message> {
            auto subscription = bmrs.subscription();
            return subscription ? subscription->Next(stop) : nullptr;
          },
          .parse = [](std::shared_ptr<const bmrs::Message> m) { return transform::UnmarshalElexonData(std::move(m)); },
          .budget = &budget,
      }),
      .reconnect = [&bmrs, &config, telemetry]() -> Status {
        Status reconnected = bmrs.ConnectToBmrs(config);
        if (reconnected) LogLine(LogLevel::kNotice, "connected to BMRS again");
        if (reconnected && telemetry) telemetry->FeedReconnected();
        return reconnected;
      },
      .telemetry = telemetry,
  };
}

// The receiver's source over the IRIS queue.
ReceiverSource IrisSource(IrisFeed& feed, Telemetry* telemetry) {
  return ReceiverSource{
      .name = "IRIS",
      .next = [&feed](std::stop_token stop) { return feed.Next(stop); },
      .reconnect = [&feed, telemetry]() -> Status {
        Status reconnected = feed.Connect();
        if (reconnected && telemetry) telemetry->FeedReconnected();
        return reconnected;
      },
      .reconnectDelay = kIrisReconnectDelay,
      .maxReconnectDelay = kIrisMaxReconnectDelay,
      .telemetry = telemetry,
  };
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

int Main(int argc, char** argv) {
  TuneProcess();
  // What the messages in flight hold is bounded by their bodies' bytes; the
  // budget outlives every message that has a share of it.
  ByteBudget inFlight(kInFlightBodyBytes);
  ParsedChannel parsedDataChannel(kParsedChannelCapacity);
  std::latch cliWaitGroup(1);
  std::stop_source root;
  WorkerGroup errGroup(root.get_token());

  Result<Cli> cli =
      GenerateCliApp(kVersion, std::string(GetBuildSettings().AppServiceBaseUrl), kProductName, cliWaitGroup);
  ExitIfError(cli, "Error creating CLI: ");
  Result<bool> ran = RunCliApp(*cli, argc, argv);
  if (!ran && ran.error().kind() == ErrorKind::kUsage) {
    PrintUsageError(ran.error());
    return kExitUsage;
  }
  ExitIfError(ran, "Error running CLI App: ");
  if (!*ran) return 0;  // help or no command: nothing to run
  cliWaitGroup.wait();
  Config config = *cli->Config;
  config.MaxMessageBodyBytes = GetBuildSettings().MaxMessageBodyBytes;
  if (config.Check) return RunPreflight(std::move(config));

  Result<Task> latestUpdateCheckTask = updates::MakeNewVersionCheckTask(config.AppServiceBaseUrl, config.Version,
                                                                        config.ProductName, kUpdateCheckInterval);
  ExitIfError(latestUpdateCheckTask, "Error creating the update check: ");
  // A fatal exit below leaves this thread running: exit() ends the process
  // without unwinding, so the thread is never destroyed while joinable.
  std::thread updateThread([&] { latestUpdateCheckTask->Start(); });

  Result<std::unique_ptr<StopOnSignals>> stopOnSignals = StopOnSignals::Install(root);
  ExitIfError(stopOnSignals, "Error setting up the signal handlers: ");

  Result<std::shared_ptr<loading::Db>> db = loading::ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  const bool fromIris = config.Source == Feed::kIris;
  // The iris command's tables are made as their datasets arrive.
  std::unique_ptr<loading::DatasetTables> datasetTables;
  if (fromIris) {
    datasetTables = std::make_unique<loading::DatasetTables>(*db);
    ExitIfError(datasetTables->EnsureSchema(), "Error creating the Database tables: ");
  } else {
    ExitIfError(loading::CreateAllRawTables(**db), "Error creating the Database tables: ");
  }

  distribution::ServerSettings serverSettings;
  serverSettings.maxSubscribers = config.MaxSubscribers;
  serverSettings.maxSubscriptions = config.MaxSubscriptions;
  serverSettings.tokensFile = config.SubscriberTokensFile;
  serverSettings.allowedOrigins = config.AllowedOrigins;
  distribution::MessageServer msgServer(serverSettings);
  // The server, and with it the subscriber queue, stops once the loader has
  // returned: a stop lets the loader finish the message in hand, queueing
  // included. Whatever ends the group ends the loader first.
  std::stop_source loaderDone;
  errGroup.Go([&](std::stop_token) -> Status {
    std::vector<distribution::QueueOption> options{
        distribution::CleanupIntervalQueueOption(std::chrono::seconds(config.MessageTTL)),
        distribution::TTLInSecondsQueueOption(config.MessageTTL)};
    if (!config.DataDir.empty()) options.push_back(distribution::FolderQueueOption(config.DataDir));
    // The IRIS datasets are not known in advance: the queue serves every type.
    Status served = msgServer.Start(loaderDone.get_token(), config.ServerPort, config.ProductName,
                                    fromIris ? std::vector<std::string>{} : loading::FlowNames(),
                                    config.ServerInterval, std::move(options), config.ServerAddress);
    // The server's SIGHUP handler has gone, leaving the default: ours again.
    (*stopOnSignals)->HandleHangUpAgain();
    return served;
  });

  bmrs::BmrsConnection bmrs;
  IrisFeed iris(IrisSettings(config));
  if (fromIris) {
    Status connected =
        iris.ConnectAtStart(root.get_token(), kMaxFailedPasses, kIrisReconnectDelay, kIrisMaxReconnectDelay);
    // A stop while it waits to connect again is a clean stop: the run below
    // ends at once, with nothing taken.
    if (!root.stop_requested()) ExitIfError(connected, "Error connecting to IRIS: ");
  } else {
    ExitIfError(bmrs.ConnectToBmrs(config), "Error subscribing to BMRS: ");
  }

  // The counts and the database probe always; the health and metrics
  // server only when asked for. The subscriber queue is read once the
  // message server has opened it.
  std::atomic<std::shared_ptr<distribution::Queue>> openedQueue;
  std::unique_ptr<Telemetry> telemetry;
  {
    telemetry = std::make_unique<Telemetry>(kVersion, fromIris ? KnownIrisDatasets() : loading::FlowNames(),
                                            TelemetryReadouts{
                                                .feedConnected =
                                                    [&] {
                                                      if (fromIris) return iris.connected();
                                                      auto stomp = bmrs.stompConnection();
                                                      return stomp && stomp->connected();
                                                    },
                                                .subscribersConnected = [&]() -> std::int64_t {
                                                  auto queue = openedQueue.load();
                                                  return queue ? queue->ConnectedSubscribers() : 0;
                                                },
                                                .subscriberBacklog = [&]() -> std::uint64_t {
                                                  auto queue = openedQueue.load();
                                                  return queue ? queue->PendingTotal().value_or(0) : 0;
                                                },
                                                .databaseUnanswered = [&] { return (*db)->Unanswered(); },
                                            },
                                            fromIris);
    iris.Observe(IrisObserver{
        .bodyForm = [t = telemetry.get()](std::string_view form) { t->IrisBody(form); },
        .deadLetter = [t = telemetry.get()] { t->IrisDeadLetterReceived(); },
    });
    StartHealthAndMetrics(errGroup, config, *telemetry, **db);
  }
  Activity activity(Activity::Settings{
      .summaryInterval = config.Quiet ? config.SummaryInterval : std::chrono::nanoseconds(0),
      .subscriberBacklog = [&]() -> std::uint64_t {
        auto queue = openedQueue.load();
        return queue ? queue->PendingTotal().value_or(0) : 0;
      },
  });
  errGroup.Go([&](std::stop_token stop) -> Status {
    activity.Run(stop);
    return Ok();
  });

  iris.LimitInFlight(&inFlight);
  ReceiverSource source =
      fromIris ? IrisSource(iris, telemetry.get()) : BmrsSource(bmrs, config, telemetry.get(), inFlight);
  errGroup.Go([&](std::stop_token stop) {
    // The loader wakes the receiver for every message it takes; the receiver,
    // ten messages ahead, can wait for a free CPU instead of interrupting it.
    (void)RunAsBatchThread();                        // without it the receiver only runs as before
    pthread_setname_np(pthread_self(), "receiver");  // shows in top -H and /proc
    return RunReceiver(stop, source, parsedDataChannel);
  });

  errGroup.Go([&](std::stop_token stop) -> Status {
    struct SignalDone {
      std::stop_source& done;
      ~SignalDone() { done.request_stop(); }
    } signalDone{loaderDone};
    // The queue is opened by the message server; wait for it before the first
    // message.
    std::shared_ptr<distribution::Queue> queue = msgServer.WaitForQueue(stop);
    if (!queue)
      return Ok();  // the server failed or the group stopped: its error is
                    // reported
    pthread_setname_np(pthread_self(), "loader");
    openedQueue.store(queue);
    LoaderSinks sinks = MakeSinks(config, **db, datasetTables.get(), std::move(queue), telemetry.get());
    if (config.Quiet) sinks.out = nullptr;
    sinks.loaded = [&activity](LoadOutcome outcome) { activity.Loaded(outcome); };
    return RunLoader(stop, parsedDataChannel, sinks);
  });

  std::jthread stopGrace([&](std::stop_token done) { BoundTheStop(done, root.get_token(), **db); });
  Status result = errGroup.Wait();
  stopGrace.request_stop();
  stopGrace.join();
  bmrs.Close();
  iris.Close();
  latestUpdateCheckTask->Stop();
  updateThread.join();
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
