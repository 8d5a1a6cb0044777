// STOMP frame encoding and decoding; see frame.h for the contract.
#include "bmrs/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace voltarine::bmrs {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case ':': out += "\\c"; break;
      default: out += c;
    }
  }
}

// Undoes the escapes of STOMP 1.2; an unknown escape is a protocol error.
Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return voltarine::Fail("malformed frame: header ends inside an escape");
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'c': out += ':'; break;
      default: return voltarine::Failf("malformed frame: unknown header escape \\{}", text[i]);
    }
  }
  return out;
}

bool IsCommandChar(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<std::size_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string_view Frame::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

bool Frame::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

bool IsUnescapedCommand(std::string_view command) {
  return command == "CONNECT" || command == "CONNECTED";
}

Result<std::string> EncodeFrame(const Frame& frame) {
  if (frame.command.empty()) return voltarine::Fail("cannot encode a frame without a command");
  for (char c : frame.command) {
    if (!IsCommandChar(c)) return voltarine::Failf("invalid STOMP command {:?}", frame.command);
  }
  const bool raw = IsUnescapedCommand(frame.command);
  std::size_t size = frame.command.size() + frame.body.size() + 3;
  for (const auto& [k, v] : frame.headers) size += k.size() + v.size() + 2;
  std::string out;
  out.reserve(size + (raw ? 0 : 16));
  out += frame.command;
  out += '\n';
  for (const auto& [k, v] : frame.headers) {
    if (raw) {
      if (k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
          v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return voltarine::Failf("header {:?} cannot be sent in a {} frame", k, frame.command);
      }
      out += k;
      out += ':';
      out += v;
    } else {
      AppendEscaped(out, k);
      out += ':';
      AppendEscaped(out, v);
    }
    out += '\n';
  }
  out += '\n';
  out += frame.body;
  out += '\0';
  return out;
}

void FrameDecoder::Append(std::string_view bytes) {
  if (error_) return;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameDecoder::Fail(std::string text) {
  error_ = Error(std::move(text), ErrorKind::kFrameRefused);
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = scan_ = 0;
  frame_ = Frame{};
  return std::unexpected(*error_);
}

// The first reason counts; the frame is read on to its end all the same.
void FrameDecoder::Refuse(std::string text) {
  if (!frame_.refusal) frame_.refusal = Error(std::move(text), ErrorKind::kFrameRefused);
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  if (error_) return std::unexpected(*error_);
  while (true) {
    Result<bool> done = true;
    switch (stage_) {
      case Stage::kBetweenFrames:
        done = SkipHeartbeats();
        break;
      case Stage::kHead:
        done = ReadHead();
        if (done && *done) {
          if (Status started = StartBody(); !started) return Fail(started.error().text());
        }
        break;
      case Stage::kBody:
        done = ReadBody();
        break;
    }
    if (!done) return Fail(done.error().text());
    if (!*done) return std::optional<Frame>();
    if (stage_ == Stage::kBetweenFrames) {
      stage_ = Stage::kHead;
      frame_ = Frame{};
      haveCommand_ = false;
      headBytes_ = keptHeaders_ = 0;
      skippingLine_ = false;
      scan_ = pos_;
    } else if (stage_ == Stage::kHead) {
      stage_ = Stage::kBody;
      bodyOverflow_ = false;
      bodySeen_ = 0;
      scan_ = pos_;
    } else {
      stage_ = Stage::kBetweenFrames;
      scan_ = pos_;
      return std::optional<Frame>(std::move(frame_));
    }
  }
}

// Bare end-of-lines between frames; true once a frame's first byte is there.
Result<bool> FrameDecoder::SkipHeartbeats() {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  while (pos_ < size) {
    if (data[pos_] == '\n') {
      ++pos_;
      ++heartbeats_;
    } else if (data[pos_] == '\r') {
      if (pos_ + 1 == size) return false;
      if (data[pos_ + 1] != '\n') return voltarine::Fail("malformed frame: CR without LF");
      pos_ += 2;
      ++heartbeats_;
    } else {
      return true;
    }
  }
  return false;
}

// Consumes the head's complete lines; true once the blank line ending it has
// been read. A line still incomplete past the header limit is dropped as it
// comes, up to its LF.
Result<bool> FrameDecoder::ReadHead() {
  while (true) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const void* hit = std::memchr(data + scan_, '\n', size - scan_);
    if (!hit) {
      scan_ = size;
      // A line longer than the whole head may be is dropped as it comes.
      if (!skippingLine_ && size - pos_ > limits_.maxHeaderBytes) {
        if (!haveCommand_) {
          return voltarine::Fail(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
        }
        Refuse(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
        skippingLine_ = true;
      }
      if (skippingLine_) {
        headBytes_ += size - pos_;
        pos_ = scan_ = size;
      }
      return false;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    std::string_view line(data + pos_, lf - pos_);
    headBytes_ += line.size() + 1;
    pos_ = scan_ = lf + 1;
    if (skippingLine_) {
      skippingLine_ = false;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && haveCommand_) return true;
    if (Status taken = TakeHeadLine(line); !taken) return std::unexpected(taken.error());
  }
}

Status FrameDecoder::TakeHeadLine(std::string_view line) {
  if (!haveCommand_) {
    if (line.empty()) return voltarine::Fail("malformed frame: empty command");
    for (char c : line) {
      if (!IsCommandChar(c)) return voltarine::Fail("malformed frame: invalid command");
    }
    if (headBytes_ > limits_.maxHeaderBytes) {
      return voltarine::Fail(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
    }
    frame_.command.assign(line);
    haveCommand_ = true;
    return Ok();
  }
  TakeHeader(line);
  return Ok();
}

namespace {

// Headers the program needs to acknowledge, route and record a refused
// frame: kept past the limits (first occurrence, a bounded value).
bool IsVitalHeader(std::string_view name) {
  static constexpr std::string_view kVital[] = {"ack",  "subscription", "message-id", "destination", "type",
                                                "timestamp", "content-length", "receipt-id", "message"};
  for (std::string_view v : kVital) {
    if (name == v) return true;
  }
  return false;
}
constexpr std::size_t kMaxVitalValue = 1024;

}  // namespace

void FrameDecoder::TakeHeader(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Refuse("malformed frame: header line without a colon");
    return;
  }
  std::string_view rawName = line.substr(0, colon), rawValue = line.substr(colon + 1);
  if (!escaping_ || IsUnescapedCommand(frame_.command)) {
    KeepHeader(std::string(rawName), std::string(rawValue));
    return;
  }
  auto name = Unescape(rawName);
  auto value = name ? Unescape(rawValue) : Result<std::string>(std::unexpected(name.error()));
  if (!value) {
    // The framing is intact: the frame is refused, its raw header kept.
    Refuse(value.error().text());
    KeepHeader(std::string(rawName), std::string(rawValue));
    return;
  }
  KeepHeader(std::move(*name), std::move(*value));
}

void FrameDecoder::KeepHeader(std::string name, std::string value) {
  if (keptHeaders_ >= limits_.maxHeaders) {
    Refuse(fmt::format("frame too large: more than {} headers", limits_.maxHeaders));
  } else if (headBytes_ > limits_.maxHeaderBytes) {
    Refuse(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
  } else {
    ++keptHeaders_;
    frame_.headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  if (IsVitalHeader(name) && value.size() <= kMaxVitalValue && !frame_.HasHeader(name)) {
    frame_.headers.emplace_back(std::move(name), std::move(value));
  }
}

Status FrameDecoder::StartBody() {
  contentLength_.reset();
  if (!frame_.HasHeader("content-length")) return Ok();
  auto n = ParseLength(frame_.Header("content-length"));
  if (!n) return voltarine::Fail("malformed frame: invalid content-length");
  contentLength_ = *n;
  return Ok();
}

Result<bool> FrameDecoder::ReadBody() {
  if (contentLength_) return ReadCountedBody(*contentLength_);
  return ReadBodyToNul();
}

// A body of a known length and its NUL. Within the limit it is taken whole
// once it has all arrived; past it, the kept part grows as bytes come and
// the rest is dropped. A body that goes on past its content-length is read
// on to the next NUL (see BodyPastLength).
Result<bool> FrameDecoder::ReadCountedBody(std::size_t length) {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  if (length <= limits_.maxBodyBytes) {
    if (size - pos_ < length + 1) return false;
    if (data[pos_ + length] != '\0') {
      BodyPastLength(length);
      scan_ = pos_ + length;  // the NUL is looked for past the counted bytes
      return ReadBodyToNul();
    }
    frame_.body.assign(data + pos_, length);
    frame_.bodyLength = length;
    pos_ += length + 1;
    return true;
  }
  Refuse(fmt::format("frame too large: body exceeds {} bytes", limits_.maxBodyBytes));
  const std::size_t take = std::min(size - pos_, length - bodySeen_);
  const std::size_t keep = std::min(take, limits_.maxBodyBytes - std::min(frame_.body.size(), limits_.maxBodyBytes));
  frame_.body.append(data + pos_, keep);
  bodySeen_ += take;
  pos_ += take;
  if (bodySeen_ < length || pos_ == size) return false;
  if (data[pos_] != '\0') {
    BodyPastLength(length);
    bodyOverflow_ = true;  // nothing more is kept
    scan_ = pos_;
    return ReadBodyToNul();
  }
  ++pos_;
  frame_.bodyLength = length;
  return true;
}

// The byte after a counted body is not its NUL: the peer's content-length
// is shorter than the body it sent. The framing is still intact up to the
// next NUL, so the frame is read on to it as a body without a length and
// handed out refused: its message is quarantined and acknowledged instead
// of the connection being dropped at every delivery of it.
void FrameDecoder::BodyPastLength(std::size_t length) {
  Refuse(fmt::format("malformed frame: body longer than its content-length ({})", length));
  contentLength_.reset();
}

// A body that runs to the first NUL.
bool FrameDecoder::ReadBodyToNul() {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  const void* hit = std::memchr(data + scan_, '\0', size - scan_);
  const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
  if (!bodyOverflow_ && end - pos_ <= limits_.maxBodyBytes) {
    if (!hit) {
      scan_ = size;
      return false;
    }
    frame_.body.assign(data + pos_, end - pos_);
    frame_.bodyLength = end - pos_;
    pos_ = end + 1;
    return true;
  }
  if (!bodyOverflow_) {
    Refuse(fmt::format("frame too large: body exceeds {} bytes", limits_.maxBodyBytes));
    frame_.body.assign(data + pos_, limits_.maxBodyBytes);
    bodyOverflow_ = true;
  }
  bodySeen_ += end - pos_;
  pos_ = scan_ = end;
  if (!hit) return false;
  ++pos_;
  frame_.bodyLength = bodySeen_;
  return true;
}

}  // namespace voltarine::bmrs
