// The executor port and job routing, driven directly on one thread with a
// real pool and a bridge namespace whose entry points the tests replace.
#include "qv_wsgi/serving/asgi_executor.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/offload/pool.hpp"

namespace {

using qv_wsgi::asgi_executor::ExecutorState;
using qv_wsgi::capi::Ref;
using qv_wsgi::handler::HTTPRequest;
using qv_wsgi::handler::WSGIHandler;
using vintra_http::header::Headers;
using vintra_http::offload::OffloadPool;

// Number of request slots. Both the pool and ExecutorState are sized with it, so the slots used
// below must stay under 128.
constexpr int64_t kSlots = 128;

HTTPRequest request(const std::string& method, const std::string& target) {
  return HTTPRequest(vintra_http::uri::URI::parse("http://127.0.0.1:8000" + target), Headers(), {}, method,
                     "HTTP/1.1", {});
}

std::string body_of(const vintra_http::http::response::HTTPResponse& r) {
  return std::string(r.body.begin(), r.body.end());
}

class Executor : public ::testing::Test {
 protected:
  // Every test gets a fresh handler, pool and state. The stream channel is enabled so that stream
  // frames can be read back from stream_read.
  void SetUp() override {
    qv_test::start_python();
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
    make_handler("");
    pool = std::make_unique<OffloadPool>(kSlots);
    pool->enable_stream_channel();
    state = std::make_unique<ExecutorState>(-1, kSlots);
  }

  void make_handler(const std::string& prefix) {
    // Loads the asgi_lifespan fixture, forced to ASGI with lifespan off. It is wrapped in a
    // handler with a /health path and the given mount prefix. Calling it again replaces the
    // handler.
    auto app = std::make_unique<qv_wsgi::app::WSGIApp>("asgi_lifespan", "127.0.0.1", "8000", "app", "", false,
                                                       false, "asgi", false, prefix);
    handler = std::make_unique<WSGIHandler>(std::move(app), std::vector<qv_wsgi::handler::StaticFiles>{}, false,
                                            "/health", true, prefix);
  }

  // Replaces a module function of the handler's bridge with Python code.
  void replace(const char* name, const std::string& code) {
    // The code must define f, which is stored under name in the bridge namespace. spawn_ is also
    // held directly on the bridge, so it is swapped there too; otherwise the old function would
    // still be called.
    Ref ns = qv_wsgi::bridge::exec_in_new_namespace(code);
    Ref fn = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(ns.get(), qv_wsgi::bridge::_py_str("f").get()));
    auto& bridge = handler->apps.front()->bridge;
    ASSERT_EQ(qv_wsgi::capi::api().PyObject_SetItem(bridge.ns.get(), qv_wsgi::bridge::_py_str(name).get(),
                                                    fn.get()),
              0);
    if (std::string(name) == "spawn") bridge.spawn_ = std::move(fn);
  }

  void park(int64_t slot, const std::string& method, const std::string& target) {
    // Fills the slot with a request, as the loop does before it hands that slot number over as a
    // job.
    pool->requests[static_cast<size_t>(slot)].emplace(request(method, target));
  }

  // Every slot of every completion datagram now readable.
  std::vector<int64_t> completions() { return pool->drain_completions(); }

  Ref event(std::vector<Ref> items) { return qv_wsgi::bridge::tuple_of(std::move(items)); }

  // ("stream_start", slot, "200 OK", headers, b""): no headers unless given.
  Ref stream_start(int64_t slot, Ref headers = Ref()) {
    std::vector<Ref> items;
    items.push_back(qv_wsgi::bridge::_py_str("stream_start"));
    items.push_back(qv_wsgi::bridge::_py_int(slot));
    items.push_back(qv_wsgi::bridge::_py_str("200 OK"));
    // An empty Python list stands in when the caller gives no headers.
    items.push_back(headers ? std::move(headers) : Ref::check(qv_wsgi::capi::api().PyList_New(0)));
    items.push_back(handler->apps.front()->bridge._py_bytes_span(""));
    return event(std::move(items));
  }

  std::unique_ptr<WSGIHandler> handler;
  std::unique_ptr<OffloadPool> pool;
  std::unique_ptr<ExecutorState> state;
};

