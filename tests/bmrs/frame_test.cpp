// The STOMP frame codec: what goes on the wire and what is read from it,
// whatever the chunking, and how bad or oversized input is refused.
#include "bmrs/frame.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bmrs/stomp_connection.h"

namespace voltarine::bmrs {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(EncodeFrameTest, EscapesHeadersExceptInConnectFrames) {
  auto send = EncodeFrame(Frame{"SEND", {{"a:b", "x\ny\rz\\w:"}}, "body"});
  ASSERT_TRUE(send);
  EXPECT_EQ(*send, "SEND\na\\cb:x\\ny\\rz\\\\w\\c\n\nbody\0"s);
  auto connect = EncodeFrame(Frame{"CONNECT", {{"login", "k:ey\\"}, {"host", "127.0.0.1"}}, {}});
  ASSERT_TRUE(connect);
  EXPECT_EQ(*connect, "CONNECT\nlogin:k:ey\\\nhost:127.0.0.1\n\n\0"s);
}

// With no escaping in CONNECT, an LF or CR in a value, or a colon in a name, would change how the
// header lines are split, so encoding fails instead. The last two lines cover the command itself,
// which may be neither lower case nor empty.
TEST(EncodeFrameTest, RefusesWhatACONNECTFrameCannotCarry) {
  EXPECT_FALSE(EncodeFrame(Frame{"CONNECT", {{"client-id", "a\nb"}}, {}}));
  EXPECT_FALSE(EncodeFrame(Frame{"CONNECT", {{"login", "a\rb"}}, {}}));
  EXPECT_FALSE(EncodeFrame(Frame{"CONNECT", {{"na:me", "v"}}, {}}));
  EXPECT_FALSE(EncodeFrame(Frame{"send", {}, {}}));
  EXPECT_FALSE(EncodeFrame(Frame{"", {}, {}}));
}

// Decodes the input fed in chunks of the given size (0: all at once).
struct Decoded {
  std::vector<Frame> frames;
  // Empty means that decoding never failed; frames completed before a failure stay in the list
  // beside it.
  std::string error;
  std::uint64_t heartbeats = 0;
};

Decoded Decode(const std::string& input, std::size_t chunk, FrameLimits limits = {}) {
  FrameDecoder decoder(limits);
  Decoded out;
  // A step of 0 would never advance the loop, so 0 is replaced by the input's length.
  if (chunk == 0) chunk = input.size() ? input.size() : 1;
  // Feeding stops at the first error, and substr shortens the last piece: 10 bytes in chunks of 7
  // arrive as 7 and then 3.
  for (std::size_t i = 0; i < input.size() && out.error.empty(); i += chunk) {
    decoder.Append(std::string_view(input).substr(i, chunk));
    // One chunk can complete several frames, so the decoder is drained before more bytes are
    // appended. Next has three outcomes: an error, an empty optional when it needs more input, or
    // a frame.
    while (true) {
      auto next = decoder.Next();
      if (!next) {
        out.error = next.error().text();
        break;
      }
      if (!*next) break;
      out.frames.push_back(std::move(**next));
    }
  }
  out.heartbeats = decoder.heartbeats();
  return out;
}

struct GoodCase {
  const char* name;
  std::string wire;
  std::vector<Frame> frames;
  std::uint64_t heartbeats;
};

// Headers are compared in order and with their repeats. The refusal and bodyLength of a frame are
// not compared here; DecodeRefusedTest checks those.
bool SameFrames(const std::vector<Frame>& a, const std::vector<Frame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].command != b[i].command || a[i].headers != b[i].headers || a[i].body != b[i].body) return false;
  }
  return true;
}

class DecodeGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DecodeGoodTest, SameFramesWhateverTheChunking) {
  const GoodCase& c = GetParam();
  // Chunks of 1 cut the input at every possible place, such as between CR and LF or inside an
  // escape, so the decoder has to carry its state from one Append to the next.
  for (std::size_t chunk : {0, 1, 2, 3, 7, 64}) {
    Decoded d = Decode(c.wire, chunk);
    EXPECT_EQ(d.error, "") << "chunk " << chunk;
    EXPECT_TRUE(SameFrames(d.frames, c.frames)) << "chunk " << chunk;
    EXPECT_EQ(d.heartbeats, c.heartbeats) << "chunk " << chunk;
  }
}

