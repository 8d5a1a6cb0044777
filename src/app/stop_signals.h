// The process's signals once it runs: a clean stop on SIGTERM and SIGINT,
// and a SIGHUP that never ends it.
//
// Once installed (after start-up), the first SIGTERM or SIGINT logs one line
// and requests a stop of the given source, from a watcher thread of its own:
// the pipeline then takes no new message, finishes the one in hand and the
// entry point closes everything in order. A second signal ends the process
// at once, as the signal would have without us. A SIGHUP is logged ("received
// Hangup: nothing to reload now") and changes nothing: the message server
// handles SIGHUP itself while it runs (it re-reads the subscriber tokens
// file), and this catches the ones that come before or after (a SIGHUP would
// otherwise end the process, which a service manager counts as a clean end).
// The handlers are removed, and the watcher joined, on destruction.
//
// One instance at a time; made and destroyed on the entry point's thread.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "core/result.h"

namespace voltarine::app {

class StopOnSignals {
 public:
  [[nodiscard]] static Result<std::unique_ptr<StopOnSignals>> Install(std::stop_source stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Takes SIGHUP back after another handler of it has gone: Asio leaves the
  // default action (the end of the process) when the message server's own
  // handler is removed. Any thread.
  void HandleHangUpAgain();

 private:
  StopOnSignals() = default;
  std::thread watcher_;
};

}  // namespace voltarine::app