TEST_F(Executor, StopJobSetsStoppedAndDoesNothingElse) {
  // Job -1 is the stop signal: dispatch_job returns true, sets stopped and parks nothing.
  EXPECT_TRUE(qv_wsgi::asgi_executor::dispatch_job(*pool, *handler, *state, -1));
  EXPECT_TRUE(state->stopped);
  EXPECT_TRUE(state->parked.empty());
}

TEST_F(Executor, SpawnThatRaisesIsAnswered500AndCloses) {
  replace("spawn", "def f(*args):\n    raise RuntimeError('no task for you')\n");
  park(3, "GET", "/x");
  // A request slot makes dispatch_job return false. When spawn raises, the request is taken out of
  // its slot, and a 500 "Failed to process request" is stored, marked raised and parked for the
  // next completion flush.
  EXPECT_FALSE(qv_wsgi::asgi_executor::dispatch_job(*pool, *handler, *state, 3));
  EXPECT_FALSE(pool->requests[3].has_value());
  ASSERT_EQ(state->parked, std::vector<int64_t>{3});
  ASSERT_TRUE(pool->responses[3].has_value());
  EXPECT_EQ(pool->responses[3]->status_code, 500);
  EXPECT_EQ(body_of(*pool->responses[3]), "Failed to process request");
  EXPECT_TRUE(pool->raised(3));
}

TEST_F(Executor, LocalAnswersAndRefusedUpgradesNeedNoTask) {
  // Any attempt to start a task now fails loudly. The health path answers 200, and a websocket
  // upgrade is refused with 426, without a task and without holding the upgrade.
  replace("spawn", "def f(*args):\n    raise AssertionError('spawned')\n");
  park(1, "GET", "/health");
  qv_wsgi::asgi_executor::dispatch_job(*pool, *handler, *state, 1);
  EXPECT_EQ(pool->responses[1]->status_code, 200);
  EXPECT_FALSE(pool->raised(1));
  pool->requests[2].emplace(HTTPRequest(vintra_http::uri::URI::parse("http://127.0.0.1:8000/ws"),
                                        Headers{{"upgrade", "websocket"},
                                                {"connection", "Upgrade"},
                                                {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                {"sec-websocket-version", "7"}},
                                        {}, "GET", "HTTP/1.1", {}));
  qv_wsgi::asgi_executor::dispatch_job(*pool, *handler, *state, 2);
  EXPECT_EQ(pool->responses[2]->status_code, 426);
  EXPECT_TRUE(pool->responses[2]->headers.value_equals_ignore_case("upgrade", "websocket"));
  EXPECT_FALSE(state->held_upgrade[2].has_value());
}

TEST_F(Executor, PathUnderNoMountIsNotServedUnderThisPrefix) {
  make_handler("/api");
  replace("spawn", "def f(*args):\n    raise AssertionError('spawned')\n");
  park(5, "GET", "/elsewhere");
  // Under the /api mount, /elsewhere gets the 404 JSON error directly and no task is spawned.
  qv_wsgi::asgi_executor::dispatch_job(*pool, *handler, *state, 5);
  EXPECT_EQ(pool->responses[5]->status_code, 404);
  EXPECT_EQ(body_of(*pool->responses[5]), "{\"error\":\"no application mounted at this path\"}");
}

TEST_F(Executor, SixtyFourthAnswerLeavesAtOnce) {
  // Answers park their completions. Slots 0 to 62 make 63 parked entries and nothing is sent; the
  // answer for slot 63 makes 64 and sends them all at once, emptying parked.
  for (int64_t slot = 0; slot < 63; ++slot) {
    qv_wsgi::asgi_executor::answer(*pool, *handler, *state, slot, vintra_http::http::common_response::InternalError(),
                                   false);
  }
  EXPECT_TRUE(completions().empty());
  qv_wsgi::asgi_executor::answer(*pool, *handler, *state, 63, vintra_http::http::common_response::InternalError(),
                                 false);
  EXPECT_EQ(completions().size(), 64u);
  EXPECT_TRUE(state->parked.empty());
}

TEST_F(Executor, ParkedCompletionsAfterTheStopAreDropped) {
  qv_wsgi::asgi_executor::answer(*pool, *handler, *state, 7, vintra_http::http::common_response::InternalError(),
                                 false);
  // Once stopped, a flush throws parked answers away instead of sending them and also clears their
  // stored responses.
  state->stopped = true;
  qv_wsgi::asgi_executor::_flush_completions(*pool, *state);
  EXPECT_TRUE(state->parked.empty());
  // Nothing reaches the completion channel, and the stored answer is gone.
  EXPECT_TRUE(completions().empty());
  EXPECT_FALSE(pool->responses[7].has_value());
}

TEST_F(Executor, StreamEventsBecomeFramesBeforeTheirHead) {
  using qv_wsgi::bridge::_py_int;
  using qv_wsgi::bridge::_py_str;
  state->method[9] = "GET";
  EXPECT_FALSE(qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, stream_start(9).get()));
  // The same stream id goes into state and onto the response, so the later chunk frame and the
  // abort can name it.
  EXPECT_EQ(state->stream_id[9], 4294967297);
  ASSERT_TRUE(pool->responses[9].has_value());
  EXPECT_TRUE(pool->responses[9]->streamed);
  EXPECT_EQ(pool->responses[9]->stream_id, 4294967297);
  std::vector<Ref> chunk;
  chunk.push_back(_py_str("stream_chunk"));
  chunk.push_back(_py_int(9));
  chunk.push_back(handler->apps.front()->bridge._py_bytes_span("abc"));
  qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, event(std::move(chunk)).get());
  // The chunk flushed the head's completion first.
  EXPECT_EQ(completions(), std::vector<int64_t>{9});
  // The chunk waits for the iteration's flush; the begin frame went at once.
  auto frames = vintra_http::broadcast::drain_bus_channel(static_cast<int>(pool->stream_read));
  ASSERT_EQ(frames.size(), 1u);
  qv_wsgi::asgi_executor::_flush_completions(*pool, *state);
  auto later = vintra_http::broadcast::drain_bus_channel(static_cast<int>(pool->stream_read));
  frames.insert(frames.end(), later.begin(), later.end());
  ASSERT_EQ(frames.size(), 2u);
  // The begin frame's channel ends in b/9 and the chunk's in s/9. The chunk frame carries the
  // stream id as its event id and the chunk's bytes as its payload.
  EXPECT_EQ(frames[0].channel, std::string("\x01" "b/9"));
  EXPECT_EQ(frames[1].channel, std::string("\x01" "s/9"));
  EXPECT_EQ(frames[1].event_id, 4294967297);
  EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "abc");
  // A kind the port does not know changes nothing.
  std::vector<Ref> odd;
  odd.push_back(_py_str("nothing"));
  odd.push_back(_py_int(9));
  EXPECT_FALSE(qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, event(std::move(odd)).get()));
  EXPECT_TRUE(state->parked.empty());
}

