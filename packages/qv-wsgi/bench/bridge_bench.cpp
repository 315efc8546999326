// One request through the WSGI bridge as the plain loop serves it: the
// handler's routing, the environ, the call into the application with its
// start_response, the body, the response record, and the wire bytes.
//
// The applications live in bench/apps (bench_plain, bench_flask) and in the
// tests' fixtures (hand_wsgi). QV_BENCH_APPS and QV_BENCH_FIXTURES override
// where they are looked up; by default they are found from the source path
// of this file. bench/bridge_instructions.sh counts instructions per
// request of each case under callgrind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace {

using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

std::string env_or(const char* name, std::string fallback) {
  const char* v = ::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// The repository's root, from this file's recorded path.
std::string source_root() {
  std::string here = __FILE__;
  std::string root = here.substr(0, here.rfind("/packages/qv-wsgi/bench/"));
  if (!root.empty() && root[0] != '/') root = std::string(QV_BENCH_BINARY_DIR) + "/" + root;
  return root;
}

std::string apps_dir() { return env_or("QV_BENCH_APPS", source_root() + "/bench/apps"); }
std::string fixtures_dir() { return env_or("QV_BENCH_FIXTURES", source_root() + "/packages/qv-wsgi/tests/fixtures"); }

// What a browser-like client sends: a handful of ordinary headers.
HTTPRequest request(const char* path, const char* query) {
  vintra_http::uri::URI uri;
  uri.path = path;
  uri.raw_query = query;
  uri.host = "127.0.0.1";
  vintra_http::header::Headers headers{{"Host", "127.0.0.1:8000"},
                                       {"User-Agent", "bench/1.0"},
                                       {"Accept", "text/html,application/xhtml+xml"},
                                       {"Accept-Language", "en-US,en;q=0.9"},
                                       {"Accept-Encoding", "gzip, deflate"},
                                       {"Cookie", "session=abcdef0123456789"},
                                       {"X-Forwarded-For", "10.0.0.1"},
                                       {"Referer", "http://example.test/page"}};
  HTTPRequest req(std::move(uri), std::move(headers), {}, "GET", "HTTP/1.1", {});
  req.peer_address = "127.0.0.1";
  req.peer_port = 40000;
  return req;
}

std::unique_ptr<qv_wsgi::handler::WSGIHandler> make_handler(const char* module, const char* attr,
                                                            const std::string& dir) {
  ::setenv("VELK_PYTHON", "/usr/bin/python3", 0);
  qv_wsgi::interpreter::ensure_started();
  auto app = std::make_unique<qv_wsgi::app::WSGIApp>(module, "0.0.0.0", "8000", attr, dir, false, false, "auto",
                                                     true, "");
  return std::make_unique<qv_wsgi::handler::WSGIHandler>(std::move(app), std::vector<qv_wsgi::handler::StaticFiles>{},
                                                         false, "/health", false, "");
}

// QV_BENCH_ITERATIONS fixes the iteration count (for instruction counts).
void fixed_iterations(benchmark::internal::Benchmark* b) {
  const char* v = ::getenv("QV_BENCH_ITERATIONS");
  if (v != nullptr && ::atoll(v) > 0) b->Iterations(::atoll(v));
}

// The loop's part after the service: connection and date headers, then the
// encoder writing into the slot's reused buffer.
void run(benchmark::State& state, qv_wsgi::handler::WSGIHandler& h, const HTTPRequest& req) {
  std::vector<uint8_t> spare;
  for (auto _ : state) {
    HTTPResponse resp = h.after_response(req.method, req.uri.path, h.func(req));
    resp.headers.set_bytes("connection", "keep-alive");
    if (!resp.headers.get("date")) resp.headers.set_bytes("date", "Sat, 12 Dec 2026 23:00:00 GMT");
    spare = HTTPResponse::encode_into(std::move(resp), std::move(spare));
    benchmark::DoNotOptimize(spare.data());
  }
}

void BM_PlainCallable(benchmark::State& state) {
  static auto h = make_handler("bench_plain", "application", apps_dir());
  run(state, *h, request("/", ""));
}
BENCHMARK(BM_PlainCallable)->Apply(fixed_iterations);

void BM_FlaskHello(benchmark::State& state) {
  static auto h = make_handler("bench_flask", "app", apps_dir());
  run(state, *h, request("/", ""));
}
BENCHMARK(BM_FlaskHello)->Apply(fixed_iterations);

// A hand-written application that reads its query and environ.
void BM_ServeHello(benchmark::State& state) {
  static auto h = make_handler("hand_wsgi", "app", fixtures_dir());
  run(state, *h, request("/hello", "a=1&b=2"));
}
BENCHMARK(BM_ServeHello)->Apply(fixed_iterations);

}  // namespace
