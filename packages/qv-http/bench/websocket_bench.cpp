// Decoder throughput on masked frames, the UTF-8 check, and the encoder.
#include "vintra_http/websocket.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace ws = vintra_http::websocket;

namespace {

// Builds a client-style frame from an unmasked one. The first byte is replaced with b0 to keep its
// FIN and RSV bits, bit 7 of byte 1 is set as the mask flag, the 4-byte key is inserted after the
// header, and the payload, now 4 bytes further on, is XORed with key[i % 4]. Example: a 16-byte
// payload has a 2-byte header, so the key occupies bytes 2 to 5 and the payload starts at byte 6.
ws::Bytes masked_frame(uint8_t b0, const std::string& payload) {
  ws::Bytes f = ws::encode_ws_frame(b0 & 0x0F, payload);
  f[0] = b0;
  const size_t header = f.size() - payload.size();
  f[1] |= 0x80;
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(header), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) f[header + 4 + i] ^= key[i % 4];
  return f;
}

void BM_FeedText(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  // 0x81 is FIN plus the text opcode.
  const ws::Bytes frame = masked_frame(0x81, payload);
  ws::WSState st(1 << 24);
  for (auto _ : state) {
    // The same state is fed the whole frame on every iteration, so each call decodes one complete
    // frame.
    ws::WSFeedResult r = st.feed(frame);
    benchmark::DoNotOptimize(r.payloads.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_FeedText)->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);

// A 1 MiB binary frame arriving in 64 KiB reads.
void BM_FeedChunked(benchmark::State& state) {
  // 0x82 is FIN plus the binary opcode. The frame is a little longer than 1 MiB because of its
  // header and key.
  const ws::Bytes frame = masked_frame(0x82, std::string(1 << 20, 'y'));
  ws::WSState st(1 << 24);
  for (auto _ : state) {
    for (size_t at = 0; at < frame.size(); at += 65536) {
      // Because of that extra length, the final read is short and n holds it to the bytes that
      // remain.
      const size_t n = std::min<size_t>(65536, frame.size() - at);
      ws::WSFeedResult r = st.feed(ws::ByteSpan(frame.data() + at, n));
      benchmark::DoNotOptimize(r.payloads.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_FeedChunked);

void BM_Utf8(benchmark::State& state) {
  std::string text;
  while (text.size() < 65536) text += state.range(0) ? "na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC " : "plain ascii text ";
  for (auto _ : state) benchmark::DoNotOptimize(ws::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8)->Arg(0)->Arg(1);

void BM_Encode(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'z');
  for (auto _ : state) {
    ws::Bytes f = ws::encode_ws_frame(1, payload);
    benchmark::DoNotOptimize(f.data());
  }
}
// The three sizes fall into the three payload-length ranges of the frame format: up to 125, up to
// 65535, and above.
BENCHMARK(BM_Encode)->Arg(2)->Arg(200)->Arg(70000);

}  // namespace
