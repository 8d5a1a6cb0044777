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
// hands out complete frames in order. A frame that breaks a limit (too many
// headers, too many header bytes, too long a body), a header rule (a line
// without a colon, an unknown escape) or its content-length (a body that goes
// on past it: read on to the next NUL, as a body without a length is) is
// still read to its end, since its framing is intact, and handed out refused: `refusal` says why, the headers
// hold the first ones within the limits plus the few the program needs to
// acknowledge and record it (ack, subscription, message-id, ...), the body
// holds as much as the body limit allows and bodyLength its true length.
// What is not kept is dropped as it arrives, so the decoder never holds more
// than one frame's limits plus the last chunk. Bytes whose framing is broken
// (an invalid command, CR without LF between frames, an invalid
// content-length) yield an error after
// which the decoder is finished (the caller drops the connection). One
// decoder belongs to one reader; not thread-safe.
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
  // Set on a frame read to its end but past a limit or a header rule: why
  // (kind kFrameRefused). headers and body then hold only what was kept.
  std::optional<Error> refusal = std::nullopt;
  std::size_t bodyLength = 0;  // the body's true length, as decoded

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

  // The next complete frame (possibly refused, see above); nullopt when more
  // bytes are needed; an error ("malformed frame: ...", or "frame too large:
  // ..." for a command line past the header limit) when the bytes cannot be
  // framed. After an error every call fails again.
  [[nodiscard]] Result<std::optional<Frame>> Next();

  // Whether header escapes are decoded (STOMP 1.1 and 1.2; off for 1.0).
  void set_escaping(bool on) { escaping_ = on; }

  // Heart-beats (bare end-of-lines between frames) seen so far.
  std::uint64_t heartbeats() const { return heartbeats_; }

  // Bytes held, not yet consumed into a frame.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  enum class Stage { kBetweenFrames, kHead, kBody };

  Result<std::optional<Frame>> Fail(std::string text);
  void Refuse(std::string text);
  // Each step consumes what it can; true once its part of the frame is done.
  [[nodiscard]] Result<bool> SkipHeartbeats();
  [[nodiscard]] Result<bool> ReadHead();
  [[nodiscard]] Status TakeHeadLine(std::string_view line);
  void TakeHeader(std::string_view line);
  void KeepHeader(std::string name, std::string value);
  [[nodiscard]] Status StartBody();
  [[nodiscard]] Result<bool> ReadBody();
  [[nodiscard]] Result<bool> ReadCountedBody(std::size_t length);
  bool ReadBodyToNul();
  void BodyPastLength(std::size_t length);

  FrameLimits limits_;
  bool escaping_ = true;
  std::string buffer_;
  std::size_t pos_ = 0;    // start of the bytes not yet consumed
  std::size_t scan_ = 0;   // where the search for the next LF or NUL resumes
  Stage stage_ = Stage::kBetweenFrames;
  Frame frame_;                      // the frame being read
  bool haveCommand_ = false;
  std::size_t headBytes_ = 0;        // head bytes consumed so far
  std::size_t keptHeaders_ = 0;      // headers kept within the limits
  bool skippingLine_ = false;        // inside a head line past the limit: dropped to its LF
  std::optional<std::size_t> contentLength_;
  bool bodyOverflow_ = false;        // the body passed its limit: the rest is dropped
  std::size_t bodySeen_ = 0;         // body bytes consumed so far, kept or not
  std::optional<Error> error_;
  std::uint64_t heartbeats_ = 0;
};

}  // namespace voltarine::bmrs
