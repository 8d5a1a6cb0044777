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

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction gPrevious[std::size(kSignals)];

// The write end of the pipe the handler wakes the watcher through; the
// number of stop signals received. Both touched by the handler, so lock-free.
std::atomic<int> gWakeFd{-1};
std::atomic<int> gStops{0};
static_assert(std::atomic<int>::is_always_lock_free);

void Wake(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!write(gWakeFd.load(), &byte, 1);
  errno = saved;
}

void OnSignal(int sig) {
  if (sig == SIGHUP || gStops.fetch_add(1) == 0) {
    Wake(sig);
    return;
  }
  // The second stop: as the signal would have ended the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallHandler(int sig, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, previous);
}

// Reads the signals the handler passes on until the byte 0 (the end).
void Watch(int readFd, std::stop_source stop) {
  while (true) {
    unsigned char byte = 0;
    ssize_t n = read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte == 0) break;
    if (byte == SIGHUP) {
      Logf("received {}: nothing to reload now", strsignal(byte));
      continue;
    }
    Logf("received {}, stopping", strsignal(byte));
    stop.request_stop();
  }
  close(readFd);
}

}  // namespace

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Install(std::stop_source stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("setting up the signal handlers: {}", std::strerror(errno));
  gStops = 0;
  gWakeFd = fds[1];
  std::unique_ptr<StopOnSignals> out(new StopOnSignals());
  out->watcher_ = std::thread(Watch, fds[0], std::move(stop));
  for (std::size_t i = 0; i < std::size(kSignals); ++i) InstallHandler(kSignals[i], &gPrevious[i]);
  return out;
}

void StopOnSignals::HandleHangUpAgain() { InstallHandler(SIGHUP, nullptr); }

StopOnSignals::~StopOnSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  const int fd = gWakeFd.exchange(-1);
  const unsigned char end = 0;  // ends the watcher
  (void)!write(fd, &end, 1);
  if (watcher_.joinable()) watcher_.join();
  close(fd);
}

}  // namespace voltarine::app
