// The BMRS connection against a scripted TLS peer: the exact frames on the
// wire, and what a real broker cannot be made to do.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bmrs/bmrs_connection.h"
#include "bmrs/bmrs_feed.h"
#include "bmrs/test_pki.h"
#include "bmrs/tls_peer.h"
#include "core/channel.h"
#include "support/services.h"
#include "support/wait.h"

namespace voltarine::bmrs {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::PeerConnection;
using testing::TestPki;
using testing::TlsPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// The "0,0" heart-beat tells the client that the broker will neither send heart-beats nor expect
// them, so scripts that answer with this frame may stay silent without tripping a read timeout.
const Frame kConnected{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "0,0"}}, {}};

// One PKI for localhost per test process; clients trust its CA through
// SSL_CERT_FILE, as they trust the local broker's.
class PeerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once for each suite, and the parameterised fixtures below are suites of
  // their own. The static pointers are shared by inheritance, so a suite gets a fresh directory
  // and PKI after the previous suite's teardown has deleted the old ones.
  static void SetUpTestSuite() {
    dir_ = new voltarine::testing::TempDir();
    pki_ = new TestPki(testing::MakeTestPki({"localhost"}, {"127.0.0.1"}));
    auto ca = testing::WriteFile(dir_->path() / "ca.pem", pki_->caPem);
    // Must be set before a test connects, because OpenSSL looks the variable up when a client
    // loads its default trust store. The last argument replaces a value inherited from the
    // environment.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // One key serves as both user name and password. The client id "client-7" matters to the
  // scripts: the client uses it as its subscription id, so MESSAGE frames must carry it in their
  // subscription header.
  static Config MakeConfig(std::uint16_t port, std::uint64_t heartbeat = 0, std::string key = "key-1") {
    Config c;
    c.BmrsHost = "localhost";
    c.BmrsPort = port;
    c.BmrsTopic = "/topic/bmrsTopic";
    c.BmrsUsername = key;
    c.BmrsPassword = key;
    c.ClientId = "client-7";
    c.HeartbeatInSeconds = heartbeat;
    return c;
  }

  // Reads CONNECT and answers; the script's usual opening.
  static std::optional<Frame> Handshake(PeerConnection& peer, const Frame& answer = kConnected) {
    // If no CONNECT arrives, nothing is answered and the caller gets nullopt, which the test's own
    // ASSERT on the captured frame then reports.
    auto connect = peer.ReadFrame();
    if (connect) peer.WriteFrame(answer);
    return connect;
  }

  static inline voltarine::testing::TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
};

// One row of the wire test: the settings given to the client and the complete CONNECT header list
// they must produce. The lists are compared as a whole, so a reordered or additional header fails
// too.
struct WireCase {
  const char* name;
  std::uint64_t heartbeatSeconds;
  std::string key;
  Headers expectedConnect;
};

