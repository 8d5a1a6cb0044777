#include "ingest/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/scheduling.h"
#include "core/sleep.h"
#include "transform/elexon_time.h"

namespace voltarine::ingest {
namespace {

// The loader's output lines, flushed together; see pipeline.h. They go
// through the stream's own buffer, so that anything else written to the
// stream keeps its place among them. A failed write (a reader that went
// away) is logged the first time only; the loader goes on.
class LineBuffer {
 public:
  explicit LineBuffer(std::FILE* out) : out_(out) {}
  ~LineBuffer() { Flush(); }

  void Add(std::string_view line) {
    if (!out_) return;
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) WriteFailed();
    pending_ = true;
  }

  // Flushes when the loader is about to wait (idle) or when the interval has
  // passed since the last flush.
  void FlushIfDue(bool idle) {
    if (!pending_) return;
    auto now = std::chrono::steady_clock::now();
    if (idle || now - lastFlush_ >= kOutputFlushInterval) Flush(now);
  }

  void Flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (out_ && std::fflush(out_) != 0) WriteFailed();
    pending_ = false;
    lastFlush_ = now;
  }

 private:
  void WriteFailed() {
    const int error = errno;
    std::clearerr(out_);  // the next write is tried afresh
    if (failed_) return;
    failed_ = true;
    Logf(LogLevel::kWarning, "error writing to standard output: {} (logged once; ingestion goes on)", std::strerror(error));
  }

  std::FILE* out_;
  bool pending_ = false;
  bool failed_ = false;
  std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

}  // namespace

namespace {

bool IsLostConnection(const Error& error) {
  return error.kind() == ErrorKind::kLostConnection || error.kind() == ErrorKind::kReadTimeout;
}

}  // namespace

std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds first, std::chrono::nanoseconds max, int failures) {
  auto delay = first;
  for (int i = 1; i < failures && delay < max; ++i) delay *= 2;
  return std::max(first, std::min(delay, max));
}

std::optional<ByteBudget::Share> TakeInFlight(ByteBudget* budget, std::size_t bodyBytes, std::stop_token stop) {
  if (budget == nullptr) return ByteBudget::Share();
  return budget->Take(bodyBytes, stop);
}

std::chrono::nanoseconds ReconnectDelay(const Intake& intake, int failedPasses) {
  return BackoffDelay(intake.reconnectDelay, intake.maxReconnectDelay, failedPasses);
}

Status RunReceiver(std::stop_token stop, Intake& intake, ParsedChannel& out) {
  // However the receiver ends, the loader must see the end of the channel.
  struct CloseOnExit {
    ParsedChannel& ch;
    ~CloseOnExit() { ch.Close(); }
  } closeOnExit{out};

  int failedPasses = 0;
  std::optional<Error> pendingReconnection;
  std::optional<Error> lastLoss;
  while (failedPasses < kMaxFailedPasses) {
    bool lostConnection = false;
    bool sawMessage = false;
    while (true) {
      Arrival arrival = intake.next(stop);
      if (stop.stop_requested() || arrival.finished) return Ok();
      if (arrival.failure) {
        if (!IsLostConnection(*arrival.failure)) return Fail(*arrival.failure);
        Logf(LogLevel::kWarning, "lost the connection to {}: {}", intake.name, arrival.failure->text());
        lastLoss = *arrival.failure;
        lostConnection = true;
        break;
      }
      if (!arrival.message) {
        // No connection at all (a reconnection failed): try again.
        lostConnection = !sawMessage && pendingReconnection.has_value();
        break;
      }
      std::shared_ptr<ParsedMessage> prepared = std::move(arrival.message);
      if (intake.telemetry) intake.telemetry->Received(prepared->MessageType);
      if (!out.Send(std::move(prepared), stop)) return Ok();  // stopped while the loader was behind
      sawMessage = true;
      failedPasses = 0;
    }
    if (!sawMessage) ++failedPasses;
    if (lostConnection && failedPasses < kMaxFailedPasses) {
      if (!SleepUnlessStopped(stop, ReconnectDelay(intake, failedPasses))) return Ok();
      Status reconnected = intake.reconnect();
      if (reconnected) {
        pendingReconnection.reset();
        if (intake.telemetry) intake.telemetry->FeedReconnected();
      } else {
        pendingReconnection = reconnected.error();
        LogLine(LogLevel::kWarning, reconnected.error().text());
      }
    }
  }
  if (pendingReconnection) return Fail(*pendingReconnection);
  if (lastLoss) return Fail(lastLoss->Wrap("gave up after failed reconnections"));
  return Fail("gave up after failed reconnections");
}

