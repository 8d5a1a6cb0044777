// The ingestion pipeline: the receiver and the loader, shared by every
// feed (feed.h: BMRS over STOMP, bmrs/bmrs_feed.h; IRIS over AMQP,
// iris/iris_feed.h).
//
// The receiver takes what its feed delivers, already turned by the feed
// into a ParsedMessage: the message's payload for the queue and subscribers,
// its rows decoded for its table, and the delivery itself (settled by the
// loader); and puts it into the bounded channel of parsed messages (capacity
// 10: when the loader falls behind, the receiver waits and unsettled
// messages stay with the broker). Doing this work there rather than in the
// loader takes it, and the freeing of the parsed rows, off the loader's
// path, which is the pipeline's slower half.
//
// A message whose content cannot be turned into rows (a frame the decoder
// refused, a document that cannot be parsed, rows that cannot be encoded or
// decoded) travels on with its rejection: the loader quarantines it.
//
// A lost connection (kinds kLostConnection and kReadTimeout) is logged once,
// as a warning, with its cause ("lost the connection to <feed>: ..."); the receiver waits
// (3 seconds; for a feed with a longer maxReconnectDelay, doubled with each
// failed pass in a row, up to it), reconnects with the same configuration and goes on with a new
// pass on the new connection. A pass
// that ends without a single message counts as failed; after ten failed
// passes in a row the receiver gives up with the last reconnection's error,
// or else the last lost connection's. Any other failure delivered on the
// subscription ends the receiver with that failure. However the receiver
// ends, it closes the channel.
//
// The loader takes the parsed messages in order, the next one and those
// already waiting behind it (up to 16) at a time. A message without an id is
// known from then on by a key made from its type and body
// (loading::ContentKey), and one whose id holds NUL or bytes that are not
// UTF-8 by the digest of its id (loading::LedgerId), in the ledger, the
// quarantine and the subscriber queue's once-per-id marker, so that its
// redelivery is caught like any other's and two such ids stay two (its
// payload is as it was made); with the sinks' saveMany
// their transactions go to the database in one round trip, each still a
// transaction of its own. For each message, in order, it
// - quarantines a rejected message (the ledger entry and the quarantine row
//   in one transaction; one log line, the rejection's text);
// - keeps a message of a flow outside the catalogue, or of no type, which no
//   table takes, as received in the quarantine table with its ledger entry
//   (reason `unknown flow "XYZ"` or `no type`), and passes it on as a stored
//   one (queued for subscribers, its "Saved" line);
// - else stores the decoded rows with the message's ledger entry in one
//   transaction. A message the ledger already holds (a redelivery) is not
//   stored again; one the database refuses for its own values (kind
//   kMessageContent) is quarantined instead. The ledger keeps the digest of
//   each message's content: a message whose id it holds with another digest
//   is no redelivery but another message under a used id, quarantined
//   (reason "message id already stored with other content ...") under a
//   ledger key of its own (the id and its digest), so that its own
//   redeliveries are caught;
// - then appends a stored (or already stored) message's payload to the
//   subscriber queue, once per message id;
// - settles the delivery (the STOMP ACK, the AMQP accept) and, unless the
//   sinks have no output (--quiet), prints one line on standard output:
//   "Message <type> of creation time: <time> Saved", or "... already stored"
//   for a redelivery.
// The database's part (storing, quarantining) is done for every message of
// a round trip first; the queueing, settling and lines then follow, message
// by message. With the sinks' settleBeside they run on a thread of their own
// (the settler) while the loader stores the next round trip's messages: the
// loader is at most one round trip ahead, and each message is still queued
// before it is settled and its line printed.
// A database or queue failure not of the message's making (kinds other than
// kMessageContent and kDuplicate) leaves the message, and those taken with
// it that come after it, unsettled (the broker delivers them again on a
// later connection, where any already stored are redeliveries) and ends the
// loader (with the settler, a queue failure is met once the loader may have
// stored the next round trip too: left unsettled as well, found in the
// ledger and queued when delivered again):
// "error loading data to DB: ...", "error adding data
// to queue: ..." or "error quarantining message: ...". What a crash at each
// step leaves: before the commit, nothing (the message comes again); after
// the commit, before the queueing, the stored message, which the redelivery
// finds in the ledger and queues; after the queueing, before the ACK, both,
// and the redelivery is only acknowledged. It ends without an error once
// the channel is closed and empty, or at stop, after the message in hand.
//
// The lines are flushed as soon as the loader has nothing more to do; while
// a backlog drains they are flushed together, at least every 100 ms (a write
// per message would cost a system call and a wake-up of the terminal each).
// They go through the stream's buffer: with a fully buffered stream (the
// program makes standard output so) they gather there, and whatever else is
// written to the stream meanwhile (the save's own lines) comes after them.
// Whatever way the loader ends, the lines of the messages it stored are
// flushed before it returns. A line that cannot be written (standard output
// a pipe whose reader has gone) is logged once, the first time, and the
// loader goes on storing and settling messages.
//
// With a Telemetry given (the entry point always gives one), the receiver reports each message
// it hands over and the loader times each save and quarantine and reports
// what became of each message (telemetry.h); without one, nothing is counted.
//
// Both stop when the stop token fires. A database failure of a message
// once the stop was asked for (the entry point cancels calls that keep a
// stop waiting) ends the loader without an error, the message unsettled. Each runs on a worker of its own; the
// channel has one writer (the receiver) and one reader (the loader).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ingest/telemetry.h"
#include "core/byte_budget.h"
#include "core/channel.h"
#include "core/result.h"
#include "loading/dataset_tables.h"
#include "loading/ledger.h"
#include "loading/bmrs_save.h"