class ConnectFrameTest : public PeerTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ConnectFrameTest, FramesOnTheWireAndAcknowledgementFromAnotherThread) {
  const WireCase& wc = GetParam();
  // The script fills these in on the peer's thread without a lock, so they may be read only after
  // peer.Join(). They are declared before the peer because its destructor joins that thread: an
  // early return from an ASSERT then still leaves them alive while the script runs.
  std::optional<Frame> connect, subscribe, ack, nack, disconnect;
  std::string serverName;
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    serverName = p.ServerName();
    connect = Handshake(p);
    subscribe = p.ReadFrame();
    // The colon in "a:1" has to be escaped on the wire, which exercises unescaping on receipt and
    // escaping again in the ACK. The message-id differs from the ack value so that a client
    // answering with the wrong one is caught.
    p.WriteFrame(Frame{"MESSAGE",
                       {{"subscription", "client-7"}, {"message-id", "m1"}, {"ack", "a:1"}, {"destination", "/topic/bmrsTopic"}},
                       "<xml>1</xml>"});
    p.WriteFrame(Frame{"MESSAGE", {{"subscription", "client-7"}, {"message-id", "m2"}, {"ack", "a2"}}, "<xml>2</xml>"});
    // The three reads take whatever comes next, so the test depends on the client sending ACK,
    // NACK and DISCONNECT in this order.
    ack = p.ReadFrame();
    nack = p.ReadFrame();
    disconnect = p.ReadFrame();
    // STOMP matches a RECEIPT to its request by id, so the script has to echo the value the client
    // chose.
    if (disconnect) p.WriteFrame(Frame{"RECEIPT", {{"receipt-id", std::string(disconnect->Header("receipt"))}}, {}});
  });

  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port(), wc.heartbeatSeconds, wc.key)));
  auto sub = bmrs.subscription();
  ASSERT_TRUE(sub);
  auto m1 = sub->Next({});
  auto m2 = sub->Next({});
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->body, "<xml>1</xml>");
  EXPECT_EQ(m1->Header("ack"), "a:1");  // header escapes undone
  EXPECT_EQ(m2->body, "<xml>2</xml>");
  // The loader acknowledges on its own thread while the receiver reads.
  std::thread loader([&] {
    EXPECT_TRUE(m1->Ack());
    EXPECT_TRUE(m2->Nack());
  });
  // Joining before Close puts both acknowledgements ahead of the DISCONNECT, as the script
  // expects.
  loader.join();
  bmrs.Close();
  peer.Join();

  EXPECT_EQ(serverName, "localhost");  // SNI carries the host name
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->command, "CONNECT");
  EXPECT_EQ(connect->headers, wc.expectedConnect);
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->command, "SUBSCRIBE");
  // The subscription name goes out under two spellings, "subcriptionName" and "subscriptionName",
  // and both must carry the client id. ElementsAre also fixes the order of the headers.
  EXPECT_THAT(subscribe->headers,
              ElementsAre(Pair("destination", "/topic/bmrsTopic"), Pair("ack", "client-individual"),
                          Pair("id", "client-7"), Pair("activemq.subcriptionName", "client-7"),
                          Pair("activemq.subscriptionName", "client-7")));
  ASSERT_TRUE(ack && nack);
  EXPECT_EQ(ack->command, "ACK");
  // The id comes from the message's ack header, "a:1", and not from its message-id, "m1".
  EXPECT_THAT(ack->headers, ElementsAre(Pair("id", "a:1")));
  EXPECT_EQ(nack->command, "NACK");
  EXPECT_THAT(nack->headers, ElementsAre(Pair("id", "a2")));
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->command, "DISCONNECT");
  EXPECT_FALSE(disconnect->Header("receipt").empty());
  // After Close the connection is gone: acknowledgements fail, they do not hang.
  EXPECT_FALSE(m1->Ack());
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeats, ConnectFrameTest,
    ::testing::Values(
        WireCase{"Default", 240, "key-1",
                 {{"host", "127.0.0.1"}, {"heart-beat", "240000,240000"}, {"login", "key-1"},
                  {"passcode", "key-1"}, {"accept-version", "1.2"}, {"client-id", "client-7"}}},
        WireCase{"Off", 0, "key-1",
                 {{"host", "127.0.0.1"}, {"heart-beat", "0,0"}, {"login", "key-1"}, {"passcode", "key-1"},
                  {"accept-version", "1.2"}, {"client-id", "client-7"}}},
        // No login or passcode headers when the key is empty.
        WireCase{"NoKey", 240, "",
                 {{"host", "127.0.0.1"}, {"heart-beat", "240000,240000"}, {"accept-version", "1.2"},
                  {"client-id", "client-7"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for the broker to turn the client down: the frame sent in answer to CONNECT, and the
// full error text that ConnectToBmrs must return for it.
struct RefusalCase {
  const char* name;
  Frame answer;
  std::string expected;
};

class ConnectRefusalTest : public PeerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusalTest, FailsTheConnectWithTheQueueError) {
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p, GetParam().answer);
    // Keeps the socket open after the answer, so the failure has to come from the frame itself and
    // not from a dropped connection.
    p.WaitForClose(5s);
  });
  BmrsConnection bmrs;
  auto s = bmrs.ConnectToBmrs(MakeConfig(peer.port()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), GetParam().expected);
  // A refused connect must leave neither a connection nor a subscription behind for callers to
  // pick up.
  EXPECT_FALSE(bmrs.stompConnection());
  EXPECT_FALSE(bmrs.subscription());
}

// The ERROR case shows that the text comes from the frame's message header while the body,
// "details", is left out. The heart-beat case shows the offending value quoted back.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectRefusalTest,
    ::testing::Values(
        RefusalCase{"Version13", Frame{"CONNECTED", {{"version", "1.3"}}, {}},
                    "failed to connect to BMRS Queue: unsupported STOMP version 1.3"},
        RefusalCase{"Error", Frame{"ERROR", {{"message", "User name [x] or password is invalid."}}, "details"},
                    "failed to connect to BMRS Queue: User name [x] or password is invalid."},
        RefusalCase{"BadHeartbeat", Frame{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "soon"}}, {}},
                    "failed to connect to BMRS Queue: invalid heart-beat header \"soon\""}),
    [](const auto& info) { return std::string(info.param.name); });

