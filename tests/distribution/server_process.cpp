// A message server in a process of its own, for tests that change what the
// whole process has (its open-files limit). A fresh process, not a fork of
// the test: LevelDB's background thread does not survive a fork.
//
// Usage: distribution_server_process <open-files limit> <request deadline ms> <ping interval ms>
// Sets the open-files limit (soft and hard), serves on a port chosen by the
// system (HOME names the queue's folder) and prints "PORT <n>"; then
// enqueues a FREQ message "tick" every 20 ms until standard input closes,
// stops the server and exits 0. An enqueue that fails prints
// "FAILED <error>" and exits 5; a server that ends with an error exits 6.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "distribution/message_server.h"

using namespace voltarine;
using namespace voltarine::distribution;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  rlim_t files = std::stoul(argv[1]);
  rlimit limit{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  ServerSettings settings;
  settings.requestDeadline = std::chrono::milliseconds(std::stoi(argv[2]));
  settings.pingInterval = std::chrono::milliseconds(std::stoi(argv[3]));
  MessageServer server(settings);
  Status status;
  std::jthread serving([&](std::stop_token stop) {
    status = server.Start(stop, 0, "Voltarine", {"BOALF", "FREQ", "PN"}, std::chrono::milliseconds(10), {});
  });
  std::uint16_t port = server.WaitForPort({});
  auto queue = server.WaitForQueue({});
  if (port == 0 || !queue) return 4;
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  int code = 0;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (::poll(&input, 1, 20) == 0) {
    if (auto s = queue->Enqueue("FREQ", "tick"); !s) {
      std::printf("FAILED %s\n", s.error().text().c_str());
      code = 5;
      break;
    }
  }
  serving.request_stop();
  serving.join();
  std::fflush(stdout);
  return code != 0 ? code : status ? 0 : 6;
}