namespace {

// One of the loader's database transactions, timed and its result noted
// when the sinks have a telemetry.
template <typename Transaction>
Status Transact(LoaderSinks& sinks, Transaction run) {
  if (!sinks.telemetry) return run();
  const auto start = std::chrono::steady_clock::now();
  Status result = run();
  sinks.telemetry->DatabaseTransaction(std::chrono::steady_clock::now() - start, result);
  return result;
}

// The quarantine record of a message: its headers as received (never a
// credential) and its body.
loading::RejectedMessage QuarantineRecord(const ParsedMessage& message, const Error& why) {
  loading::RejectedMessage out{.messageId = message.MessageID,
                               .flow = message.MessageType,
                               .headers = {},
                               .body = {},
                               .bodyLength = 0,
                               .reason = why.text(),
                               .contentDigest = message.ContentDigest};
  if (message.Delivered) message.Delivered->Describe(out);
  return out;
}

// ledgerKey, when given, is the key its ledger entry takes in place of its id.
Result<LoadOutcome> Quarantine(const ParsedMessage& message, const Error& why, LoaderSinks& sinks,
                               std::string ledgerKey = {}) {
  loading::RejectedMessage record = QuarantineRecord(message, why);
  record.ledgerKey = std::move(ledgerKey);
  Status kept = Transact(sinks, [&] { return sinks.quarantine(record); });
  const bool again = !kept && kept.error().kind() == ErrorKind::kDuplicate;
  if (!kept && !again) return Fail(kept.error().Wrap("error quarantining message"));
  Logf(LogLevel::kWarning, "{} (message {} {})", why.text(), message.MessageID, again ? "already quarantined" : "quarantined");
  return again ? LoadOutcome::kAlreadyQuarantined : LoadOutcome::kQuarantined;
}

// The loader's messages taken at once: the next one, waited for, and those
// already waiting behind it, up to kLoaderBatch. Their rows go to the
// database in one round trip when the sinks can store several at once.
constexpr std::size_t kLoaderBatch = 16;

using Batch = std::vector<std::shared_ptr<ParsedMessage>>;

void TakeWaiting(ParsedChannel& in, Batch& batch) {
  std::optional<std::shared_ptr<ParsedMessage>> next;
  while (batch.size() < kLoaderBatch && in.TryReceive(next) == ReceiveState::kValue) batch.push_back(std::move(*next));
}

// The result of storing each message of the batch that has rows to store (in
// order; none for a rejected one): by saveMany when there are several, else
// by save. Every save is timed and noted; a transaction sent with others
// counts its share of their time.
std::vector<std::optional<Status>> SaveBatch(const Batch& batch, LoaderSinks& sinks) {
  std::vector<std::optional<Status>> saved(batch.size());
  std::vector<ParsedMessage*> toStore;
  for (const auto& message : batch) {
    if (!message->Rejection) toStore.push_back(message.get());
  }
  if (toStore.size() < 2) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ParsedMessage& message = *batch[i];
      if (!message.Rejection) saved[i] = Transact(sinks, [&] { return sinks.save(message.Rows, message.MessageID); });
    }
    return saved;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<Status> results = sinks.saveMany(toStore);
  const auto share = (std::chrono::steady_clock::now() - start) / static_cast<int>(toStore.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i]->Rejection) continue;
    if (sinks.telemetry) sinks.telemetry->DatabaseTransaction(share, results[next]);
    saved[i] = std::move(results[next++]);
  }
  return saved;
}

