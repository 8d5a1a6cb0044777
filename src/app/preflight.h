// The preflight (`voltarine iris --check`, `voltarine run --check`): the
// settings of a run checked one by one, as `nginx -t` checks its own, and
// nothing run. No message is taken, no table made, no update checked for.
//
// In order, each check prints one line on standard output, "<what>: ok" or
// "<what>: failed: <reason>" (a check that needs an earlier one that failed:
// "<what>: not checked (<that one> failed)"):
// - each secret file given (--secret-file, --key-file, --dbpassword-file):
//   readable, by its owner only, and (a credential) holding a line;
// - the database: a connection (the password from its file, or else from
//   libpq's own sources), then the rights the start needs (loading/rights.h:
//   CREATE where tables or the iris schema are still to be made, INSERT on
//   those already there), with no DDL;
// - iris: the token (one request to the token endpoint), then the queue
//   (attached with no credit and detached: nothing is taken);
//   run: the BMRS broker (TLS, STOMP CONNECT and DISCONNECT, no SUBSCRIBE);
// - the subscriber port, and the metrics port when given: free to listen on
//   at --serveraddress.
// No line holds a secret. RunPreflight returns the exit status: 0 when every
// check passed, 78 (a configuration error, core/exit_status.h) otherwise.
//
// Runs on the caller's thread, before anything else of the run.
#pragma once

#include "core/config.h"

namespace voltarine::app {

int RunPreflight(Config config);

}  // namespace voltarine::app
