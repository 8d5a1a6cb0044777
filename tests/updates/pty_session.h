// Test support: a program run under a pseudo-terminal (forkpty), as an
// operator would run it, so raw mode, echo and hidden reads are the real
// thing. Send() types into the terminal; ReadUntil() collects what the
// program wrote to it; Finish() waits for the exit status.
//
// The waits give up after a generous limit so a hang fails the test instead
// of stalling the run; they are not timing assertions.
#pragma once

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/wait.h"

namespace voltarine::testing {

class PtySession {
 public:
  // Runs argv[0] with argv in cwd (when given) on a new pseudo-terminal.
  // stdinFile: when given, the program's standard input is that file instead.
  PtySession(const std::vector<std::string>& argv, const std::string& cwd = "",
             const std::string& stdinFile = "") {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (!stdinFile.empty()) {
        int fd = open(stdinFile.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      }
      setenv("NO_PROXY", "127.0.0.1,localhost", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }

  void Send(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = write(master_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until the output (since the start) contains needle; true if found.
  bool ReadUntil(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle, 0) == std::string::npos) {
      if (!ReadSome(deadline)) return output_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads everything up to the program's end and returns its exit status
  // (-1 when it did not end in time or ended by a signal).
  int Finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                   deadline - std::chrono::steady_clock::now())) {
      return -1;
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

  // Waits until the terminal's mode satisfies pred (the program has switched
  // echo or line mode), so typed keys meet the mode the test means.
  template <typename Pred>
  bool WaitForMode(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitUntil(
        [&] {
          termios t;
          return tcgetattr(master_, &t) == 0 && pred(t);
        },
        limit);
  }
  bool WaitForRaw() {
    return WaitForMode([](const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; });
  }
  bool WaitForHidden() {
    return WaitForMode([](const termios& t) { return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) != 0; });
  }

 private:
  // False at the end of output (the program closed the terminal) or the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has ended
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace voltarine::testing