TEST_F(Executor, AnAbortLeavesAfterItsHead) {
  using qv_wsgi::bridge::_py_int;
  using qv_wsgi::bridge::_py_str;
  state->method[9] = "GET";
  qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, stream_start(9).get());
  ASSERT_EQ(state->parked, std::vector<int64_t>{9});
  std::vector<Ref> abort;
  abort.push_back(_py_str("stream_abort"));
  abort.push_back(_py_int(9));
  qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, event(std::move(abort)).get());
  // One drain of the channel yields the head's completion and the abort:
  // the loop completes the head before it reads the aborts, so the abort
  // finds the slot streaming.
  EXPECT_TRUE(state->parked.empty());
  EXPECT_EQ(completions(), std::vector<int64_t>{9});
  // An abort queues the slot followed by its stream id.
  EXPECT_EQ(pool->pending_aborts, (std::vector<int64_t>{9, 4294967297}));
}

TEST_F(Executor, AHeadThatCannotBeBuiltRegistersNoStream) {
  using qv_wsgi::bridge::_py_int;
  using qv_wsgi::bridge::_py_str;
  // The task is told in place that its slot is gone.
  replace("_exec_on_disconnect", "def f(slot):\n    f.told.append(slot)\nf.told = []\n");
  state->method[9] = "GET";
  Ref headers = qv_wsgi::bridge::exec_in_new_namespace("h = [(b'bad name', b'v')]\n");
  Ref list = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(headers.get(), _py_str("h").get()));
  // A header name containing a space cannot be built. The head becomes a raised 500 that is not
  // streamed, and the replaced _exec_on_disconnect records slot 9.
  qv_wsgi::asgi_executor::dispatch_event(*pool, *handler, *state, stream_start(9, std::move(list)).get());
  ASSERT_TRUE(pool->responses[9].has_value());
  EXPECT_EQ(pool->responses[9]->status_code, 500);
  EXPECT_FALSE(pool->responses[9]->streamed);
  EXPECT_TRUE(pool->raised(9));
  // No begin frame: the loop never registers the stream.
  EXPECT_TRUE(vintra_http::broadcast::drain_bus_channel(static_cast<int>(pool->stream_read)).empty());
  Ref fn = handler->apps.front()->bridge.lookup("_exec_on_disconnect");
  Ref told = Ref::check(qv_wsgi::capi::api().PyObject_GetAttrString(fn.get(), "told"));
  Ref repr = Ref::check(qv_wsgi::capi::api().PyObject_Repr(told.get()));
  EXPECT_EQ(qv_wsgi::capi::str_of(repr.get()), "[9]");
}