// STOMP 1.0 brokers send no version header, so its absence must be accepted and not treated as an
// unsupported version. The answer lacks a heart-beat header as well, which must not fail the
// connect either.
TEST_F(PeerTest, NoVersionHeaderCountsAsOnePointZero) {
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p, Frame{"CONNECTED", {}, {}});
    // Waits for the SUBSCRIBE. If the script returned at once, the peer would close the connection
    // while ConnectToBmrs was still using it.
    p.ReadFrame();
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port())));
  EXPECT_EQ(bmrs.stompConnection()->version(), "1.0");
}

TEST_F(PeerTest, SilentBrokerIsReportedAsReadTimeoutAndClientSendsHeartbeats) {
  std::uint64_t heartbeatsFromClient = 0;
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    // The broker promises a heart-beat every second and then says nothing.
    Handshake(p, Frame{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "1000,1000"}}, {}});
    p.ReadFrame();  // SUBSCRIBE
    // With one heart-beat due every second, 3.5 seconds should bring about three. The test asks
    // for two, which leaves room for a slow machine.
    p.Drain(3500ms);
    heartbeatsFromClient = p.heartbeats();
    // Ten seconds outlasts the client's 6 second read timeout, so it is the client that gives up
    // first.
    p.WaitForClose(10s);
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port(), 1)));
  // Both sides ask for 1000 ms, so the negotiated interval is 1000 ms each way.
  auto timing = bmrs.stompConnection()->heartbeat();
  EXPECT_EQ(timing.readTimeout, 6000ms);  // 1 s + the 5 s margin
  EXPECT_EQ(timing.sendEvery, 1000ms);
  auto start = std::chrono::steady_clock::now();
  auto sub = bmrs.subscription();
  // Blocks until the client gives up on the silent broker. The loss arrives as a message with its
  // error set, and the call after it returns nullptr.
  auto m = sub->Next({});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->text(), "read timeout");
  EXPECT_EQ(sub->Next({}), nullptr);  // end of delivery
  // The timeout was already running when start was taken, so the measured wait can fall a little
  // short of 6 seconds. The bound of 5 allows for that and still rules out an early end.
  EXPECT_GE(waited, 5s);
  // heartbeatsFromClient is written on the peer's thread, so the join has to come before the
  // check.
  peer.Join();
  EXPECT_GE(heartbeatsFromClient, 2u);
}

TEST_F(PeerTest, ConnectionCutMidFrameDeliversWhatCameThenConnectionClosed) {
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.WriteFrame(Frame{"MESSAGE", {{"subscription", "client-7"}, {"ack", "a1"}}, "whole"});
    // Raw Write is used because WriteFrame would send a complete frame with its closing NUL. The
    // script then returns and the peer closes the connection, leaving the client with half a
    // message.
    p.Write("MESSAGE\nsubscription:client-7\nack:a2\n\n<half");
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port())));
  auto sub = bmrs.subscription();
  auto first = sub->Next({});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error);
  EXPECT_EQ(first->body, "whole");
  auto lost = sub->Next({});
  ASSERT_TRUE(lost);
  ASSERT_TRUE(lost->error);
  // The truncated second message must not be delivered: the receiver sees the loss with an empty
  // body, and "<half" is dropped.
  EXPECT_EQ(lost->error->text(), "connection closed");
  EXPECT_TRUE(lost->body.empty());
  EXPECT_EQ(sub->Next({}), nullptr);
  EXPECT_FALSE(first->Ack());  // the connection that delivered it is gone
}

