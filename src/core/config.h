// The resolved configuration of one run.
//
// Filled once by the action of the command given, `run` or `iris` (from the
// options, the secret files and the password prompt) before the start-up
// latch opens; read-only afterwards.
// Readers (the entry point, the feeds and the database connection) take copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voltarine {

// Which feed the run reads: the `run` command's BMRS, the `iris` command's
// IRIS, or the `backfill` command's IRIS Archive.
enum class FeedName { kBmrs, kIris, kIrisArchive };

struct Config {
  FeedName Feed = FeedName::kBmrs;
  std::string BmrsHost;      // STOMP endpoint of the BMRS Data Push Service (a build setting)
  std::uint16_t BmrsPort = 0;  // 61613
  std::string BmrsTopic;     // "/topic/bmrsTopic"
  std::string BmrsUsername;  // the scripting key
  std::string BmrsPassword;  // the scripting key
  std::string ClientId;
  std::uint64_t HeartbeatInSeconds = 0;
  std::size_t MaxMessageBodyBytes = 64 * 1024 * 1024;  // a larger body is refused (a build setting)
  std::string DbHost;
  std::string DbUser;
  std::string DbPassword;
  // No password of our own: libpq finds one (PGPASSWORD, PGPASSFILE, ~/.pgpass).
  bool DbPasswordFromLibpq = false;
  std::string DbSslMode = "prefer";  // libpq's sslmode
  std::uint64_t DbPort = 0;
  std::string DbName;
  std::uint64_t MessageTTL = 0;  // seconds
  std::string ProductName;
  std::string Version;
  std::string MacAddress;
  std::string AppServiceBaseUrl;
  std::string ServerAddress = "0.0.0.0";  // "0.0.0.0": every interface, IPv6 included
  std::uint64_t ServerPort = 0;
  // The health and metrics server's port, on ServerAddress; 0: none.
  std::uint64_t MetricsPort = 0;
  std::chrono::nanoseconds ServerInterval{0};
  std::uint64_t MaxSubscribers = 0;   // subscriber connections at once
  std::uint64_t MaxSubscriptions = 0;  // durable subscriber ids kept
  std::string SubscriberTokensFile;   // empty: no subscriber token asked
  std::string AllowedOrigins;         // comma-separated, beside the same origin
  // --quiet: no line per message on standard output; a summary in the log
  // every SummaryInterval instead.
  bool Quiet = false;
  std::chrono::nanoseconds SummaryInterval = std::chrono::minutes(1);
  // The IRIS feed (the `iris` command).
  std::string IrisQueue;
  std::string IrisClientId;
  std::string IrisSecret;
  std::string IrisNamespace;
  std::string IrisTokenUrl;
  std::string IrisAmqpHost;      // empty: the namespace's host
  std::uint16_t IrisAmqpPort = 5671;
  // The IRIS Archive (the `backfill` command, and `iris --fill-gaps`).
  std::string ArchiveUrl;
  std::string BackfillFrom;  // upload times, YYYY-MM-DDTHH:MM:SSZ
  std::string BackfillTo;
  std::vector<std::string> BackfillDatasets;  // empty: every dataset
  bool FillGaps = false;
  std::chrono::seconds FillGapsAfter = std::chrono::hours(1);
  // Whether the run serves subscribers (the backfill only with
  // --to-subscribers): without, nothing is queued and no port is opened.
  bool ServeSubscribers = true;
  // The subscriber queue's folder (msg.db, subs.db); empty: ~/Voltarine.
  std::string DataDir;
  // A preflight (--check): the settings are checked, nothing is run. Its
  // secrets are then left unread, for the preflight to read from these
  // files (empty: not given).
  bool Check = false;
  std::string KeyFile;
  std::string DbPasswordFile;
  std::string IrisSecretFile;
};

}  // namespace voltarine
