// One request through the WSGI bridge as the plain loop serves it: the
// handler's routing, the environ, the call into the application with its
// start_response, the body, the response record, and the wire bytes.
//
// The applications live in bench/apps (bench_plain, bench_flask) and in the
// tests' fixtures (hand_wsgi). QV_BENCH_APPS and QV_BENCH_FIXTURES override
// where they are looked up; by default they are found from the source path
// of this file. bench/bridge_instructions.sh counts instructions per
// request of each case under callgrind.
//
// The BM_Asgi* cases run the executor's side of one request (or of one
// WebSocket message) the way an executor thread does: the job datagram,
// the asyncio loop's iterations with the application's task, the port's
// events and the flush, and the loop's pickup of the completion (or of the
// stream frames, and their ack).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/serving/asgi_executor.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/offload/pool.hpp"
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

// ---- ASGI executor ----------------------------------------------------------

namespace ae = qv_wsgi::asgi_executor;
using qv_wsgi::capi::Ref;
using vintra_http::offload::OffloadPool;

// One executor lane without its thread: the pool's channels, the handler,
// the port, and the module's loop with readers that stop it when the
// completion or the stream channel has something for the loop side.
struct AsgiRig {
  std::unique_ptr<OffloadPool> pool;
  std::unique_ptr<qv_wsgi::handler::WSGIHandler> handler;
  std::unique_ptr<ae::ExecutorState> state;
  Ref port;
  Ref run_forever;

  AsgiRig(const char* module, const char* attr, const std::string& dir) {
    ::setenv("VELK_PYTHON", "/usr/bin/python3", 0);
    qv_wsgi::interpreter::ensure_started();
    auto app = std::make_unique<qv_wsgi::app::WSGIApp>(module, "127.0.0.1", "8000", attr, dir, false, false, "asgi",
                                                       true, "");
    handler = std::make_unique<qv_wsgi::handler::WSGIHandler>(
        std::move(app), std::vector<qv_wsgi::handler::StaticFiles>{}, false, "/health", false, "");
    pool = std::make_unique<OffloadPool>(4);
    pool->enable_stream_channel();
    pool->enable_base_stream_ack();
    pool->streaming = true;
    state = std::make_unique<ae::ExecutorState>(-1, pool->n_slots);
    ae::PortFields f;
    f.pool_addr = reinterpret_cast<int64_t>(pool.get());
    f.handler_addr = reinterpret_cast<int64_t>(handler.get());
    f.state_addr = reinterpret_cast<int64_t>(state.get());
    port = ae::make_port(f);
    auto& bridge = handler->apps.front()->bridge;
    bridge.set_port(port.get());
    (void)vintra_http::c::kqueue::set_nonblocking(static_cast<int>(pool->submit_read));
    bridge.executor_init(pool->submit_read, pool->ack_read);
    const auto& a = qv_wsgi::capi::api();
    Ref loop = bridge.lookup("_loop");
    Ref stop = Ref::check(a.PyObject_GetAttrString(loop.get(), "stop"));
    Ref add_reader = Ref::check(a.PyObject_GetAttrString(loop.get(), "add_reader"));
    for (int64_t fd : {pool->completion_read, pool->stream_read}) {
      std::vector<Ref> args;
      args.push_back(qv_wsgi::bridge::_py_int(fd));
      args.push_back(Ref::borrow(stop.get()));
      Ref::check(a.PyObject_CallObject(add_reader.get(), qv_wsgi::bridge::tuple_of(std::move(args)).get()));
    }
    run_forever = Ref::check(a.PyObject_GetAttrString(loop.get(), "run_forever"));
  }

  // Runs the module's loop until the completion or stream channel is readable.
  void run() { Ref::check(qv_wsgi::capi::api().PyObject_CallObject(run_forever.get(), nullptr)); }

  // One request: stored, its job sent, served; the loop side's response.
  HTTPResponse serve(const HTTPRequest& req, int64_t slot) {
    pool->requests[static_cast<size_t>(slot)] = req;
    (void)pool->submit(slot, req.uri.path);
    std::vector<int64_t> done;
    while (done.empty()) {
      run();
      done = pool->drain_completions();
    }
    HTTPResponse resp = std::move(*pool->responses[static_cast<size_t>(slot)]);
    pool->responses[static_cast<size_t>(slot)].reset();
    return resp;
  }
};

void run_asgi(benchmark::State& state, AsgiRig& rig, const HTTPRequest& req) {
  std::vector<uint8_t> spare;
  for (auto _ : state) {
    HTTPResponse resp = rig.serve(req, 0);
    resp.headers.set_bytes("connection", "keep-alive");
    if (!resp.headers.get("date")) resp.headers.set_bytes("date", "Sat, 12 Dec 2026 23:00:00 GMT");
    spare = HTTPResponse::encode_into(std::move(resp), std::move(spare));
    benchmark::DoNotOptimize(spare.data());
  }
}

void BM_AsgiHello(benchmark::State& state) {
  static AsgiRig rig("bench_asgi", "hello", apps_dir());
  run_asgi(state, rig, request("/", ""));
}
BENCHMARK(BM_AsgiHello)->Apply(fixed_iterations);

void BM_AsgiStarlette(benchmark::State& state) {
  static AsgiRig rig("bench_asgi", "starlette_app", apps_dir());
  run_asgi(state, rig, request("/", ""));
}
BENCHMARK(BM_AsgiStarlette)->Apply(fixed_iterations);

// One 100-byte binary message echoed by bench/apps/bench_ws.py: its datagram
// in, the loop's iterations, the frames out (the echo and the receive
// ack), and the loop side's ack of the written echo.
void BM_AsgiWsEcho(benchmark::State& state) {
  static AsgiRig rig("bench_ws", "app", apps_dir());
  constexpr int64_t slot = 1;
  static bool open = false;
  if (!open) {
    HTTPRequest up = request("/", "");
    up.headers.set("Upgrade", "websocket");
    up.headers.set("Connection", "Upgrade");
    up.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    up.headers.set("Sec-WebSocket-Version", "13");
    (void)rig.serve(up, slot);
    (void)vintra_http::broadcast::drain_bus_channel(static_cast<int>(rig.pool->stream_read));
    open = true;
  }
  const std::vector<uint8_t> payload(100, 0x5A);
  const std::vector<uint8_t> msg = qv_wsgi::handler::encode_ws_message_exec(slot, 2, payload);
  int64_t echoed = 0;
  for (auto _ : state) {
    (void)::send(static_cast<int>(rig.pool->submit_write), msg.data(), msg.size(), MSG_NOSIGNAL);
    bool echo = false;
    while (!echo) {
      rig.run();
      for (const auto& f : vintra_http::broadcast::drain_bus_channel(static_cast<int>(rig.pool->stream_read))) {
        if (f.channel.size() < 2 || f.channel[1] != 'w') continue;
        echo = true;
        echoed = static_cast<int64_t>(f.payload.size());
      }
    }
    (void)rig.pool->ack_stream(slot, echoed);
  }
}
BENCHMARK(BM_AsgiWsEcho)->Apply(fixed_iterations);

}  // namespace
