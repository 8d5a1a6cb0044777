// The loader's sinks (pipeline.h) over the real subscriber queue and
// database: the feed's storage for its rows, the quarantine and the
// ledger's content digests of the database, the queue's append.
//
// Whatever a quarantined message carries (headers, reason, body: a broker
// may echo a key in a body), the run's secrets are redacted from it before
// it is stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "distribution/queue.h"
#include "ingest/feed.h"
#include "ingest/pipeline.h"
#include "ingest/telemetry.h"
#include "loading/db.h"

namespace voltarine::ingest {

// Without a queue (a run that serves no subscriber), nothing is queued.
LoaderSinks MakeSinks(Storage storage, loading::Db& db, std::shared_ptr<distribution::Queue> queue,
                      Telemetry* telemetry, std::vector<std::string> secrets);

}  // namespace voltarine::ingest
