// STOMP frame encoding and decoding; see frame.h for the contract.
#include "bmrs/frame.h"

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
    headScan_ -= pos_;
    if (pending_) {
      bodyStart_ -= pos_;
      bodyScan_ -= pos_;
    }
    pos_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameDecoder::Fail(std::string text) {
  error_ = Error(std::move(text));
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = 0;
  pending_.reset();
  return std::unexpected(*error_);
}

Status FrameDecoder::ParseHead(std::string_view head, Frame& frame) {
  // head: the lines up to, not including, the blank line; each ends with LF.
  bool first = true;
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line.empty()) return voltarine::Fail("malformed frame: empty command");
      for (char c : line) {
        if (!IsCommandChar(c)) return voltarine::Fail("malformed frame: invalid command");
      }
      frame.command.assign(line);
      continue;
    }
    if (frame.headers.size() >= limits_.maxHeaders) {
      return voltarine::Failf("frame too large: more than {} headers", limits_.maxHeaders);
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return voltarine::Fail("malformed frame: header line without a colon");
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (escaping_ && !IsUnescapedCommand(frame.command)) {
      auto n = Unescape(name);
      if (!n) return std::unexpected(n.error());
      auto v = Unescape(value);
      if (!v) return std::unexpected(v.error());
      frame.headers.emplace_back(std::move(*n), std::move(*v));
    } else {
      frame.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  return Ok();
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  if (error_) return std::unexpected(*error_);
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();

  if (!pending_) {
    // Heart-beats: bare end-of-lines between frames.
    while (pos_ < size) {
      if (data[pos_] == '\n') {
        ++pos_;
        ++heartbeats_;
      } else if (data[pos_] == '\r') {
        if (pos_ + 1 == size) break;
        if (data[pos_ + 1] != '\n') return Fail("malformed frame: CR without LF");
        pos_ += 2;
        ++heartbeats_;
      } else {
        break;
      }
    }
    if (headScan_ < pos_) headScan_ = pos_;
    if (pos_ == size || (pos_ + 1 == size && data[pos_] == '\r')) return std::optional<Frame>();

    // The head ends at the first empty line. headScan_ is the start of the
    // first line not yet known to be complete.
    std::size_t headEnd = std::string::npos;  // index just past the blank line
    std::size_t lineStart = headScan_;
    while (lineStart < size) {
      const void* hit = std::memchr(data + lineStart, '\n', size - lineStart);
      if (!hit) break;
      std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      bool blank = lf == lineStart || (lf == lineStart + 1 && data[lineStart] == '\r');
      if (blank && lineStart > pos_) {
        headEnd = lf + 1;
        break;
      }
      lineStart = lf + 1;
    }
    if (headEnd == std::string::npos) {
      headScan_ = lineStart;
      if (size - pos_ > limits_.maxHeaderBytes) {
        return Fail(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
      }
      return std::optional<Frame>();
    }
    if (headEnd - pos_ > limits_.maxHeaderBytes) {
      return Fail(fmt::format("frame too large: headers exceed {} bytes", limits_.maxHeaderBytes));
    }
    Frame frame;
    if (auto s = ParseHead(std::string_view(data + pos_, lineStart - pos_), frame); !s) {
      return Fail(s.error().text());
    }
    contentLength_.reset();
    if (frame.HasHeader("content-length")) {
      auto n = ParseLength(frame.Header("content-length"));
      if (!n) return Fail("malformed frame: invalid content-length");
      if (*n > limits_.maxBodyBytes) {
        return Fail(fmt::format("frame too large: body exceeds {} bytes", limits_.maxBodyBytes));
      }
      contentLength_ = *n;
    }
    pending_ = std::move(frame);
    bodyStart_ = headEnd;
    bodyScan_ = headEnd;
  }

  std::size_t nul;
  if (contentLength_) {
    if (size - bodyStart_ < *contentLength_ + 1) return std::optional<Frame>();
    nul = bodyStart_ + *contentLength_;
    if (data[nul] != '\0') return Fail("malformed frame: body longer than its content-length");
  } else {
    const void* hit = std::memchr(data + bodyScan_, '\0', size - bodyScan_);
    if (!hit) {
      bodyScan_ = size;
      if (size - bodyStart_ > limits_.maxBodyBytes) {
        return Fail(fmt::format("frame too large: body exceeds {} bytes", limits_.maxBodyBytes));
      }
      return std::optional<Frame>();
    }
    nul = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (nul - bodyStart_ > limits_.maxBodyBytes) {
      return Fail(fmt::format("frame too large: body exceeds {} bytes", limits_.maxBodyBytes));
    }
  }
  Frame out = std::move(*pending_);
  pending_.reset();
  out.body.assign(data + bodyStart_, nul - bodyStart_);
  pos_ = nul + 1;
  headScan_ = pos_;
  return std::optional<Frame>(std::move(out));
}

}  // namespace voltarine::bmrs
