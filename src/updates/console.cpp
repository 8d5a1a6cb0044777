/*
 * Puts a changed terminal mode in force and takes it back, both in normal flow and from a signal
 * handler. Capture reads the current state and installs the guard before Apply sets the changed
 * mode, so the handlers are in place when the mode changes. A signal handler is given no object,
 * so the state it restores lives in file-level variables.
 */
#include "updates/console.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace voltarine::updates {
namespace {

// What the signal path restores; set while a changed state is in force.
volatile std::sig_atomic_t gGuardActive = 0;
int gGuardFd = -1;
termios gGuardState;

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
struct sigaction gPrevious[std::size(kSignals)];

void RestoreAndReraise(int sig) {
  if (gGuardActive) tcsetattr(gGuardFd, TCSANOW, &gGuardState);
  // Carry on as the signal would have without us.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &gPrevious[i], nullptr);
  }
  // sig is blocked while its handler runs, so this raise takes effect on return, when the previous
  // action is back in place.
  raise(sig);
}

bool InstallGuard(int fd, const termios& state) {
  if (gGuardActive) return false;
  gGuardFd = fd;
  gGuardState = state;
  // Set after the descriptor and state but before the first handler goes in, so the handler finds
  // both filled in.
  gGuardActive = 1;
  struct sigaction action {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], nullptr, &gPrevious[i]);
    // A signal the process ignores stays ignored.
    if (gPrevious[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &action, nullptr);
  }
  return true;
}

void RemoveGuard() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (gPrevious[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &gPrevious[i], nullptr);
  }
  // Cleared last, so a signal that arrives while handlers are still being put back can still
  // restore the terminal.
  gGuardActive = 0;
}

}  // namespace

Result<std::unique_ptr<SavedConsoleState>> SavedConsoleState::Capture(int fd) {
  termios state;
  if (tcgetattr(fd, &state) != 0) return Fail(std::strerror(errno));
  std::unique_ptr<SavedConsoleState> saved(new SavedConsoleState(fd, state));
  saved->guardsSignals_ = InstallGuard(fd, state);
  return saved;
}

Status SavedConsoleState::Set(const termios& state) {
  while (tcsetattr(fd_, TCSANOW, &state) != 0) {
    if (errno != EINTR) return Fail(std::strerror(errno));
  }
  return Ok();
}

void SavedConsoleState::Restore() {
  if (restored_) return;
  restored_ = true;
  (void)Set(saved_);  // nothing better to do if the terminal is gone
  if (guardsSignals_) RemoveGuard();
}

SavedConsoleState::~SavedConsoleState() { Restore(); }

Result<std::unique_ptr<SavedConsoleState>> MakeRaw(int fd) {
  return SavedConsoleState::Apply(fd, [](termios& t) {
    cfmakeraw(&t);
    // A read waits for at least one byte, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  });
}

}  // namespace voltarine::updates
