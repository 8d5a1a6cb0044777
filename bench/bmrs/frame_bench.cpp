// Throughput of the STOMP frame decoder on a stream of typical MESSAGE
// frames, fed in the 64 KB chunks the TLS reader hands over. Beside it, a
// bare memchr pass over the same bytes: the floor any decoder that must find
// each body's NUL cannot beat.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bmrs/frame.h"
#include "sample_messages.h"

namespace {

using namespace voltarine::bmrs;

const std::string& Wire() {
  static const std::string wire = [] {
    std::string w;
    for (std::size_t i = 0; i < 2000; ++i) w += bench::SampleMessageFrame(bench::SampleBody(5 + i % 20, i), i);
    return w;
  }();
  return wire;
}

constexpr std::size_t kChunk = 64 * 1024;

void BM_DecodeMessageFrames(benchmark::State& state) {
  const std::string& wire = Wire();
  std::size_t frames = 0;
  for (auto _ : state) {
    FrameDecoder decoder;
    for (std::size_t i = 0; i < wire.size(); i += kChunk) {
      decoder.Append(std::string_view(wire).substr(i, kChunk));
      while (true) {
        auto next = decoder.Next();
        if (!next || !*next) break;
        benchmark::DoNotOptimize((*next)->body.data());
        ++frames;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMessageFrames)->Unit(benchmark::kMillisecond);

void BM_MemchrFloor(benchmark::State& state) {
  const std::string& wire = Wire();
  for (auto _ : state) {
    std::size_t nuls = 0;
    const char* p = wire.data();
    const char* end = p + wire.size();
    while (const void* hit = std::memchr(p, '\0', static_cast<std::size_t>(end - p))) {
      ++nuls;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(nuls);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MemchrFloor)->Unit(benchmark::kMillisecond);

void BM_EncodeAck(benchmark::State& state) {
  Frame ack{"ACK", {{"id", "ID:vm-41299-1797311958199-1:1:1:1:12345"}}, {}};
  for (auto _ : state) {
    auto bytes = EncodeFrame(ack);
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_EncodeAck);

}  // namespace

BENCHMARK_MAIN();
