// STOMP 1.2 frames: encoding and an incremental, bounded decoder.
//
// A frame is a command, an ordered list of headers (repeats allowed; the
// first occurrence counts) and a body. On the wire: the command line, one
// "name:value" line per header, an empty line, the body, a NUL octet. Lines
// end with LF or CR LF. Header names and values are escaped (\\ \n \r \c),
// except in CONNECT and CONNECTED frames. A content-length header gives the
// body's size; without one the body runs to the first NUL. Between frames
// the peer may send bare end-of-lines as heart-beats.
//
// FrameDecoder is fed the received bytes in whatever chunks they come and
// hands out complete frames in order. It never holds more than one frame's
// limit plus the last chunk: a frame beyond the limits, or bytes that are not
// a frame, yield an error after which the decoder is finished (the caller
// drops the connection). One decoder belongs to one reader; not thread-safe.
//
// This file is free of Asio so that tools and the fuzz target can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bmrs/message.h"
#include "core/result.h"

namespace voltarine::bmrs {

struct Frame {
  std::string command;
  Headers headers;
  std::string body;

  // Value of the first header with this name; empty when none.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Bounds on what a peer may send in one frame.
struct FrameLimits {
  std::size_t maxHeaderBytes = 64 * 1024;      // command line and header lines together
  std::size_t maxHeaders = 256;
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
};

// True for commands whose headers are never escaped (CONNECT, CONNECTED).
bool IsUnescapedCommand(std::string_view command);

// The wire form of a frame. Header names and values are escaped unless the
// command is CONNECT/CONNECTED, where a value holding CR, LF or NUL (or a
// name also holding ':') cannot be written and is an error. A body holding NUL
// needs a content-length header, which the caller adds.
[[nodiscard]] Result<std::string> EncodeFrame(const Frame& frame);

class FrameDecoder {
 public:
  explicit FrameDecoder(FrameLimits limits = {}) : limits_(limits) {}

  // Adds received bytes. Call Next() until it returns no frame before the
  // next Append, so the buffer stays bounded.
  void Append(std::string_view bytes);

  // The next complete frame; nullopt when more bytes are needed; an error
  // ("malformed frame: ..." or "frame too large: ...") when the bytes cannot
  // be a frame within the limits. After an error every call fails again.
  [[nodiscard]] Result<std::optional<Frame>> Next();

  // Whether header escapes are decoded (STOMP 1.1 and 1.2; off for 1.0).
  void set_escaping(bool on) { escaping_ = on; }

  // Heart-beats (bare end-of-lines between frames) seen so far.
  std::uint64_t heartbeats() const { return heartbeats_; }

  // Bytes held, not yet handed out as frames.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  Result<std::optional<Frame>> Fail(std::string text);
  Status ParseHead(std::string_view head, Frame& frame);

  FrameLimits limits_;
  bool escaping_ = true;
  std::string buffer_;
  std::size_t pos_ = 0;            // start of the frame being decoded
  std::size_t headScan_ = 0;       // where the search for the head's end resumes
  std::size_t bodyScan_ = 0;       // where the search for the body's NUL resumes
  std::optional<Frame> pending_;   // head parsed, waiting for the body
  std::size_t bodyStart_ = 0;
  std::optional<std::size_t> contentLength_;
  std::optional<Error> error_;
  std::uint64_t heartbeats_ = 0;
};

}  // namespace voltarine::bmrs