namespace voltarine::ingest {

// A message as its broker delivered it: settled by the loader once done with,
// and described for the quarantine.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Done with: the broker may forget the message (STOMP ACK, AMQP accept).
  virtual void Settle() const = 0;
  // Fills the quarantine record's headers (never a credential), body and
  // body length with the message as received.
  virtual void Describe(loading::RejectedMessage& record) const = 0;
  // The body as received (or as much as was kept of it).
  virtual std::string_view Body() const = 0;
};

// A message's rows as its table takes them: a BMRS flow's decoded rows, or
// an IRIS dataset's records.
using StoredRows = std::variant<loading::DecodedMessage, loading::DatasetMessage>;

// A message as it waits for the loader: its delivery, its payload for the
// subscriber queue and its rows decoded for its table; or, for a message
// whose content cannot be turned into rows, why.
struct ParsedMessage {
  std::shared_ptr<const Delivery> Delivered;  // settled by the loader; kept for the quarantine
  std::string MessageID;
  std::string MessageType;
  std::chrono::sys_seconds CreationTime;
  std::string Payload;
  StoredRows Rows;
  std::optional<Error> Rejection;  // the text logged and kept with the quarantined message
  // loading::ContentKey of its type and content: set by a feed that reads
  // one content in several forms (IRIS: the file, string-wrapped or not),
  // else by the loader, of its body as received.
  std::string ContentDigest = {};
  ByteBudget::Share Budget = {};   // its body's bytes in flight, given back when it ends
};

using ParsedChannel = Channel<std::shared_ptr<ParsedMessage>>;

inline constexpr std::size_t kParsedChannelCapacity = 10;
// The bodies of the messages in flight, from their arrival until the loader
// is done with them (parsed ahead, waiting in the channel, being stored),
// are held within this many bytes; one message, however large, always goes.
// What a message costs in memory grows with its body.
inline constexpr std::size_t kInFlightBodyBytes = std::size_t{16} << 20;

// A body's share of the budget, taken before it is parsed: an empty share
// when there is no budget; none when stop fired while it waited.
std::optional<ByteBudget::Share> TakeInFlight(ByteBudget* budget, std::size_t bodyBytes, std::stop_token stop);
inline constexpr std::chrono::milliseconds kOutputFlushInterval{100};
inline constexpr int kMaxFailedPasses = 10;