// A heart-beat is an LF or CR LF outside a frame. HeartbeatsBetweenFrames has three before
// RECEIPT, two after its NUL and one after ERROR's NUL, which makes 6. In
// ContentLengthBodyHoldsNul the count of 3 covers a, NUL and b, so only the fourth byte ends the
// frame; without a content-length the first NUL does.
INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeGoodTest,
    ::testing::Values(
        GoodCase{"BodyToTheNul", "MESSAGE\nack:1\nsubscription:s\n\n<a>x</a>\0"s,
                 {Frame{"MESSAGE", {{"ack", "1"}, {"subscription", "s"}}, "<a>x</a>"}}, 0},
        GoodCase{"ContentLengthBodyHoldsNul", "MESSAGE\ncontent-length:3\n\na\0b\0"s,
                 {Frame{"MESSAGE", {{"content-length", "3"}}, "a\0b"s}}, 0},
        GoodCase{"CrLfLines", "RECEIPT\r\nreceipt-id:7\r\n\r\n\0"s, {Frame{"RECEIPT", {{"receipt-id", "7"}}, ""}}, 0},
        GoodCase{"HeartbeatsBetweenFrames", "\n\r\n\nRECEIPT\nreceipt-id:1\n\n\0\n\nERROR\n\n\0\n"s,
                 {Frame{"RECEIPT", {{"receipt-id", "1"}}, ""}, Frame{"ERROR", {}, ""}}, 6},
        GoodCase{"EscapesUndone", "MESSAGE\nk\\cx:a\\nb\\rc\\\\d\\ce\n\n\0"s,
                 {Frame{"MESSAGE", {{"k:x", "a\nb\rc\\d:e"}}, ""}}, 0},
        GoodCase{"ConnectedKeepsBackslashes", "CONNECTED\nsession:a\\b\nversion:1.2\n\n\0"s,
                 {Frame{"CONNECTED", {{"session", "a\\b"}, {"version", "1.2"}}, ""}}, 0},
        GoodCase{"RepeatedHeadersKeptInOrder", "MESSAGE\nfoo:1\nfoo:2\n\n\0"s,
                 {Frame{"MESSAGE", {{"foo", "1"}, {"foo", "2"}}, ""}}, 0},
        GoodCase{"ValueWithColonsAndBlanks", "MESSAGE\ntimestamp: 12:30 \n\n\0"s,
                 {Frame{"MESSAGE", {{"timestamp", " 12:30 "}}, ""}}, 0},
        GoodCase{"OnlyHeartbeats", "\n\n\r\n"s, {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The decoder keeps both ack headers, as RepeatedHeadersKeptInOrder shows, so it is the lookup by
// name that picks the earlier one.
TEST(FrameDecoderTest, FirstHeaderOfARepeatedNameCounts) {
  Decoded d = Decode("MESSAGE\nack:first\nack:second\n\n\0"s, 0);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].Header("ack"), "first");
}

// Input on which Next itself returns an error and decoding ends, unlike RefusedCase, where the
// frame is still handed out and decoding goes on.
struct BadCase {
  const char* name;
  std::string wire;
  std::string error;
};

class DecodeBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeBadTest, FailsWithAClearErrorWhateverTheChunking) {
  // Limits this small let short literals cross them. CommandLineTooLong sends 80 bytes with no
  // line end, so the header limit of 64 must act before any line is complete.
  FrameLimits small{.maxHeaderBytes = 64, .maxHeaders = 3, .maxBodyBytes = 16};
  for (std::size_t chunk : {0, 1, 5}) {
    Decoded d = Decode(GetParam().wire, chunk, small);
    EXPECT_EQ(d.error, GetParam().error) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeBadTest,
    ::testing::Values(
        BadCase{"LowerCaseCommand", "message\n\n\0"s, "malformed frame: invalid command"},
        BadCase{"BinaryCommand", "\x01\x02\n\n\0"s, "malformed frame: invalid command"},
        BadCase{"CrWithoutLf", "\rX"s, "malformed frame: CR without LF"},
        BadCase{"NegativeContentLength", "MESSAGE\ncontent-length:-1\n\n\0"s, "malformed frame: invalid content-length"},
        BadCase{"ContentLengthNotANumber", "MESSAGE\ncontent-length:12x\n\n\0"s, "malformed frame: invalid content-length"},
        BadCase{"CommandLineTooLong", std::string(80, 'M'), "frame too large: headers exceed 64 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame past a limit or a header rule whose framing is intact: read to its
// end, handed out refused with what was kept, and the next frame decodes.
struct RefusedCase {
  const char* name;
  std::string wire;
  std::string refusal;
  // The headers that survive the refusal, in wire order.
  Headers headers;
  std::string body;
  // Counts the whole body as received, while body holds at most maxBodyBytes of it: 40 bytes
  // against a limit of 16 give a body of 16 and a bodyLength of 40.
  std::size_t bodyLength;
};

class DecodeRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DecodeRefusedTest, ReadToItsEndAndTheNextFrameFollows) {
  FrameLimits small{.maxHeaderBytes = 64, .maxHeaders = 3, .maxBodyBytes = 16};
  const RefusedCase& c = GetParam();
  for (std::size_t chunk : {0, 1, 5}) {
    // The RECEIPT added behind the refused frame shows that the decoder found that frame's exact
    // end. Stopping too early or too late would spoil this second frame or change the number of
    // frames.
    Decoded d = Decode(c.wire + "RECEIPT\nreceipt-id:9\n\n\0"s, chunk, small);
    // A refusal travels inside the frame, so Next must not report an error for it.
    EXPECT_EQ(d.error, "") << "chunk " << chunk;
    ASSERT_EQ(d.frames.size(), 2u) << "chunk " << chunk;
    const Frame& f = d.frames[0];
    ASSERT_TRUE(f.refusal) << "chunk " << chunk;
    EXPECT_EQ(f.refusal->text(), c.refusal) << "chunk " << chunk;
    EXPECT_EQ(f.refusal->kind(), ErrorKind::kFrameRefused);
    EXPECT_EQ(f.headers, c.headers) << "chunk " << chunk;
    EXPECT_EQ(f.body, c.body) << "chunk " << chunk;
    EXPECT_EQ(f.bodyLength, c.bodyLength) << "chunk " << chunk;
    EXPECT_FALSE(d.frames[1].refusal);
    EXPECT_EQ(d.frames[1].Header("receipt-id"), "9");
  }
}

// Past the limit of 3 headers, d is dropped but the first ack is still kept, and the repeated
// ack:8 is not. A header with a bad escape keeps its raw text. When two rules are broken, the one
// met first names the refusal: a content-length of 20 is already over the limit of 16, so 25 bytes
// of body still report the size, whereas a content-length of 4 is within it, so 30 bytes report
// the mismatch.
INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeRefusedTest,
    ::testing::Values(
        RefusedCase{"UnknownEscape", "MESSAGE\na:b\\tc\n\nx\0"s, "malformed frame: unknown header escape \\t",
                    {{"a", "b\\tc"}}, "x", 1},
        RefusedCase{"EscapeAtTheEnd", "MESSAGE\na:b\\\n\n\0"s, "malformed frame: header ends inside an escape",
                    {{"a", "b\\"}}, "", 0},
        RefusedCase{"HeaderWithoutColon", "MESSAGE\nnocolon\nack:1\n\n\0"s,
                    "malformed frame: header line without a colon", {{"ack", "1"}}, "", 0},
        RefusedCase{"TooManyHeadersKeepsTheVitalOnes", "MESSAGE\na:1\nb:2\nc:3\nd:4\nack:7\nack:8\n\nbody\0"s,
                    "frame too large: more than 3 headers", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"ack", "7"}},
                    "body", 4},
        RefusedCase{"HeadersTooLong", "MESSAGE\na:" + std::string(80, 'x') + "\nmessage-id:m\n\n\0"s,
                    "frame too large: headers exceed 64 bytes", {{"message-id", "m"}}, "", 0},
        RefusedCase{"ContentLengthTooLarge", "MESSAGE\ncontent-length:20\n\n" + std::string(20, 'y') + "\0"s,
                    "frame too large: body exceeds 16 bytes", {{"content-length", "20"}}, std::string(16, 'y'), 20},
        RefusedCase{"BodyWithoutNulTooLarge", "MESSAGE\n\n" + std::string(40, 'x') + "\0"s,
                    "frame too large: body exceeds 16 bytes", {}, std::string(16, 'x'), 40},
        // A content-length shorter than the body: read on to the next NUL
        // past the counted bytes, within the body limit.
        RefusedCase{"BodyLongerThanContentLength", "MESSAGE\ncontent-length:1\nack:a1\n\nab\0"s,
                    "malformed frame: body longer than its content-length (1)",
                    {{"content-length", "1"}, {"ack", "a1"}}, "ab", 2},
        RefusedCase{"BodyLongerThanContentLengthHoldsNulWithinIt", "MESSAGE\ncontent-length:3\n\na\0bcd\0"s,
                    "malformed frame: body longer than its content-length (3)", {{"content-length", "3"}},
                    "a\0bcd"s, 5},
        RefusedCase{"BodyLongerThanContentLengthAndTheLimit",
                    "MESSAGE\ncontent-length:4\n\n" + std::string(30, 'z') + "\0"s,
                    "malformed frame: body longer than its content-length (4)", {{"content-length", "4"}},
                    std::string(16, 'z'), 30},
        RefusedCase{"ContentLengthTooLargeAndBodyLonger",
                    "MESSAGE\ncontent-length:20\n\n" + std::string(25, 'y') + "\0"s,
                    "frame too large: body exceeds 16 bytes", {{"content-length", "20"}}, std::string(16, 'y'), 25}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoderTest, MemoryStaysBoundedOnAHugeBodyAndHead) {
  const FrameLimits limits{.maxHeaderBytes = 1024, .maxHeaders = 8, .maxBodyBytes = 64 * 1024};
  FrameDecoder decoder(limits);
  std::string chunk(4096, 'x');
  std::size_t sent = 0;
  // Each piece must leave the frame incomplete and the buffer within the two limits plus two
  // chunks: 1024 + 65536 + 8192 = 74752 bytes, far less than the 4 MB that pass through.
  auto feed = [&](std::string_view bytes) {
    decoder.Append(bytes);
    auto next = decoder.Next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    EXPECT_LE(decoder.buffered(), limits.maxHeaderBytes + limits.maxBodyBytes + 2 * chunk.size());
  };
  // The ack comes before the endless header line, and must still be there once that line has
  // crossed the header limit.
  feed("MESSAGE\nack:a1\nlong:");
  for (int i = 0; i < 100; ++i) feed(chunk);  // one header line of 400 KiB
  feed("\n\n");
  // Only body bytes are added to sent, because bodyLength is compared with it below.
  for (int i = 0; i < 1000; ++i, sent += chunk.size()) feed(chunk);  // a body of 4 MB
  // The explicit length is needed: a string_view made from the literal alone would stop at the NUL
  // and be empty.
  decoder.Append(std::string_view("\0", 1));
  auto next = decoder.Next();
  ASSERT_TRUE(next && *next);
  const Frame& f = **next;
  ASSERT_TRUE(f.refusal);
  // The body is over its limit too, but the header limit was crossed first and its reason stays.
  EXPECT_EQ(f.refusal->text(), "frame too large: headers exceed 1024 bytes");
  EXPECT_EQ(f.Header("ack"), "a1");
  EXPECT_EQ(f.body.size(), limits.maxBodyBytes);
  EXPECT_EQ(f.bodyLength, sent);
  // Handing out the frame releases what was held for it.
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoderTest, VersionOnePointZeroKeepsBackslashes) {
  FrameDecoder decoder;
  // With escaping on, the \t in this path would be an unknown escape and the frame would be
  // refused, as in the UnknownEscape case.
  decoder.set_escaping(false);
  decoder.Append("MESSAGE\npath:C:\\tmp\n\n\0"s);
  auto f = decoder.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->Header("path"), "C:\\tmp");
}

