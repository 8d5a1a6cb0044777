/*
 * Builds the functions through which the loader reaches the subscriber queue and the database.
 * Saving is handed over from the feed's storage as it is, while quarantining first passes a copy
 * of the message through redaction. The database is held by reference, so it must outlive the
 * returned sinks.
 */
#include "ingest/sinks.h"

#include <utility>

#include "core/redact.h"
#include "loading/ledger.h"

namespace voltarine::ingest {
namespace {

// Each pass works on the text left by the one before; with no secrets the text comes back
// unchanged.
std::string RedactAll(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) text = Redact(text, {secret});
  return text;
}

// The message as the quarantine keeps it: no secret of the run in it.
loading::RejectedMessage Redacted(const loading::RejectedMessage& message, const std::vector<std::string>& secrets) {
  // A copy, because the caller's record is const and stays as it was received.
  loading::RejectedMessage kept = message;
  for (auto& [name, value] : kept.headers) value = RedactAll(std::move(value), secrets);
  kept.reason = RedactAll(std::move(kept.reason), secrets);
  kept.body = RedactAll(std::move(kept.body), secrets);
  return kept;
}

}  // namespace

LoaderSinks MakeSinks(Storage storage, loading::Db& db, std::shared_ptr<distribution::Queue> queue,
                      Telemetry* telemetry, std::vector<std::string> secrets) {
  LoaderSinks sinks;
  sinks.telemetry = telemetry;
  sinks.enqueue = [queue = std::move(queue)](std::string_view type, std::string_view payload,
                                             std::string_view messageId) -> Status {
    // Success, so that the loader goes on to settle the message as if it had been queued.
    if (!queue) return Ok();  // a run that serves no subscriber
    return queue->Enqueue(type, payload, messageId);
  };
  sinks.save = std::move(storage.save);
  sinks.saveMany = std::move(storage.saveMany);
  sinks.settleBeside = storage.settleBeside;
  sinks.quarantine = [&db, secrets = std::move(secrets)](const loading::RejectedMessage& message) {
    return loading::QuarantineMessage(db, Redacted(message, secrets));
  };
  sinks.storedDigest = [&db](std::string_view messageId) { return loading::StoredDigest(db, messageId); };
  return sinks;
}

}  // namespace voltarine::ingest
