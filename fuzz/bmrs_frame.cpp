// Fuzz target for the STOMP frame decoder: any bytes, fed in any chunking
// and under small or default limits, must yield frames (some refused) or a
// clean error, never a crash, a leak or unbounded buffering; and every frame
// decoded whole must survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bmrs/frame.h"

using voltarine::bmrs::EncodeFrame;
using voltarine::bmrs::Frame;
using voltarine::bmrs::FrameDecoder;
using voltarine::bmrs::FrameLimits;

namespace {

bool Same(const Frame& a, const Frame& b) {
  return a.command == b.command && a.headers == b.headers && a.body == b.body;
}

void RoundTrip(const Frame& frame, bool escaping) {
  auto bytes = EncodeFrame(frame);
  if (!bytes) return;  // e.g. a CONNECTED value holding CR: not writable raw
  FrameDecoder again;
  again.set_escaping(escaping);
  again.Append(*bytes);
  auto next = again.Next();
  if (!next || !*next || !Same(**next, frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const bool small = data[1] & 1;
  const bool escaping = !(data[1] & 2);
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  FrameLimits limits;
  if (small) limits = FrameLimits{.maxHeaderBytes = 128, .maxHeaders = 4, .maxBodyBytes = 256};
  FrameDecoder decoder(limits);
  decoder.set_escaping(escaping);
  const std::size_t bound = limits.maxHeaderBytes + limits.maxBodyBytes + 2 * chunk + 2;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    decoder.Append(input.substr(i, chunk));
    while (true) {
      auto next = decoder.Next();
      if (!next) return 0;
      if (!*next) break;
      const Frame& frame = **next;
      if (frame.refusal) continue;  // only what was kept of it: not the frame sent
      if (escaping || voltarine::bmrs::IsUnescapedCommand(frame.command)) RoundTrip(frame, escaping);
    }
    if (decoder.buffered() > bound) std::abort();
  }
  return 0;
}
