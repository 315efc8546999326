// Head search + head parse, as the read path runs them per request.
#include <benchmark/benchmark.h>

#include <string>

#include "vintra_http/header.hpp"

namespace hdr = vintra_http::header;
using vintra_http::io::bytes::ByteView;

namespace {

// About 300 bytes, as a desktop browser sends for a sub-resource.
const std::string kBrowser =
    "GET /static/js/app.8c1f2e.js HTTP/1.1\r\n"
    "Host: localhost:8000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://localhost:8000/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: sessionid=9f8e7d6c5b4a\r\n"
    "\r\n";

// Twenty header lines: Host plus the nineteen names. Content-Length gets a numeric value so that
// the head parses; every other header gets "value-for-<name>". No body follows, since only the
// head is measured.
std::string twenty_headers() {
  std::string h = "POST /api/v1/orders?expand=items HTTP/1.1\r\nHost: api.example.test\r\n";
  const char* names[] = {"Accept", "Accept-Encoding", "Accept-Language", "Authorization",
                         "Cache-Control", "Content-Type", "Content-Length", "Origin", "Pragma",
                         "Referer", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                         "User-Agent", "X-Request-Id", "X-Forwarded-For", "X-Forwarded-Proto",
                         "DNT", "Cookie"};
  for (const char* n : names) {
    std::string v = std::string(n) == "Content-Length" ? "512" : "value-for-" + std::string(n);
    h += std::string(n) + ": " + v + "\r\n";
  }
  return h + "\r\n";
}

// Times the search for the end of the head followed by the parse of the head up to that point, as
// the read path does, with simd choosing the vector or the scalar routine for both steps.
void parse_head(benchmark::State& state, const std::string& head, bool simd) {
  ByteView buf(head);
  for (auto _ : state) {
    auto end = hdr::detail::find_header_end_using(buf, 0, simd);
    // *end is read without a check; both heads end in a blank line, so the search always finds it.
    auto r = hdr::detail::parse_request_headers_using(buf.slice(0, *end), 0, simd);
    benchmark::DoNotOptimize(r);
    // If the parse fails, the run is reported as an error rather than as a fast time.
    if (!r.ok()) state.SkipWithError("head did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
  // Reported with the results so that time per byte can be compared across the two heads.
  state.counters["head_bytes"] = static_cast<double>(head.size());
}

// Each head is measured with the vector routine and with the scalar one.
void BM_BrowserHead(benchmark::State& s) { parse_head(s, kBrowser, true); }
void BM_BrowserHeadScalar(benchmark::State& s) { parse_head(s, kBrowser, false); }
void BM_TwentyHeaders(benchmark::State& s) { parse_head(s, twenty_headers(), true); }
void BM_TwentyHeadersScalar(benchmark::State& s) { parse_head(s, twenty_headers(), false); }

// Times only the search, through the public entry that chooses its routine itself.
void BM_FindHeaderEndOnly(benchmark::State& state) {
  ByteView buf(kBrowser);
  for (auto _ : state) benchmark::DoNotOptimize(hdr::find_header_end(buf, 0));
}

}  // namespace

BENCHMARK(BM_BrowserHead);
BENCHMARK(BM_BrowserHeadScalar);
BENCHMARK(BM_TwentyHeaders);
BENCHMARK(BM_TwentyHeadersScalar);
BENCHMARK(BM_FindHeaderEndOnly);