TEST(FrameCodecTest, RandomFramesSurviveARoundTrip) {
  // The fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Holds the characters that need escaping and some bytes outside printable ASCII, but no NUL,
  // since these frames carry no content-length and their bodies end at the first NUL.
  const std::string alphabet = "ab:\\\n\r \x7f\xc3\xa9";
  auto text = [&](std::size_t max) {
    std::string s;
    std::size_t n = rng() % (max + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::string wire;
  std::vector<Frame> sent;
  for (int i = 0; i < 200; ++i) {
    Frame f{"MESSAGE", {}, {}};
    // The h prefix keeps names from being empty or from matching content-length, which would
    // change how the body is read.
    for (std::size_t h = rng() % 5; h > 0; --h) f.headers.emplace_back("h" + text(6), text(12));
    f.body = text(50);
    for (char& c : f.body) if (c == '\0') c = 'z';
    auto bytes = EncodeFrame(f);
    ASSERT_TRUE(bytes);
    wire += *bytes;
    // Puts a heart-beat after about a third of the frames, which the decoder must not take for the
    // start of the next one.
    if (rng() % 3 == 0) wire += "\n";
    sent.push_back(std::move(f));
  }
  for (std::size_t chunk : {0, 1, 13, 4096}) {
    Decoded d = Decode(wire, chunk);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(SameFrames(d.frames, sent)) << "chunk " << chunk;
  }
}

// All numbers are milliseconds, and 0 means off. In the broker's answer the first number is what
// it sends and sets readTimeout; the second is what it wants from us and sets sendEvery.
struct HeartbeatCase {
  std::int64_t offerSend, offerReceive;
  const char* connected;
  std::int64_t sendEvery, readTimeout;
};

// Names the case in test listings by its values (the default would print raw bytes).
void PrintTo(const HeartbeatCase& c, std::ostream* os) {
  *os << c.offerSend << "," << c.offerReceive << " answered \"" << c.connected << "\"";
}

class HeartbeatTest : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(HeartbeatTest, NegotiatedWithTheFiveSecondMargin) {
  const auto& c = GetParam();
  ConnectOptions offer;
  offer.heartbeatSend = std::chrono::milliseconds(c.offerSend);
  offer.heartbeatReceive = std::chrono::milliseconds(c.offerReceive);
  auto t = NegotiateHeartbeat(offer, c.connected);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sendEvery.count(), c.sendEvery);
  EXPECT_EQ(t->readTimeout.count(), c.readTimeout);
}

// The margin is taken off our sending interval and added to the read timeout. An answer of
// 10000,10000 gives 10000 - 5000 = 5000 and 10000 + 5000 = 15000, worked out from the broker's
// numbers and not from the 240000 offered. At 3000 the subtraction would go below zero, so the
// interval stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Values, HeartbeatTest,
    ::testing::Values(
        HeartbeatCase{240000, 240000, "240000,240000", 235000, 245000},
        HeartbeatCase{240000, 240000, "10000,10000", 5000, 15000},
        HeartbeatCase{3000, 3000, "3000,3000", 3000, 8000},        // not longer than 5 s: kept
        HeartbeatCase{240000, 240000, "0,10000", 5000, 0},        // broker sends none: no read timeout
        HeartbeatCase{240000, 240000, "10000,0", 0, 15000},       // broker wants none: we send none
        HeartbeatCase{0, 0, "10000,10000", 0, 0},                 // we offered none: both off
        HeartbeatCase{240000, 240000, "", 0, 0}));                // no header: off

// An empty value means that heart-beats are off, but one that is present must be exactly two
// non-negative numbers. Both directions are offered here, so the failure does not depend on
// heart-beats being switched off on our side.
TEST(HeartbeatTest, MalformedHeaderIsAnError) {
  ConnectOptions offer;
  offer.heartbeatSend = offer.heartbeatReceive = std::chrono::milliseconds(1000);
  for (const char* bad : {"1000", "a,b", "1000,", "-1,5", "1,2,3"}) {
    EXPECT_FALSE(NegotiateHeartbeat(offer, bad)) << bad;
  }
}

}  // namespace
}  // namespace voltarine::bmrs