// The digest of a message's body as received.
std::string BodyDigest(const ParsedMessage& message) {
  return loading::ContentKey(message.MessageType, message.Delivered->Body());
}

// The digest of a message's content goes with its rows to the ledger: its
// feed's, else its body's.
void DigestContent(ParsedMessage& message) {
  if (!message.Delivered) return;
  if (message.ContentDigest.empty()) message.ContentDigest = BodyDigest(message);
  std::visit([&](auto& rows) { rows.contentDigest = message.ContentDigest; }, message.Rows);
}

// A message without an id is known by its content: the ledger and the
// queue's once-per-id marker then catch its redeliveries as they catch any
// other's. Its subscriber payload keeps the id it was made with (none).
// An id that is not UTF-8 text without NUL is known by its digest, so that
// the database keeps two such ids apart (loading::LedgerId).
void KnowByKey(ParsedMessage& message) {
  DigestContent(message);
  std::string key;
  if (!message.MessageID.empty()) {
    key = loading::LedgerId(message.MessageID);
    if (key == message.MessageID) return;
  } else if (message.Delivered) {
    key = BodyDigest(message);  // as received: the key earlier releases gave it
  } else {
    return;
  }
  message.MessageID = std::move(key);
  if (auto* dataset = std::get_if<loading::DatasetMessage>(&message.Rows)) dataset->messageId = message.MessageID;
}

// Why a message the ledger already holds is no redelivery: its id was
// stored with other content. None when the contents agree (the entry of an
// earlier release may hold the digest of the body as received), or either
// digest is unknown (an entry of a release before the digests).
Result<std::optional<Error>> OtherContent(const ParsedMessage& message, LoaderSinks& sinks) {
  if (!sinks.storedDigest || message.ContentDigest.empty()) return std::optional<Error>();
  Result<std::string> stored = sinks.storedDigest(message.MessageID);
  if (!stored) return Fail(stored.error());
  if (stored->empty() || *stored == message.ContentDigest) return std::optional<Error>();
  if (message.Delivered && *stored == BodyDigest(message)) return std::optional<Error>();
  return std::optional<Error>(Error(fmt::format("message id already stored with other content (stored {}, received {})",
                                                *stored, message.ContentDigest),
                                    ErrorKind::kMessageContent));
}

// A message under an id the ledger holds for other content is kept in the
// quarantine under a ledger key of its own, so that its redelivery is
// "already quarantined".
std::string OtherContentKey(const ParsedMessage& message) {
  return fmt::format("{} {}", message.MessageID, message.ContentDigest);
}

// Why a message of a flow outside the catalogue, or of no type, has no table.
std::optional<Error> UnknownFlow(const ParsedMessage& message) {
  const auto* flow = std::get_if<loading::DecodedMessage>(&message.Rows);
  if (flow == nullptr || flow->record != nullptr) return std::nullopt;
  return Error(message.MessageType.empty() ? std::string("no type")
                                           : fmt::format("unknown flow \"{}\"", message.MessageType));
}

// A message no table takes is kept as received, with its ledger entry, in
// the quarantine table (it still goes to subscribers): Ok, or kDuplicate
// when an earlier delivery was kept.
Status KeepUnknownFlow(const ParsedMessage& message, const Error& why, LoaderSinks& sinks) {
  Status kept = Transact(sinks, [&] { return sinks.quarantine(QuarantineRecord(message, why)); });
  if (kept) Logf(LogLevel::kWarning, "{}: kept as received in voltarine_rejected (message {})", why.text(), message.MessageID);
  return kept;
}

