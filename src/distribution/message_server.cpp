// The message server's lifecycle: Start (the queue, the listener, the
// threads), the tokens file re-read at SIGHUP, and the stop. One of the
// server's Asio files; the listener and the connections are in listener.cpp
// and subscriber_connection.cpp.
#include "distribution/message_server.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "core/log.h"
#include "distribution/admission.h"
#include "distribution/listener.h"
#include "distribution/offload.h"
#include "distribution/open_files.h"
#include "distribution/subscriber_connection.h"
#include "distribution/subscriber_tokens.h"

namespace voltarine::distribution {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Threads running the connections' coroutines, and threads for the queue's
// LevelDB work (which may wait for the disk).
constexpr int kIoThreads = 2;
constexpr int kStoreThreads = 2;

// What one Start runs on. The members are destroyed in the reverse order:
// the sockets first, then the io_context with the connections it still
// holds (they leave the admission as they go), then the admission.
struct Runtime {
  // Emplaced once the queue is open, before the first connection; constant
  // from then on.
  std::optional<Admission> admission;
  std::optional<SubscriberService> service;

  asio::io_context ioc{kIoThreads};
  asio::thread_pool storeThreads{kStoreThreads};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> hangUp;  // SIGHUP re-reads the tokens file, if any
};

// Raises the open-files limit and logs what it did; a failure costs nothing
// but the raise.
void raiseOpenFilesLimit() {
  Result<OpenFilesLimit> limit = RaiseOpenFilesLimit();
  if (!limit) {
    Logf(LogLevel::kWarning, "error raising the open-files limit: {}", limit.error());
  } else if (limit->now != limit->before) {
    Logf("open-files limit raised from {} to {}", limit->before, limit->now);
  }
}

// The tokens of path; null (no token asked) when path is empty.
[[nodiscard]] Result<std::shared_ptr<const SubscriberTokens>> loadTokens(const std::string& path) {
  if (path.empty()) return nullptr;
  Result<SubscriberTokens> tokens = SubscriberTokens::Load(path);
  if (!tokens) return std::unexpected(tokens.error());
  return std::make_shared<const SubscriberTokens>(std::move(*tokens));
}

// How many sockets the server may hold, counted once the queue's stores are
// open: what they hold now stays theirs, and the reserve covers the files
// they open later.
std::size_t socketBudget(const ServerSettings& settings) {
  const std::uint64_t openFiles = OpenFilesSoftLimit();
  const std::size_t budget = SocketBudget(openFiles, OpenDescriptors(), settings.reservedDescriptors);
  if (budget < settings.maxSubscribers) {
    Logf("at most {} subscriber sockets at once under the open-files limit of {}", budget, openFiles);
  }
  return budget;
}

// Re-reads the tokens file at every SIGHUP; a file that cannot be read
// leaves the tokens in force. Without a tokens file a SIGHUP is only logged:
// it must not end the process either way.
asio::awaitable<void> reloadTokensOnHangUp(Runtime& server, const std::string& path) {
  while (true) {
    auto [ec, signal] = co_await server.hangUp->async_wait(kNoThrow);
    if (ec) co_return;
    if (path.empty()) {
      LogLine("received SIGHUP: no subscriber tokens file, nothing to reload");
      continue;
    }
    auto load = [path] { return SubscriberTokens::Load(path); };
    Result<SubscriberTokens> loaded = co_await Offload(server.storeThreads, std::move(load));
    if (!loaded) {
      Logf(LogLevel::kWarning, "error re-reading subscriber tokens: {}; the tokens in force are kept", loaded.error());
      continue;
    }
    Logf("subscriber tokens re-read from {}: {} subscribers", path, loaded->size());
    server.admission->ReplaceTokens(std::make_shared<const SubscriberTokens>(std::move(*loaded)));
  }
}

// Binds the listener; a failure is the error Start returns.
[[nodiscard]] Status listenOn(Runtime& server, const std::string& address, std::uint64_t port) {
  if (port > 65535) return Failf("listen tcp :{}: invalid port", port);
  tcp::acceptor& acceptor = server.acceptor.emplace(server.ioc);
  if (error_code ec = Listen(acceptor, address, static_cast<std::uint16_t>(port)); ec) {
    return Failf("listen tcp {}:{}: {}", address == "0.0.0.0" ? "" : address, port, ec.message());
  }
  return Ok();
}

// Serves until stop fires: the listener, the SIGHUP handler and the
// connections on the io_context's threads (this one among them). The stop
// closes the listener and stops the io_context; open connections are not
// waited for (they are dropped with the io_context). LevelDB work in flight
// finishes before this returns; its results are dropped with the io_context.
void serve(Runtime& server, std::stop_token stop, const std::string& tokensFile) {
  asio::co_spawn(server.ioc, AcceptSubscribers(*server.acceptor, *server.service), asio::detached);
  server.hangUp.emplace(server.ioc, SIGHUP);
  asio::co_spawn(server.ioc, reloadTokensOnHangUp(server, tokensFile), asio::detached);
  {
    std::stop_callback onStop(stop, [&] {
      asio::post(server.ioc, [&] {
        error_code ignored;
        server.acceptor->close(ignored);
        server.hangUp->cancel(ignored);
        server.ioc.stop();
      });
    });
    std::vector<std::thread> threads;
    for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { server.ioc.run(); });
    server.ioc.run();
    for (auto& t : threads) t.join();
  }
  server.storeThreads.join();
}

}  // namespace