TEST_F(PeerTest, BrokerErrorThenCloseIsReportedWithTheBrokersMessage) {
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    // The script ends here, so the ERROR is followed straight away by the close. The reported
    // reason must be the broker's message and not the bare end of the connection.
    p.WriteFrame(Frame{"ERROR", {{"message", "Subscription limit reached"}}, "details"});
  });
  BmrsConnection bmrs;
  ::testing::internal::CaptureStderr();
  // No ASSERT may stand between starting and ending the stderr capture, since its early return
  // would leave the capture running. The result is therefore kept, Next is guarded by the
  // conditional, and the checks follow once the log is collected.
  auto connected = bmrs.ConnectToBmrs(MakeConfig(peer.port()));
  auto m = connected ? bmrs.subscription()->Next({}) : nullptr;
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(m && m->error);
  // Still a lost connection to the receiver, with the broker's reason.
  EXPECT_EQ(m->error->text(), "connection closed: Subscription limit reached");
  EXPECT_THAT(log, HasSubstr("STOMP broker error: Subscription limit reached"));
  EXPECT_EQ(bmrs.subscription()->Next({}), nullptr);
}

TEST_F(PeerTest, BrokerErrorEndsTheConnectionEvenWhenTheBrokerKeepsItOpen) {
  bool closedByClient = false;
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.WriteFrame(Frame{"ERROR", {{"message", "Unexpected ACK received for message-id [null]"}}, ""});
    // True means that the peer saw the connection end within ten seconds, false that the client
    // left it open.
    closedByClient = p.WaitForClose(std::chrono::seconds(10));
  });
  BmrsConnection bmrs;
  ::testing::internal::CaptureStderr();
  auto connected = bmrs.ConnectToBmrs(MakeConfig(peer.port()));
  auto m = connected ? bmrs.subscription()->Next({}) : nullptr;
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(m && m->error);
  EXPECT_EQ(m->error->text(), "connection closed: Unexpected ACK received for message-id [null]");
  // The join comes before closedByClient is read. bmrs is still alive and nobody has called Close,
  // so the end seen by the peer is the client's own reaction to the ERROR.
  peer.Join();
  EXPECT_TRUE(closedByClient);
}

// Raw bytes to send and the text they must lead to. BadFrameTest compares expected with the error
// that ends the connection, RefusedFrameTest with the refusal attached to a delivered message.
struct BadFrameCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

class BadFrameTest : public PeerTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrameTest, EndsTheConnectionWithAClearError) {
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.Write(GetParam().bytes);
    // The peer does not hang up, so the end of delivery has to come from the client's reaction to
    // the bytes.
    p.WaitForClose(10s);
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port())));
  // An unreadable frame surfaces as one last message with its error set, followed by nullptr for
  // the end of delivery.
  auto m = bmrs.subscription()->Next({});
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->text(), GetParam().expected);
  EXPECT_EQ(bmrs.subscription()->Next({}), nullptr);
}

// Builds a MESSAGE with n filler headers between subscription and ack, so n = 300 gives 302
// headers against a limit of 256. The closing NUL is appended as a one-character string because a
// plain "\0" literal would add nothing.
std::string ManyHeaders(int n) {
  std::string s = "MESSAGE\nsubscription:client-7\n";
  for (int i = 0; i < n; ++i) s += "h" + std::to_string(i) + ":v\n";
  s += "ack:a1\n";  // past the limit: kept all the same
  return s + "\nbody" + std::string(1, '\0');
}

// Commands are case-sensitive, so lower-case "message" is invalid. The s suffix on the literal
// keeps its trailing NUL, which a conversion from a plain C string would cut off.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        BadFrameCase{"InvalidCommand", "message\n\n\0"s,
                     "connection closed: malformed frame: invalid command"}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame past the decoder's limits, or whose body goes on past its
// content-length, whose framing is intact up to a NUL: delivered with the
// reason and what was kept, acknowledged (as the loader does once it is
// quarantined), and the connection goes on: the next message comes on it.
class RefusedFrameTest : public PeerTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(RefusedFrameTest, IsDeliveredRefusedAcknowledgedAndTheNextMessageFollows) {
  std::optional<Frame> ack;
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.Write(GetParam().bytes);
    // The good message is held back until this read returns, so the client has to acknowledge the
    // refused frame before it gets anything more. Both go over the same connection.
    ack = p.ReadFrame();
    p.WriteFrame(Frame{"MESSAGE", {{"subscription", "client-7"}, {"ack", "next"}}, "good"});
    p.WaitForClose(10s);
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port())));
  auto refused = bmrs.subscription()->Next({});
  ASSERT_TRUE(refused);
  // error and refusal mean different things: error says the connection is lost, while refusal
  // marks a single bad frame that can still be acknowledged.
  ASSERT_FALSE(refused->error) << refused->error->text();
  ASSERT_TRUE(refused->refusal);
  EXPECT_EQ(refused->refusal->text(), GetParam().expected);
  // The ack value must survive the refusal, since without it the broker could not be told that the
  // frame is dealt with. In two of the cases the header comes after the point where the limit was
  // passed.
  EXPECT_EQ(refused->Header("ack"), "a1");
  ASSERT_TRUE(refused->Ack());
  auto next = bmrs.subscription()->Next({});
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->error) << next->error->text();
  EXPECT_FALSE(next->refusal);
  EXPECT_EQ(next->body, "good");
  // Closing first lets the script's WaitForClose return at once, so the join does not sit out the
  // ten seconds.
  bmrs.Close();
  peer.Join();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->command, "ACK");
  EXPECT_EQ(ack->Header("id"), "a1");
}

