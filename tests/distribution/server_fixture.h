// Test support for the message server: a server on a thread of the test,
// its queue in a temporary home folder, subscribers run as child processes
// (ws_client.py, on python3-websockets), and the stores read back once the
// server has stopped.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "distribution/message_server.h"
#include "store_fixture.h"
#include "support/wait.h"

namespace voltarine::distribution::testing {

inline const std::vector<std::string> kTypes = {"BOALF", "FREQ", "PN"};

class ServerFixture : public HomeFixture {
 protected:
  void TearDown() override {
    StopServer();
    HomeFixture::TearDown();
  }

  void StartServer(std::chrono::nanoseconds interval = std::chrono::milliseconds(100),
                   std::vector<QueueOption> options = {}, ServerSettings settings = {}) {
    server_.emplace(std::move(settings));
    thread_ = std::jthread([this, interval, options](std::stop_token stop) {
      status_ = server_->Start(stop, 0, "Voltarine", kTypes, interval, options);
    });
    port_ = server_->WaitForPort({});
    ASSERT_NE(port_, 0) << (status_ ? "" : status_.error().text());
    queue_ = server_->WaitForQueue({});
    ASSERT_NE(queue_, nullptr);
  }

  void StopServer() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  std::string Url(const std::string& pathAndQuery, const std::string& host = "127.0.0.1") const {
    return "ws://" + host + ":" + std::to_string(port_) + pathAndQuery;
  }

  static std::unique_ptr<ChildProcess> Client(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", VOLTARINE_WS_CLIENT});
    return std::make_unique<ChildProcess>(args);
  }

  // Waits until the subscriber's poller has written its subscriptions and
  // polled once.
  void WaitSubscribed(const std::string& id) {
    ASSERT_TRUE(voltarine::testing::WaitUntil([&] { return queue_->HasPending(id).has_value(); }))
        << id << " never subscribed";
  }

  // Waits (up to timeout) until the server holds exactly count subscribers.
  bool WaitSubscriberCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return voltarine::testing::WaitUntil([&] { return server_->SubscriberCount() == count; }, timeout);
  }

  // The subscription records on disk (read once the server has stopped).
  std::set<std::string> SubscriptionKeys() {
    std::set<std::string> keys;
    for (const auto& [k, v] : ReadAll(home() / "Voltarine" / "msg.db")) {
      if (k.starts_with("subscriptions:")) keys.insert(k);
    }
    return keys;
  }

  // The subscribers on disk that were given or are owed a message: a
  // cursor record, or a subscription covering a message of the log (read
  // once the server has stopped).
  std::set<std::string> SubscribersWithMessages() {
    std::set<std::string> names;
    std::string lastLog;
    const auto msg = ReadAll(home() / "Voltarine" / "msg.db");
    for (const auto& [k, v] : msg) {
      if (k.starts_with("log:")) lastLog = k.substr(4);
      if (k.starts_with("cursor:")) names.insert(k.substr(7));
    }
    for (const auto& [k, v] : msg) {
      if (!k.starts_with("subscriptions:") || lastLog.empty()) continue;
      if (v.empty() || v <= lastLog) names.insert(k.substr(k.find(':', k.find(" &") + 2) + 1));
    }
    return names;
  }

  std::optional<MessageServer> server_;
  std::jthread thread_;
  Status status_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Queue> queue_;
};

}  // namespace voltarine::distribution::testing
