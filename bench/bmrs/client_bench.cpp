// The client's own capacity, without a broker's limits: a scripted TLS peer
// on loopback floods N typical MESSAGE frames (1-5 KB XML) as fast as the
// client takes them, and the client receives and acknowledges them the way
// the pipeline does (receiver thread -> bounded queue of 10 -> loader thread
// that sends ACK). Reports messages per second and the client's CPU time
// per message (the process's CPU less the peer thread's).
//
//   build/bench/bmrs/bmrs_client_bench [messages]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bmrs/bmrs_connection.h"
#include "bmrs/test_pki.h"
#include "bmrs/tls_peer.h"
#include "core/channel.h"
#include "sample_messages.h"
#include "support/services.h"

using namespace voltarine;
using namespace voltarine::bmrs;
using Clock = std::chrono::steady_clock;

namespace {

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 50000;
  voltarine::testing::TempDir dir;
  auto pki = bmrs::testing::MakeTestPki({"localhost"}, {"127.0.0.1"});
  setenv("SSL_CERT_FILE", bmrs::testing::WriteFile(dir.path() / "ca.pem", pki.caPem).c_str(), 1);

  std::vector<std::string> frames;
  std::size_t bodyBytes = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    std::string body = bench::SampleBody(5 + (i * 7) % 22, i);
    frames.push_back(bench::SampleMessageFrame(body, i));
  }
  for (std::size_t i = 0; i < count; ++i) bodyBytes += frames[i % frames.size()].size();

  std::atomic<double> peerCpu{0};
  std::atomic<std::uint64_t> acks{0};
  bmrs::testing::TlsPeer peer(pki, [&](bmrs::testing::PeerConnection& p) {
    auto connect = p.ReadFrame();
    p.WriteFrame(Frame{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "0,0"}}, {}});
    p.ReadFrame();  // SUBSCRIBE
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
      p.Write(frames[i % frames.size()]);
      if (i % 64 == 63) {  // take the ACKs that have come, so neither side's buffers fill
        while (auto f = p.ReadFrame(std::chrono::milliseconds(0))) {
          if (f->command == "ACK") ++seen;
        }
      }
    }
    while (seen < count) {
      auto f = p.ReadFrame(std::chrono::seconds(10));
      if (!f) break;
      if (f->command == "ACK") ++seen;
    }
    acks = seen;
    peerCpu = ThreadCpu();
    auto disconnect = p.ReadFrame(std::chrono::seconds(10));
    if (disconnect) p.WriteFrame(Frame{"RECEIPT", {{"receipt-id", std::string(disconnect->Header("receipt"))}}, {}});
  });

  Config config;
  config.BmrsHost = "localhost";
  config.BmrsPort = peer.port();
  config.BmrsTopic = "/topic/bmrsTopic";
  config.BmrsUsername = config.BmrsPassword = "key";
  config.ClientId = "client-1";  // the subscription the sample frames name
  const double cpu0 = ProcessCpu();
  const auto start = Clock::now();
  BmrsConnection bmrs;
  if (auto s = bmrs.ConnectToBmrs(config); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  Channel<std::shared_ptr<const Message>> parsed(10);
  std::jthread receiver([&](std::stop_token stop) {
    auto sub = bmrs.subscription();
    while (auto m = sub->Next(stop)) {
      if (!parsed.Send(std::move(m), stop)) break;
    }
    parsed.Close();
  });
  std::size_t received = 0;
  while (received < count) {
    auto m = parsed.Receive();
    if (!m || (*m)->error) break;
    if (!(*m)->Ack()) break;
    ++received;
  }
  bmrs.Close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  receiver.join();
  peer.Join();
  const double clientCpu = ProcessCpu() - cpu0 - peerCpu.load();
  std::printf("client received and acknowledged %zu of %zu messages (%zu ACKs seen by the peer) in %.2f s: "
              "%.0f messages/s, %.1f MB/s\n",
              received, count, static_cast<std::size_t>(acks.load()), seconds, received / seconds,
              bodyBytes / 1e6 / seconds);
  std::printf("client CPU %.2f s (%.1f us per message); peer CPU %.2f s\n", clientCpu,
              1e6 * clientCpu / static_cast<double>(count), peerCpu.load());
  return received == count ? 0 : 1;
}