// What became of a message in the database, once its rows were stored
// (saved) or it was found rejected: quarantined, or to be queued for
// subscribers (stored, already stored, kept as received).
Result<LoadOutcome> Load(ParsedMessage& message, const std::optional<Status>& saved, LoaderSinks& sinks) {
  if (message.Rejection) return Quarantine(message, *message.Rejection, sinks);
  Status stored = *saved;
  std::optional<Error> unknown = stored ? UnknownFlow(message) : std::nullopt;
  if (unknown) stored = KeepUnknownFlow(message, *unknown, sinks);
  if (!stored) {
    const Error error = stored.error().Wrap("error loading data to DB");
    if (error.kind() == ErrorKind::kMessageContent && !unknown) return Quarantine(message, error, sinks);
    if (error.kind() != ErrorKind::kDuplicate) return Fail(error);
    Result<std::optional<Error>> other = OtherContent(message, sinks);
    if (!other) return Fail(other.error().Wrap("error loading data to DB"));
    if (*other) return Quarantine(message, **other, sinks, OtherContentKey(message));
  }
  if (!stored) return LoadOutcome::kAlreadyStored;
  return unknown ? LoadOutcome::kKeptUnknownFlow : LoadOutcome::kStored;
}

// Whether a message of this outcome goes to the subscriber queue: stored,
// or stored before (a redelivery is queued unless that was done too).
bool Queued(LoadOutcome outcome) {
  return outcome == LoadOutcome::kStored || outcome == LoadOutcome::kAlreadyStored ||
         outcome == LoadOutcome::kKeptUnknownFlow;
}

// A message the loader is done with in the database, and what became of it.
struct Loaded {
  std::shared_ptr<ParsedMessage> message;
  LoadOutcome outcome;
};

// The loader's second half: the messages of each round trip, in order,
// queued for subscribers, settled, told and their lines written. With
// sinks.settleBeside it runs on a thread of its own while the loader stores
// the next round trip's messages; else in the loader's own calls. See
// pipeline.h.
class Settler {
 public:
  // wake: requested once the settler has failed, to end the loader's wait.
  Settler(LoaderSinks& sinks, std::stop_source wake) : sinks_(sinks), wake_(std::move(wake)), lines_(sinks.out) {
    if (sinks.settleBeside) thread_ = std::thread([this] { Run(); });
  }
  // Settles what it was given (unless it failed); the lines are written out.
  ~Settler() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  // Hands over the messages of one round trip: beside the loader, once
  // those of the round trip before are settled (the loader is at most one
  // round trip ahead). The settler's failure, once it has failed (the
  // messages are not taken).
  Status Hand(std::vector<Loaded> done) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      if (!failure_) failure_ = SettleAll(done);
    } else {
      changed_.wait(lock, [&] { return (waiting_.empty() && !busy_) || failure_.has_value(); });
      if (!failure_) waiting_ = std::move(done);
    }
    if (failure_) return Fail(*failure_);
    lock.unlock();
    changed_.notify_all();
    return Ok();
  }

  // The settler's failure, if any (the loader then ends with it).
  std::optional<Error> Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

  // Told by the loader when it waits for the channel with nothing in hand
  // and when it has taken a message: the lines are written out once the
  // settler is done while the loader waits.
  void LoaderWaits(bool waits) {
    std::lock_guard lock(mu_);
    loaderWaits_ = waits;
    if (waits && !busy_ && waiting_.empty()) lines_.FlushIfDue(true);
  }

 private:
  void Run() {
    (void)RunAsBatchThread();  // woken by the loader, it does not pre-empt it
    pthread_setname_np(pthread_self(), "settler");
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) break;
      std::vector<Loaded> done = std::move(waiting_);
      waiting_.clear();
      busy_ = true;
      lock.unlock();
      std::optional<Error> failed = SettleAll(done);
      done.clear();  // the messages end here, their budget given back
      lock.lock();
      busy_ = false;
      failure_ = std::move(failed);
      if (waiting_.empty() && loaderWaits_) lines_.FlushIfDue(true);
      changed_.notify_all();
      if (failure_) {
        wake_.request_stop();
        break;
      }
    }
    lines_.Flush();
  }

  // Each message in order; a queue failure leaves it and those after it
  // unsettled, and is returned.
  std::optional<Error> SettleAll(const std::vector<Loaded>& done) {
    for (const Loaded& d : done) {
      const ParsedMessage& message = *d.message;
      if (Queued(d.outcome)) {
        Status queued = sinks_.enqueue(message.MessageType, message.Payload, message.MessageID);
        if (!queued) return queued.error().Wrap("error adding data to queue");
      }
      if (message.Delivered) message.Delivered->Settle();
      if (sinks_.telemetry) sinks_.telemetry->Loaded(message.MessageType, d.outcome);
      if (sinks_.loaded) sinks_.loaded(d.outcome);
      if (d.outcome == LoadOutcome::kQuarantined || d.outcome == LoadOutcome::kAlreadyQuarantined) continue;
      lines_.Add(fmt::format("Message {} of creation time: {} {}\n", message.MessageType,
                             transform::FormatLocalTime(message.CreationTime),
                             d.outcome == LoadOutcome::kAlreadyStored ? "already stored" : "Saved"));
      lines_.FlushIfDue(false);
    }
    return std::nullopt;
  }

  LoaderSinks& sinks_;
  std::stop_source wake_;
  std::mutex mu_;
  std::condition_variable changed_;
  LineBuffer lines_;             // by the settler's thread while busy_, else under mu_
  std::vector<Loaded> waiting_;  // handed over, not yet taken (beside the loader)
  bool busy_ = false;            // settling a round trip (beside the loader)
  bool closing_ = false;
  bool loaderWaits_ = false;
  std::optional<Error> failure_;
  std::thread thread_;  // beside the loader; last, so that it starts once the rest is made
};

}  // namespace