Status MessageServer::Start(std::stop_token stop, std::uint64_t port, std::string queueName,
                            const std::vector<std::string>& messageTypes, std::chrono::nanoseconds serverInterval,
                            std::vector<QueueOption> options, const std::string& address) {
  struct EndMark {
    MessageServer* self;
    ~EndMark() { self->markEnded(); }
  } endMark{this};

  raiseOpenFilesLimit();
  auto server = std::make_unique<Runtime>();
  auto tokens = loadTokens(settings_.tokensFile);
  if (!tokens) return std::unexpected(tokens.error());
  auto opened = openQueue(stop, std::move(queueName), std::move(options));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<Queue> queue = *opened;
  struct CloseQueue {
    std::shared_ptr<Queue> queue;
    ~CloseQueue() { (void)queue->Close(); }  // nobody to report to on the way out
  } closeQueue{queue};

  Admission& admission =
      server->admission.emplace(settings_, subscribers_, queue, messageTypes, std::move(*tokens), socketBudget(settings_));
  server->service.emplace(SubscriberService{.settings = settings_,
                                            .admission = admission,
                                            .queue = queue,
                                            .interval = std::max(serverInterval, std::chrono::nanoseconds::zero()),
                                            .storeThreads = server->storeThreads});
  publishQueue(queue);

  Logf("Opening MessageServer on {}:{}", address, port);
  if (Status listening = listenOn(*server, address, port); !listening) return listening;
  publishPort(server->acceptor->local_endpoint().port());
  serve(*server, stop, settings_.tokensFile);
  server.reset();
  return Ok();
}

// Builds and opens the queue. An option of the caller's comes after the
// server's own, and wins. The queue is open to every type: a subscriber who
// names none gets every message, of a type outside Start's messageTypes too,
// which bound only what a subscriber may name (admission.h).
Result<std::shared_ptr<Queue>> MessageServer::openQueue(std::stop_token stop, std::string queueName,
                                                        std::vector<QueueOption> options) const {
  options.insert(options.begin(), MaxSubscriberIdsQueueOption(settings_.maxSubscriptions));
  auto made = NewQueue(stop, std::move(queueName), {}, std::move(options));
  if (!made) return std::unexpected(made.error());
  if (auto s = (*made)->Open(); !s) return std::unexpected(s.error());
  return *made;
}

void MessageServer::publishQueue(std::shared_ptr<Queue> queue) {
  std::lock_guard lock(mu_);
  queue_ = std::move(queue);
  cv_.notify_all();
}

void MessageServer::publishPort(std::uint16_t port) {
  std::lock_guard lock(mu_);
  port_ = port;
  cv_.notify_all();
}

void MessageServer::markEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::shared_ptr<Queue> MessageServer::WaitForQueue(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return queue_ != nullptr || ended_; });
  return stop.stop_requested() && !queue_ ? nullptr : queue_;
}

std::uint16_t MessageServer::WaitForPort(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return port_ != 0 || ended_; });
  return port_;
}

}  // namespace voltarine::distribution
