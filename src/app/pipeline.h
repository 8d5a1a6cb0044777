// The ingestion pipeline: the receiver and the loader.
//
// The receiver reads the messages that the BMRS subscription delivers, parses
// each into a BmrsMessage, encodes its rows as the rows JSON, decodes that
// JSON for the flow's table (the first half of SaveMessageToDb) and puts the
// result into the bounded channel of parsed messages (capacity 10: when the
// loader falls behind, the receiver waits and unacknowledged messages stay
// with the broker). Doing this work there rather than in the loader takes it,
// and the freeing of the parsed rows, off the loader's path, which is the
// pipeline's slower half: the receiver prepares the next messages while the
// loader waits for the database. A failed encoding or decoding travels with
// the message and the loader reports it in the message's place. A lost
// connection ("connection closed", or "read timeout" when the broker's
// heart-beats stop) is recognised before parsing: the receiver waits 3
// seconds, reconnects with the same configuration and goes on with a new pass
// on the new subscription. A pass that ends without a single message counts
// as failed; after ten failed passes in a row the receiver gives up with the
// last reconnection's error. A message that cannot be parsed is acknowledged
// (so it is not delivered again) and ends the receiver with "error parsing
// data: ...". Any other failure delivered on the subscription ends the
// receiver with that failure. However the receiver ends, it closes the
// channel.
//
// The loader takes the parsed messages in order, appends the rows JSON to the
// subscriber queue, stores the decoded rows in the flow's table, acknowledges
// the message and prints one line per message on standard output. The
// queueing runs while the database executes the inserts, before they are
// committed (the save's `alongside` work): a failed queueing rolls the
// inserts back, so what the queue and the database hold after a failure is
// what they would hold had the two run one after the other. When the save
// ends before it got to the queueing (or the rows could not be decoded), the
// loader queues the payload itself before reporting. A message that could
// not be encoded, or cannot be queued or stored, is left unacknowledged (the
// broker delivers it again at the next connection with the same client id)
// and ends the loader with the matching error, the queue's before the
// database's. It ends without an error once the channel is closed and empty.
//
// The lines are flushed as soon as the loader has nothing more to do; while
// a backlog drains they are flushed together, at least every 100 ms (a write
// per message would cost a system call and a wake-up of the terminal each).
// They go through the stream's buffer: with a fully buffered stream (the
// program makes standard output so) they gather there, and whatever else is
// written to the stream meanwhile (the save's own lines) comes after them.
// Whatever way the loader ends, the lines of the messages it stored are
// flushed before it returns.
//
// Both stop when the stop token fires. Each runs on a worker of its own; the
// channel has one writer (the receiver) and one reader (the loader).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>

#include "bmrs/message.h"
#include "core/channel.h"
#include "core/result.h"
#include "loading/save.h"
#include "transform/unmarshal.h"

namespace voltarine::app {

// A parsed message as it waits for the loader: what the loader needs of the
// BmrsMessage, its rows JSON (or the error of encoding it) and that JSON
// decoded for the flow's table (or the error of decoding it; when the encoding
// failed, that error again).
struct ParsedMessage {
  std::shared_ptr<const bmrs::Message> RawMessage;  // kept for the ACK
  std::string MessageID;
  std::string MessageType;
  std::chrono::sys_seconds CreationTime;
  Result<std::string> Payload;
  Result<loading::DecodedMessage> Rows;
};

// Encodes the message's rows and decodes the result for the flow's table; the
// parsed rows are freed on return.
ParsedMessage PrepareParsed(transform::BmrsMessage message);

using ParsedChannel = Channel<std::shared_ptr<ParsedMessage>>;

inline constexpr std::size_t kParsedChannelCapacity = 10;
inline constexpr std::chrono::milliseconds kOutputFlushInterval{100};
inline constexpr int kMaxFailedPasses = 10;

// What the receiver needs of the BMRS connection.
struct ReceiverSource {
  // The next message of the subscription currently held; nullptr when its
  // delivery has ended (or there is no subscription) or stop fired.
  std::function<std::shared_ptr<const bmrs::Message>(std::stop_token)> next;
  // Replaces the connection and subscription with new ones.
  std::function<Status()> reconnect;
  std::function<Result<transform::BmrsMessage>(std::shared_ptr<const bmrs::Message>)> parse;
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(3);
};

[[nodiscard]] Status RunReceiver(std::stop_token stop, ReceiverSource& source, ParsedChannel& out);

// What the loader needs of the subscriber queue and the database. save stores
// the message's decoded rows (it is only called when they are there) and runs
// `alongside` at most once, before committing (see SaveDecodedMessage).
struct LoaderSinks {
  using Work = std::function<Status()>;
  std::function<Status(std::string_view messageType, std::string_view payload)> enqueue;
  std::function<Status(loading::DecodedMessage& rows, const Work& alongside)> save;
  std::FILE* out = stdout;  // where the line per stored message goes
};

[[nodiscard]] Status RunLoader(std::stop_token stop, ParsedChannel& in, LoaderSinks& sinks);

// True for the errors that the STOMP client reports for a lost connection.
bool IsLostConnection(const Error& error);

}  // namespace voltarine::app