TEST_F(Executor, QueuedFramesKeepTheirOrderWithParkedCompletions) {
  namespace ae = qv_wsgi::asgi_executor;
  auto channels = [&] {
    std::string got;
    for (const auto& f : vintra_http::broadcast::drain_bus_channel(static_cast<int>(pool->stream_read)))
      got += f.channel + ",";
    return got;
  };
  // Frames wait for _flush_completions unless a completion is parked. In that case the frames
  // queued before it go out first, then the completion, then the new frame waits as usual.
  ae::queue_frame(*pool, *state, 5, "stream chunk", vintra_http::broadcast::encode_bus_frame("A", 1, "a"));
  EXPECT_EQ(channels(), "");  // held for the iteration's flush
  pool->put_response(6, vintra_http::http::common_response::InternalError(), false);
  state->parked.push_back(6);
  // A frame made after a parked completion: the frame before it, then the
  // completion, leave first.
  ae::queue_frame(*pool, *state, 5, "stream chunk", vintra_http::broadcast::encode_bus_frame("B", 1, "b"));
  EXPECT_EQ(channels(), "A,");
  EXPECT_EQ(completions(), std::vector<int64_t>{6});
  ae::_flush_completions(*pool, *state);
  EXPECT_EQ(channels(), "B,");
  // A full queue goes out without waiting for the flush, in order.
  std::string expected;
  // Once kMaxQueuedFrames frames are queued they are sent in order straight away, leaving the
  // queue empty.
  for (size_t i = 0; i < ae::kMaxQueuedFrames; ++i) {
    const std::string name = "f" + std::to_string(i);
    expected += name + ",";
    ae::queue_frame(*pool, *state, 5, nullptr, vintra_http::broadcast::encode_bus_frame(name, 1, "x"));
  }
  EXPECT_TRUE(state->frames.empty());
  EXPECT_EQ(channels(), expected);
}

TEST_F(Executor, PortTypeReprAndNoConstructionFromPython) {
  qv_wsgi::asgi_executor::PortFields f;
  f.pool_addr = 1;
  f.handler_addr = 2;
  f.state_addr = 3;
  // The repr lists every port field; lane shows -1 and the unset fields show 0.
  Ref port = qv_wsgi::asgi_executor::make_port(f);
  Ref repr = Ref::check(qv_wsgi::capi::api().PyObject_Repr(port.get()));
  EXPECT_EQ(qv_wsgi::capi::str_of(repr.get()),
            "ExecutorPort(pool_addr=Int(1), handler_addr=Int(2), state_addr=Int(3), lane=Int(-1), "
            "loop_addr=Int(0), backend_addr=Int(0), inverted=Int(0))");
  Ref type = Ref::check(qv_wsgi::capi::api().PyObject_Type(port.get()));
  // Calling the port type from Python returns null and sets an error saying ports are made by the
  // server only.
  EXPECT_EQ(qv_wsgi::capi::api().PyObject_CallObject(type.get(), nullptr), nullptr);
  EXPECT_NE(qv_wsgi::capi::take_error_text().find("made by the server only"), std::string::npos);
}

}  // namespace
