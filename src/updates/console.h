// Console modes of the standard terminal: raw mode for the line terminal and
// echo-off for the hidden password read.
//
// RawMode puts a terminal into raw mode (no line buffering, no echo, no
// signal keys, no output processing) and gives the remembered state back when
// it is destroyed or restored, on every way out. While a changed mode is in
// force, a terminating signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first gives
// the terminal its remembered state back, then ends the process as it would
// have anyway, so the operator's shell is never left without echo.
//
// One changed console state at a time per process: a nested change (for
// example a hidden read inside raw mode) keeps the outer state as the one
// the signal path restores. Use from one thread.
#pragma once

#include <memory>
#include <string>

#include <termios.h>

#include "core/result.h"

namespace voltarine::updates {

class SavedConsoleState {
 public:
  // Remembers fd's terminal state and applies change to a copy of it.
  // Error (the system's text) when fd is not a terminal.
  template <typename Change>
  [[nodiscard]] static Result<std::unique_ptr<SavedConsoleState>> Apply(int fd, Change change) {
    auto saved = Capture(fd);
    if (!saved) return saved;
    termios changed = (*saved)->saved_;
    change(changed);
    if (auto st = (*saved)->Set(changed); !st) return std::unexpected(st.error());
    return saved;
  }

  ~SavedConsoleState();
  SavedConsoleState(const SavedConsoleState&) = delete;
  SavedConsoleState& operator=(const SavedConsoleState&) = delete;

  // Gives the terminal its remembered state back now; later calls and the
  // destructor do nothing more.
  void Restore();

 private:
  SavedConsoleState(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  [[nodiscard]] static Result<std::unique_ptr<SavedConsoleState>> Capture(int fd);
  [[nodiscard]] Status Set(const termios& state);

  int fd_;
  termios saved_;
  bool restored_ = false;
  bool guardsSignals_ = false;
};

// Raw mode on fd until the returned state is restored or destroyed.
[[nodiscard]] Result<std::unique_ptr<SavedConsoleState>> MakeRaw(int fd);

}  // namespace voltarine::updates