// What a feed hands the receiver: a message ready for the loader, or the
// failure that ended the connection's delivery; neither when delivery ended
// without one (or there is no connection, or stop fired). A feed with an
// end (a range of files) says finished once it has handed over its last
// message: the receiver then closes the channel and returns without an
// error, and the loader ends once it has taken what is left.
struct Arrival {
  std::shared_ptr<ParsedMessage> message;
  std::optional<Error> failure;
  bool finished = false;
};

// What the receiver reads: a feed's arrivals and how to replace its
// connection.
struct Intake {
  std::string name = "BMRS";  // the feed's, in the log line of a lost connection
  std::function<Arrival(std::stop_token)> next;
  // Replaces the connection with a new one.
  std::function<Status()> reconnect;
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(3);
  // The delay doubles with each failed pass in a row, up to this (equal to
  // reconnectDelay: always the same delay).
  std::chrono::nanoseconds maxReconnectDelay = std::chrono::seconds(3);
  // When given, told of every message handed over and every reconnection
  // made.
  Telemetry* telemetry = nullptr;
};

[[nodiscard]] Status RunReceiver(std::stop_token stop, Intake& intake, ParsedChannel& out);

// The wait before a reconnection after failedPasses failed passes in a row
// (0 or 1: reconnectDelay; each further one doubles it, up to
// maxReconnectDelay).
std::chrono::nanoseconds ReconnectDelay(const Intake& intake, int failedPasses);
// The same rule on its own: first after one failure (or none), doubled with
// each further one, never more than max.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds first, std::chrono::nanoseconds max, int failures);

// What the loader needs of the subscriber queue and the database.
struct LoaderSinks {
  // Appends a payload to the subscriber queue, once per non-empty id.
  std::function<Status(std::string_view messageType, std::string_view payload, std::string_view messageId)> enqueue;
  // Stores the rows with the ledger entry in one transaction
  // (SaveDecodedMessage, DatasetTables::Store).
  std::function<Status(StoredRows& rows, std::string_view messageId)> save;
  // When given, stores the rows of several messages in order, each as save
  // would, in one round trip (SaveDecodedMessages): a status per message.
  // The loader then stores the messages already waiting together.
  std::function<std::vector<Status>(std::span<ParsedMessage* const> messages)> saveMany;
  // Stores a message in the quarantine with its ledger entry
  // (QuarantineMessage).
  std::function<Status(const loading::RejectedMessage& message)> quarantine;
  // When given, the content digest the ledger keeps for a message id
  // (loading::StoredDigest): a message the ledger already holds whose
  // content differs is then quarantined rather than taken for a redelivery.
  std::function<Result<std::string>(std::string_view messageId)> storedDigest;
  std::FILE* out = stdout;  // where the line per stored message goes (null: no line, --quiet)
  // When given, told of every save and quarantine (timed) and of what became
  // of every message.
  Telemetry* telemetry = nullptr;
  // When given, told what became of every message, once settled.
  std::function<void(LoadOutcome)> loaded;
  // When set, each round trip's messages are queued, settled, told and
  // their lines written on a thread of their own while the loader stores
  // the next round trip's (at most one round trip behind): the queue's
  // write is off the loader's path. Only for a save that writes nothing to
  // out (its lines would come before those of the messages before it).
  bool settleBeside = false;
  // When given, called with each message taken before it is stored: a
  // loader that runs beside another feed's waits there while that feed has
  // messages waiting (they go first).
  std::function<void(std::stop_token)> yield;
};

[[nodiscard]] Status RunLoader(std::stop_token stop, ParsedChannel& in, LoaderSinks& sinks);

// A loader's yield (LoaderSinks::yield) to another feed's channel: it waits
// while that channel holds messages (looking every few milliseconds), or
// until stop fires.
std::function<void(std::stop_token)> YieldTo(const ParsedChannel& first);

}  // namespace voltarine::ingest
