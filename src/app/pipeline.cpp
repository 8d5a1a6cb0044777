#include "app/pipeline.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "transform/elexon_time.h"
#include "transform/rows_json.h"

namespace voltarine::app {
namespace {

// Sleeps for the delay; false when stop fired first.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds delay) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The loader's output lines, flushed together; see pipeline.h. They go
// through the stream's own buffer, so that anything else written to the
// stream keeps its place among them.
class LineBuffer {
 public:
  explicit LineBuffer(std::FILE* out) : out_(out) {}
  ~LineBuffer() { Flush(); }

  void Add(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out_);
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
    std::fflush(out_);
    pending_ = false;
    lastFlush_ = now;
  }

 private:
  std::FILE* out_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

// The messages the receiver handed over most recently. Holding a reference
// to each until the loader is surely done with it (more messages than the
// channel and the loader can hold) makes the receiver, not the loader, free
// a message's memory: its rows are many small allocations, and freeing them
// is work off the loader's path. Whichever thread drops the last reference
// frees the message, so this only moves the work, never the lifetime.
class RecentMessages {
 public:
  void Keep(std::shared_ptr<ParsedMessage> message) {
    if (kept_.size() == kKept) kept_.pop_front();  // long taken by the loader
    kept_.push_back(std::move(message));
  }

 private:
  static constexpr std::size_t kKept = kParsedChannelCapacity + 4;
  std::deque<std::shared_ptr<ParsedMessage>> kept_;
};

}  // namespace

ParsedMessage PrepareParsed(transform::BmrsMessage message) {
  Result<std::string> payload = transform::EncodeRowsJson(message.Body);
  message.Body.clear();  // the parsed rows are of no further use
  Result<loading::DecodedMessage> rows =
      payload ? loading::DecodeMessage(message.MessageType, *payload) : Fail(payload.error());
  return ParsedMessage{
      .RawMessage = std::move(message.RawMessage),
      .MessageID = std::move(message.MessageID),
      .MessageType = std::move(message.MessageType),
      .CreationTime = message.CreationTime,
      .Payload = std::move(payload),
      .Rows = std::move(rows),
  };
}

bool IsLostConnection(const Error& error) {
  std::string text = Lower(error.text());
  return text.find("connection closed") != std::string::npos ||
         text.find("read timeout") != std::string::npos;
}

Status RunReceiver(std::stop_token stop, ReceiverSource& source, ParsedChannel& out) {
  // However the receiver ends, the loader must see the end of the channel.
  struct CloseOnExit {
    ParsedChannel& ch;
    ~CloseOnExit() { ch.Close(); }
  } closeOnExit{out};

  RecentMessages handedOver;
  int failedPasses = 0;
  std::optional<Error> pendingReconnection;
  while (failedPasses < kMaxFailedPasses) {
    bool lostConnection = false;
    bool sawMessage = false;
    while (true) {
      std::shared_ptr<const bmrs::Message> message = source.next(stop);
      if (stop.stop_requested()) return Ok();
      if (!message) {
        // No subscription at all (a reconnection failed): try again.
        lostConnection = !sawMessage && pendingReconnection.has_value();
        break;
      }
      if (message->error) {
        if (!IsLostConnection(*message->error)) return Fail(*message->error);
        lostConnection = true;
        break;
      }
      Result<transform::BmrsMessage> parsed = source.parse(message);
      if (!parsed) {
        (void)message->Ack();  // not delivered again; the result is of no use here
        return Fail(parsed.error().Wrap("error parsing data"));
      }
      auto prepared = std::make_shared<ParsedMessage>(PrepareParsed(std::move(*parsed)));
      handedOver.Keep(prepared);
      if (!out.Send(std::move(prepared), stop)) return Ok();  // stopped while the loader was behind
      sawMessage = true;
      failedPasses = 0;
    }
    if (!sawMessage) ++failedPasses;
    if (lostConnection && failedPasses < kMaxFailedPasses) {
      if (!SleepUnlessStopped(stop, source.reconnectDelay)) return Ok();
      Status reconnected = source.reconnect();
      if (reconnected) {
        pendingReconnection.reset();
      } else {
        pendingReconnection = reconnected.error();
        LogLine(reconnected.error().text());
      }
    }
  }
  if (pendingReconnection) return Fail(*pendingReconnection);
  return Ok();
}

Status RunLoader(std::stop_token stop, ParsedChannel& in, LoaderSinks& sinks) {
  LineBuffer lines(sinks.out);  // written out however the loader ends
  while (true) {
    lines.FlushIfDue(in.size() == 0);
    std::optional<std::shared_ptr<ParsedMessage>> next = in.Receive(stop);
    if (!next) return Ok();  // channel closed and empty, or stopped
    ParsedMessage& message = **next;

    // A message that fails below is left unacknowledged: the broker keeps it
    // and delivers it again at the next connection with the same client id.
    if (!message.Payload) return Fail(message.Payload.error().Wrap("error convertinf data to JSON"));
    const std::string& payload = *message.Payload;
    bool queueingStarted = false;
    std::optional<Status> queued;
    auto enqueue = [&]() -> Status {
      queueingStarted = true;
      queued = sinks.enqueue(message.MessageType, payload);
      return *queued;
    };
    Status saved = message.Rows ? sinks.save(*message.Rows, enqueue) : Status(Fail(message.Rows.error()));
    if (!queueingStarted) (void)enqueue();  // the save ended before it got there
    if (!queued) queued = saved;            // the queueing was cut short by the save's failure
    if (!*queued) return Fail(queued->error().Wrap("error adding data to queue"));
    if (!saved) return Fail(saved.error().Wrap("error loading data to DB"));
    if (message.RawMessage) (void)message.RawMessage->Ack();  // its result is of no use here
    lines.Add(fmt::format("Message {} of creation time: {} Saved\n", message.MessageType,
                          transform::FormatLocalTime(message.CreationTime)));
  }
}

}  // namespace voltarine::app
