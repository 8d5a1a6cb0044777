// The settings of the message server: the operator's limits and the fixed
// bounds on what a peer can hold. A plain value, copied by the server at
// construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace voltarine::distribution {

// How the server treats its subscribers. The first four are the operator's
// options; the rest are fixed in the program (tests shorten the deadlines).
struct ServerSettings {
  std::uint64_t maxSubscribers = 10000;   // WebSocket connections at once; beyond: 503
  std::uint64_t maxSubscriptions = 10000;  // durable subscriber ids kept; a new one beyond: 503
  std::string tokensFile;                 // "subscriberId token" lines; empty: no token asked
  std::string allowedOrigins;             // comma-separated origins allowed beside the same origin

  // The upgrade request, from the connection's first byte to its last, and
  // the server's reply or close handshake.
  std::chrono::nanoseconds requestDeadline = std::chrono::seconds(10);
  // A ping after this long without a frame from the subscriber; the
  // connection is closed when nothing comes within as long again.
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(30);
  // One message (all its fragments) handed to the subscriber's socket.
  std::chrono::nanoseconds writeDeadline = std::chrono::seconds(30);
  // SO_SNDBUF of subscriber sockets (the kernel doubles it): what the
  // system holds for a subscriber that has stopped reading.
  int sendBufferBytes = 16 * 1024;
  // Descriptors no socket may take (at most a quarter of the limit).
  std::size_t reservedDescriptors = 2048;
};

}  // namespace voltarine::distribution