Status RunLoader(std::stop_token stop, ParsedChannel& in, LoaderSinks& sinks) {
  // The loader's wait for the channel ends at stop, or once the settler
  // has failed (the loader then ends with its failure).
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  Settler settler(sinks, wake);  // settles what it was given however the loader ends
  while (true) {
    if (std::optional<Error> failed = settler.Failure()) return Fail(*failed);
    const bool waits = in.size() == 0;
    if (waits) settler.LoaderWaits(true);
    std::optional<std::shared_ptr<ParsedMessage>> next = in.Receive(wake.get_token());
    if (waits) settler.LoaderWaits(false);
    if (std::optional<Error> failed = settler.Failure()) return Fail(*failed);
    if (!next) return Ok();  // channel closed and empty, or stopped
    if (sinks.yield) sinks.yield(stop);
    Batch batch{std::move(*next)};
    if (sinks.saveMany) TakeWaiting(in, batch);
    for (const auto& message : batch) KnowByKey(*message);
    const std::vector<std::optional<Status>> saved = SaveBatch(batch, sinks);
    std::vector<Loaded> done;
    done.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ParsedMessage& message = *batch[i];
      // A message that fails here is left unacknowledged, and so are those
      // after it: the broker keeps them and delivers them again at the next
      // connection with the same client id. Those before it are settled.
      Result<LoadOutcome> outcome = Load(message, saved[i], sinks);
      if (!outcome) {
        (void)settler.Hand(std::move(done));  // its own failure, if any, comes second
        // A database call a stop cancelled (or that failed once the stop
        // was asked for) leaves its message unsettled, as a crash would: a
        // stop.
        if (stop.stop_requested() && outcome.error().kind() == ErrorKind::kDatabaseUnavailable) return Ok();
        return Fail(outcome.error());
      }
      done.push_back({batch[i], *outcome});
    }
    if (Status handed = settler.Hand(std::move(done)); !handed) return handed;
  }
}

std::function<void(std::stop_token)> YieldTo(const ParsedChannel& first) {
  return [&first](std::stop_token stop) {
    constexpr auto kLook = std::chrono::milliseconds(5);
    while (first.size() > 0 && SleepUnlessStopped(stop, kLook)) {
    }
  };
}

}  // namespace voltarine::ingest
