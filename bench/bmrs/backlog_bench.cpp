// Drains a backlog of typical BMRS messages (1-5 KB XML) from the local
// ActiveMQ broker the way the pipeline does: a receiver thread reads the
// durable subscription and hands each message over a bounded queue of 10 to
// a loader thread, which acknowledges it. Reports messages per second and
// the CPU time of this process (the client) beside the broker's, read from
// /proc, over the same interval.
//
//   set -a; . $(scripts/services envfile); set +a
//   SSL_CERT_FILE=$VOLTARINE_TEST_CA build/bench/bmrs/bmrs_backlog_bench [messages]
//
// To profile the drain alone: "bmrs_backlog_bench N publish" builds the
// backlog and prints its tag; "bmrs_backlog_bench N drain TAG" drains it.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bmrs/bmrs_connection.h"
#include "bmrs/stomp_publisher.h"
#include "core/channel.h"
#include "sample_messages.h"

using namespace voltarine;
using namespace voltarine::bmrs;
using Clock = std::chrono::steady_clock;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: run scripts/services start activemq and load its envfile\n", name);
    std::exit(2);
  }
  return v;
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by a process, from /proc/PID/stat; -1 if unknown.
double ProcessCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads named "stomp-io" (the STOMP
// client's I/O threads), from /proc/self/task.
double StompThreadCpuSeconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "stomp-io") continue;
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

long BrokerPid(const std::string& caPath) {
  auto pidfile = std::filesystem::path(caPath).parent_path().parent_path() / "broker.pid";
  std::ifstream in(pidfile);
  long pid = -1;
  in >> pid;
  return pid;
}

void Check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::string mode = argc > 2 ? argv[2] : "all";
  Config config;
  config.BmrsHost = Env("VOLTARINE_BROKER_HOST");
  config.BmrsPort = static_cast<std::uint16_t>(std::stoi(Env("VOLTARINE_BROKER_PORT")));
  config.BmrsUsername = config.BmrsPassword = Env("VOLTARINE_BROKER_KEY");
  const std::string ca = Env("VOLTARINE_TEST_CA");
  setenv("SSL_CERT_FILE", ca.c_str(), 0);
  std::mt19937_64 rng{std::random_device{}()};
  const std::string tag = mode == "drain" && argc > 3 ? argv[3] : std::to_string(rng() % 1000000000);
  config.BmrsTopic = "/topic/bmrsTopic.bench-" + tag;
  config.ClientId = "bench-" + tag;
  config.HeartbeatInSeconds = 240;

  // Register the durable subscriber, then build the backlog while it is away.
  if (mode != "drain") {
    BmrsConnection bmrs;
    Check(bmrs.ConnectToBmrs(config), "subscribe");
    bmrs.Close();
  }
  std::vector<std::string> bodies;
  std::size_t bodyBytes = 0;
  for (std::size_t i = 0; i < 64; ++i) bodies.push_back(bench::SampleBody(5 + (i * 7) % 22, i));  // ~1-5 KB
  for (std::size_t i = 0; i < count; ++i) bodyBytes += bodies[i % bodies.size()].size();
  if (mode != "drain") {
    auto tls = TlsConnection::Dial(config.BmrsHost, config.BmrsPort);
    Check(tls ? Ok() : Status(std::unexpected(tls.error())), "dial");
    voltarine::testing::StompPublisher::Options options;
    options.login = options.passcode = config.BmrsUsername;
    auto stomp = voltarine::testing::StompPublisher::Connect(*tls, options);
    Check(stomp ? Ok() : Status(std::unexpected(stomp.error())), "connect");
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& body = bodies[i % bodies.size()];
      Frame send{"SEND", {{"destination", config.BmrsTopic}, {"persistent", "true"}, {"type", "PN"}}, body};
      bool last = i + 1 == count;
      Check((*stomp)->Send(std::move(send), last ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(0)),
            "publish");
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("published %zu messages (%.1f MB of bodies) in %.2f s: %.0f messages/s\n", count, bodyBytes / 1e6, s,
                count / s);
    Check((*stomp)->Disconnect(), "disconnect");
  }
  if (mode == "publish") {
    std::printf("tag %s\n", tag.c_str());
    return 0;
  }

  const long brokerPid = BrokerPid(ca);
  const double brokerCpu0 = brokerPid > 0 ? ProcessCpuSeconds(brokerPid) : -1;
  const double selfCpu0 = SelfCpuSeconds();
  const auto start = Clock::now();

  BmrsConnection bmrs;
  Check(bmrs.ConnectToBmrs(config), "reconnect");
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
    if (!m || (*m)->error) {
      std::fprintf(stderr, "delivery ended after %zu messages%s%s\n", received, m ? ": " : "",
                   m ? (*m)->error->text().c_str() : "");
      return 1;
    }
    Check((*m)->Ack(), "ack");
    ++received;
  }
  const double ioCpu = StompThreadCpuSeconds();  // before Close ends the I/O thread
  bmrs.Close();  // DISCONNECT waits for the receipt: every ACK has reached the broker
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  receiver.join();
  const double selfCpu = SelfCpuSeconds() - selfCpu0;
  const double brokerCpu = brokerPid > 0 ? ProcessCpuSeconds(brokerPid) - brokerCpu0 : -1;

  std::printf("received and acknowledged %zu messages in %.2f s: %.0f messages/s (%.1f MB/s of bodies)\n", count,
              seconds, count / seconds, bodyBytes / 1e6 / seconds);
  std::printf("client process CPU %.2f s (%.0f%% of one core, %.1f us per message), of which the STOMP I/O thread "
              "%.2f s (%.1f us per message)",
              selfCpu, 100 * selfCpu / seconds, 1e6 * selfCpu / static_cast<double>(count), ioCpu,
              1e6 * ioCpu / static_cast<double>(count));
  if (brokerCpu >= 0) {
    std::printf("; broker CPU %.2f s (%.0f%% of one core); share of the CPU used: client process %.1f%%, "
                "STOMP I/O thread %.1f%%",
                brokerCpu, 100 * brokerCpu / seconds, 100 * selfCpu / (selfCpu + brokerCpu),
                100 * ioCpu / (selfCpu + brokerCpu));
  }
  std::printf("\n");
  return 0;
}
