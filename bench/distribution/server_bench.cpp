// The message server as a process of its own, driven by the load script.
//
// Usage: distribution_server_bench <interval ms>
// Runs the server on a port chosen by the system (HOME names the queue's
// folder), prints "PORT <n>", then reads commands on standard input:
//   enqueue <type> <count> <gap ms>  enqueue count messages, gap apart, each
//                                    [{"ts":"<unix time in microseconds>"}],
//                                    then print "ENQUEUED <count>"
//   quit (or end of input)           stop the server and exit
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "distribution/message_server.h"

using namespace voltarine;
using namespace voltarine::distribution;

int main(int argc, char** argv) {
  std::chrono::milliseconds interval(argc > 1 ? std::stoi(argv[1]) : 100);
  const std::vector<std::string> types = {"FREQ", "PN"};
  MessageServer server;
  Status status;
  std::jthread serving([&](std::stop_token stop) {
    status = server.Start(stop, 0, "Voltarine", types, interval, {});
  });
  std::uint16_t port = server.WaitForPort({});
  auto queue = server.WaitForQueue({});
  if (port == 0 || !queue) {
    serving.join();
    std::fprintf(stderr, "server did not start: %s\n", status ? "" : status.error().text().c_str());
    return 1;
  }
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "enqueue") {
      std::string type;
      int count = 0, gap = 0;
      in >> type >> count >> gap;
      for (int i = 0; i < count; ++i) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        if (auto s = queue->Enqueue(type, fmt::format(R"([{{"ts":"{}"}}])", us)); !s) {
          std::fprintf(stderr, "enqueue failed: %s\n", s.error().text().c_str());
        }
        if (gap > 0 && i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
      std::printf("ENQUEUED %d\n", count);
      std::fflush(stdout);
    }
  }
  serving.request_stop();
  serving.join();
  return status ? 0 : 1;
}
