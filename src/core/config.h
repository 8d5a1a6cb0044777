// The resolved configuration of one run.
//
// Filled once by the command line's `run` action (from the options and the
// password prompt) before the start-up latch opens; read-only afterwards.
// Readers (the entry point, the BMRS and database connectors) take copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace voltarine {

struct Config {
  std::string BmrsHost;      // STOMP endpoint of the BMRS Data Push Service (a build setting)
  std::uint16_t BmrsPort = 0;  // 61613
  std::string BmrsTopic;     // "/topic/bmrsTopic"
  std::string BmrsUsername;  // the scripting key
  std::string BmrsPassword;  // the scripting key
  std::string ClientId;
  std::uint64_t HeartbeatInSeconds = 0;
  std::string DbHost;
  std::string DbUser;
  std::string DbPassword;
  std::uint64_t DbPort = 0;
  std::string DbName;
  std::uint64_t MessageTTL = 0;  // seconds
  std::string ProductName;
  std::string Version;
  std::string MacAddress;
  std::string AppServiceBaseUrl;
  std::uint64_t ServerPort = 0;
  std::chrono::nanoseconds ServerInterval{0};
  std::uint64_t MaxSubscribers = 0;   // subscriber connections at once
  std::string SubscriberTokensFile;   // empty: no subscriber token asked
  std::string AllowedOrigins;         // comma-separated, beside the same origin
};

}  // namespace voltarine