// In the last case content-length 2 covers "a" and the NUL after it. The next byte is "c" where
// the closing NUL should be, so the decoder skips "c<xml/>" up to the final NUL and is back in
// step for the next frame. In HugeHeader the 70000-byte value alone exceeds the 65536-byte limit.
INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrameTest,
    ::testing::Values(
        BadFrameCase{"HeaderWithoutColon", "MESSAGE\nsubscription:client-7\nack:a1\nbroken\n\nx\0"s,
                     "malformed frame: header line without a colon"},
        BadFrameCase{"TooManyHeaders", ManyHeaders(300), "frame too large: more than 256 headers"},
        BadFrameCase{"HugeHeader",
                     "MESSAGE\nsubscription:client-7\nbig:" + std::string(70000, 'x') + "\nack:a1\n\nx\0"s,
                     "frame too large: headers exceed 65536 bytes"},
        // The body goes on past its content-length (a NUL inside the
        // counted part included): read on to the next NUL.
        BadFrameCase{"ContentLengthShorterThanTheBody",
                     "MESSAGE\nsubscription:client-7\nack:a1\ncontent-length:2\n\na\0c<xml/>\0"s,
                     "malformed frame: body longer than its content-length (2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader slower than the broker: the client stops reading from the socket
// while its backlog is full instead of buffering without bound, delivers
// everything in order once the reader catches up, and Close still gets its
// receipt while the backlog is full.
TEST_F(PeerTest, SlowReaderGetsEverythingInOrderAndCloseWorksWithAFullBacklog) {
  // With bodies of a little over 2000 bytes this is about 6 MB. It has to be enough to fill the
  // client's backlog before the first read and again after 1000 messages have been taken.
  constexpr int kCount = 3000;
  std::optional<Frame> disconnect;
  TlsPeer peer(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    std::string flood;
    for (int i = 0; i < kCount; ++i) {
      // The number goes into both the ack header and the start of the body, which lets the reader
      // below check the order.
      flood += *EncodeFrame(Frame{"MESSAGE", {{"subscription", "client-7"}, {"ack", std::to_string(i)}},
                                  std::to_string(i) + std::string(2000, '.')});
    }
    p.Write(flood);  // blocks while the client has stopped reading
    // Reached only when the flood has been written out, so a DISCONNECT sent earlier waits in the
    // socket until the client has read enough to unblock the peer. Other frames are skipped, and
    // ten seconds without a frame ends the loop.
    while (auto f = p.ReadFrame(10s)) {
      if (f->command == "DISCONNECT") {
        disconnect = f;
        p.WriteFrame(Frame{"RECEIPT", {{"receipt-id", std::string(f->Header("receipt"))}}, {}});
        break;
      }
    }
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(peer.port())));
  auto sub = bmrs.subscription();
  auto stomp = bmrs.stompConnection();
  metrics::Registry registry;
  AddBmrsMetrics(registry, bmrs);
  // The broker runs ahead and fills the backlog: the client stops reading,
  // and says so.
  EXPECT_TRUE(voltarine::testing::WaitUntil([&] { return stomp->readingPaused(); }));
  // The newlines around the pattern make it match a whole sample line, so the value must be
  // exactly 1.
  EXPECT_NE(registry.Render().find("\nvoltarine_bmrs_reading_paused 1\n"), std::string::npos) << registry.Render();
  // Taking a third of the messages makes room, so the client resumes reading and the peer's
  // blocked write moves on.
  for (int i = 0; i < 1000; ++i) {
    auto m = sub->Next({});
    ASSERT_TRUE(m && !m->error) << i;
    ASSERT_EQ(m->Header("ack"), std::to_string(i));
  }
  // The backlog fills up again.
  EXPECT_TRUE(voltarine::testing::WaitUntil([&] { return stomp->readingPaused(); }));
  // Close's steps, with the receipt's outcome visible: ending delivery lets
  // the client read again, so the RECEIPT behind the backlog arrives.
  sub->Close();
  // The wait has to cover the client reading the rest of the flood, because the peer sees the
  // DISCONNECT only after its own write has finished.
  auto receipt = bmrs.stompConnection()->Disconnect(20s);
  EXPECT_TRUE(receipt) << receipt.error().text();
  bmrs.Close();
  peer.Join();
  ASSERT_TRUE(disconnect);
}

TEST_F(PeerTest, CertificateForAnotherHostIsRefused) {
  // The client is made to trust this CA below, so the host name is the one thing left that can
  // fail the verification.
  TestPki other = testing::MakeTestPki({"elsewhere.example"}, {});
  auto ca = testing::WriteFile(dir_->path() / "other-ca.pem", other.caPem);
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  TlsPeer peer(other, [](PeerConnection&) {});
  BmrsConnection bmrs;
  auto s = bmrs.ConnectToBmrs(MakeConfig(peer.port()));
  // Restored before the first ASSERT, whose early return would otherwise leave later tests
  // trusting the wrong CA.
  setenv("SSL_CERT_FILE", (dir_->path() / "ca.pem").c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("failed to connect to BMRS: "));
  EXPECT_THAT(s.error().text(), HasSubstr("certificate verify failed"));
  EXPECT_FALSE(bmrs.stompConnection());
}

TEST_F(PeerTest, CertificateFromAnUntrustedAuthorityIsRefused) {
  // The names are right this time, so the refusal can come only from the unknown issuer. The
  // previous test is the reverse: a trusted issuer with the wrong name.
  TestPki stranger = testing::MakeTestPki({"localhost"}, {"127.0.0.1"});  // CA not in SSL_CERT_FILE
  TlsPeer peer(stranger, [](PeerConnection&) {});
  BmrsConnection bmrs;
  auto s = bmrs.ConnectToBmrs(MakeConfig(peer.port()));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("failed to connect to BMRS: "));
  EXPECT_THAT(s.error().text(), HasSubstr("certificate verify failed"));
}

