// Cost of turning a finished response into wire bytes through the
// connection's reused outbox buffer, as the loop does for every response.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "vintra_http/http/response.hpp"

using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;
using vintra_http::header::Headers;
using vintra_http::http::response::HTTPResponse;
using vintra_http::io::bytes::ByteView;

namespace {

HTTPResponse typical(const std::string& body, bool with_date, int cookies) {
  Headers h{{"content-type", "text/html; charset=utf-8"}, {"x-frame-options", "DENY"},
            {"vary", "Cookie"}, {"x-content-type-options", "nosniff"}};
  if (with_date) h.set("date", "Sat, 12 Dec 2026 16:00:00 GMT");
  ResponseCookieJar jar;
  for (int i = 0; i < cookies; ++i) jar.add_raw("sid" + std::to_string(i) + "=abcdef0123456789; Path=/; HttpOnly");
  return HTTPResponse(ByteView(body), std::move(h), std::move(jar), 200, "OK", "HTTP/1.1");
}

// Args: body bytes, date header present (1) or formatted by the encoder (0),
// raw set-cookie values.
void BM_EncodeInto(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const bool with_date = state.range(1) != 0;
  const int cookies = static_cast<int>(state.range(2));
  std::vector<uint8_t> outbox;
  outbox.reserve(4096);
  int64_t bytes = 0;
  // Records are built outside the clock, a batch at a time, so pausing the
  // clock costs little per encoded response.
  constexpr int64_t kBatch = 256;
  std::vector<HTTPResponse> batch;
  batch.reserve(kBatch);
  // Freeing a batch of bodies in a row makes glibc hand memory back to the
  // system (brk) inside the timed part; that measures the allocator.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    batch.clear();
    for (int64_t i = 0; i < kBatch; ++i) batch.push_back(typical(body, with_date, cookies));
    state.ResumeTiming();
    for (HTTPResponse& r : batch) {
      outbox = HTTPResponse::encode_into(std::move(r), std::move(outbox));
      benchmark::DoNotOptimize(outbox.data());
      bytes += static_cast<int64_t>(outbox.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeInto)
    ->Args({13, 1, 0})
    ->Args({1024, 1, 0})
    ->Args({1024, 0, 0})
    ->Args({1024, 1, 2})
    ->Args({16384, 1, 0});

// Building the record and encoding it together.
void BM_BuildAndEncodeInto(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  std::vector<uint8_t> outbox;
  outbox.reserve(4096);
  for (auto _ : state) {
    outbox = HTTPResponse::encode_into(typical(body, true, 0), std::move(outbox));
    benchmark::DoNotOptimize(outbox.data());
  }
}
BENCHMARK(BM_BuildAndEncodeInto)->Arg(13)->Arg(1024);

}  // namespace
