/*
 * Downloads files on a few worker threads placed between two bounded channels: blobs enter through
 * `jobs`, and each worker sends a blob with its result to `done`. One stop source, set off by the
 * caller's token or the destructor, ends the waits on both channels and is also given to the
 * clients. Closing `jobs` lets the workers run out of work, which in turn ends the reader's loop.
 */
#include "archive/download_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace voltarine::archive {

struct DownloadPool::State {
  explicit State(std::size_t workers, std::stop_token parent)
      : jobs(workers), done(workers), onParentStop(std::move(parent), [this] { stop.request_stop(); }) {}

  // Stopped by the parent token or by the destructor.
  std::stop_source stop;
  Channel<BlobEntry> jobs;
  Channel<Download> done;
  std::atomic<int> running{0};  // workers still taking jobs; the last one closes `done`
  // Declared after `stop`, because the callback runs at once when the parent has already stopped.
  std::stop_callback<std::function<void()>> onParentStop;
  std::vector<std::jthread> threads;
};

namespace {

void Work(DownloadPool::State& state, ArchiveClient client) {
  std::stop_token stop = state.stop.get_token();
  while (std::optional<BlobEntry> blob = state.jobs.Receive(stop)) {
    Result<std::string> body = client.Download(blob->name);
    if (!state.done.Send(Download{.blob = std::move(*blob), .body = std::move(body)}, stop)) break;
  }
  // fetch_sub gives the count before the subtraction, so the last worker sees 1; closing any
  // sooner would cut off results still to come.
  if (state.running.fetch_sub(1) == 1) state.done.Close();
}

}  // namespace

DownloadPool::DownloadPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DownloadPool>> DownloadPool::Start(const ArchiveOptions& options, int workers,
                                                          std::stop_token stop) {
  if (workers < 1) return Fail("a download pool needs at least one worker");
  auto state = std::make_unique<State>(static_cast<std::size_t>(workers), std::move(stop));
  std::vector<ArchiveClient> clients;
  for (int i = 0; i < workers; ++i) {
    Result<ArchiveClient> client = ArchiveClient::Open(options, state->stop.get_token());
    if (!client) return std::unexpected(client.error());
    clients.push_back(std::move(*client));
  }
  // Set before any thread starts, or a quick worker would count down from 0 and `done` would never
  // be closed.
  state->running = workers;
  State& shared = *state;
  for (ArchiveClient& client : clients) {
    state->threads.emplace_back([&shared, c = std::move(client)]() mutable { Work(shared, std::move(c)); });
  }
  return std::unique_ptr<DownloadPool>(new DownloadPool(std::move(state)));
}

DownloadPool::~DownloadPool() {
  state_->stop.request_stop();
  state_->jobs.Close();
  state_->threads.clear();  // joins
}

bool DownloadPool::Submit(BlobEntry blob) { return state_->jobs.Send(std::move(blob), state_->stop.get_token()); }

void DownloadPool::Close() { state_->jobs.Close(); }

std::optional<Download> DownloadPool::Next() { return state_->done.Receive(state_->stop.get_token()); }

}  // namespace voltarine::archive