TEST_F(PeerTest, UnreachablePortFailsAfterTheConnectingLine) {
  // Nothing listens on this port any more, so the connect attempt is refused at once and does not
  // run into a timeout.
  std::uint16_t port = testing::UnusedPort();
  BmrsConnection bmrs;
  ::testing::internal::CaptureStderr();
  auto s = bmrs.ConnectToBmrs(MakeConfig(port));
  // The capture ends before the checks can return early. The regex_match below has to cover the
  // whole capture, so any additional log line fails the test.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("failed to connect to BMRS: "));
  EXPECT_THAT(s.error().text(), HasSubstr("refused"));
  // "YYYY/MM/DD HH:MM:SS +ZZZZ INFO Connecting to  localhost:PORT" with two blanks.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} INFO Connecting to  localhost:)" +
                                              std::to_string(port) + "\n")))
      << log;
}

TEST_F(PeerTest, ReconnectReplacesTheOldConnectionAndEndsItsDelivery) {
  TlsPeer first(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.WaitForClose(10s);
  });
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(first.port())));
  // Held across the reconnect to show what a receiver still waiting on the old subscription would
  // see.
  auto oldSub = bmrs.subscription();
  TlsPeer second(*pki_, [&](PeerConnection& p) {
    Handshake(p);
    p.ReadFrame();
    p.WriteFrame(Frame{"MESSAGE", {{"subscription", "client-7"}, {"ack", "n1"}}, "new"});
    p.WaitForClose(10s);
  });
  ASSERT_TRUE(bmrs.ConnectToBmrs(MakeConfig(second.port())));
  first.Join();  // the old connection was closed
  // A deliberate replacement ends delivery with a plain nullptr. A lost connection would first
  // have delivered a message with its error set.
  EXPECT_EQ(oldSub->Next({}), nullptr);
  auto m = bmrs.subscription()->Next({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "new");
  // second is declared after bmrs and so is destroyed first, and its destructor joins a script
  // that waits for the close. Without this call the test would stall there for up to ten seconds.
  bmrs.Close();
}

}  // namespace
}  // namespace voltarine::bmrs
