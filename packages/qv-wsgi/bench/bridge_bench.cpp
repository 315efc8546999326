// One request through WSGIApp::serve: environ build, the call into a
// hand-written WSGI application, and build_response.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "qv_wsgi/app.hpp"
#include "qv_wsgi/interpreter.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace {

std::string fixtures_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/")) + "/tests/fixtures";
}

vintra_http::http::request::HTTPRequest request(const char* path) {
  vintra_http::uri::URI uri;
  uri.path = path;
  uri.raw_query = "a=1&b=2";
  uri.host = "127.0.0.1";
  vintra_http::header::Headers headers{{"User-Agent", "bench/1.0"},
                                       {"Accept", "text/html,application/xhtml+xml"},
                                       {"Accept-Language", "en-US,en;q=0.9"},
                                       {"Accept-Encoding", "gzip, deflate"},
                                       {"Cookie", "session=abcdef0123456789"},
                                       {"X-Forwarded-For", "10.0.0.1"},
                                       {"Referer", "http://example.test/page"}};
  vintra_http::http::request::HTTPRequest req(std::move(uri), std::move(headers), {}, "GET", "HTTP/1.1", {});
  req.peer_address = "127.0.0.1";
  req.peer_port = 40000;
  return req;
}

void BM_ServeHello(benchmark::State& state) {
  ::setenv("VELK_PYTHON", "/usr/bin/python3", 0);
  qv_wsgi::interpreter::ensure_started();
  static auto app = std::make_unique<qv_wsgi::app::WSGIApp>("hand_wsgi", "0.0.0.0", "8000", "app",
                                                            fixtures_dir(), false, false, "auto", true, "");
  auto req = request("/hello");
  for (auto _ : state) {
    auto resp = app->serve(req);
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_ServeHello);

}  // namespace
