#include "app/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"

namespace voltarine::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
struct sigaction gPrevious[std::size(kSignals)];

// The write end of the pipe the handler wakes the watcher through; the
// number of signals received. Both touched by the handler, so lock-free.
std::atomic<int> gWakeFd{-1};
std::atomic<int> gReceived{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int sig) {
  if (gReceived.fetch_add(1) == 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    const int saved = errno;
    (void)!write(gWakeFd.load(), &byte, 1);
    errno = saved;
    return;
  }
  // The second one: as the signal would have ended the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

void Watch(int readFd, std::stop_source stop) {
  unsigned char byte = 0;
  ssize_t n;
  while ((n = read(readFd, &byte, 1)) < 0 && errno == EINTR) {
  }
  close(readFd);
  if (n == 1 && byte != 0) {
    Logf("received {}, stopping", strsignal(byte));
    stop.request_stop();
  }
}

}  // namespace

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Install(std::stop_source stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("setting up the signal handlers: {}", std::strerror(errno));
  gReceived = 0;
  gWakeFd = fds[1];
  std::unique_ptr<StopOnSignals> out(new StopOnSignals());
  out->watcher_ = std::thread(Watch, fds[0], std::move(stop));
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
  return out;
}

StopOnSignals::~StopOnSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  const int fd = gWakeFd.exchange(-1);
  if (gReceived.load() == 0) {
    const unsigned char none = 0;  // wakes the watcher without a stop
    (void)!write(fd, &none, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  close(fd);
}

}  // namespace voltarine::app
