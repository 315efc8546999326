// A large bytes body goes out by reference: the response holds the object,
// not a copy, and the reference is dropped once, with the interpreter held,
// whichever thread lets go of the body.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "py_support.hpp"
#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/bridge/held_bytes.hpp"
#include "qv_wsgi/bridge/response.hpp"

namespace {

using qv_wsgi::capi::Ref;
using vintra_http::http::response::HTTPResponse;
namespace held = qv_wsgi::held_bytes;

constexpr const char* kModule =
    "import sys\n"
    "def run(e, b): pass\n"
    "spawn = spawn_ws = run_forever = _exec_on_disconnect_direct = run\n"
    "wsgi_stream_next = wsgi_stream_close = run\n"
    "big = b'x' * (1 << 20)\n"
    "class Sub(bytes): pass\n"
    "big_sub = Sub(big)\n"
    "small = b'y' * 1000\n"
    "no_headers = []\n"
    "def refs(): return sys.getrefcount(big)\n";

class HeldBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv_test::start_python(); }
  void SetUp() override { bridge = std::make_unique<qv_wsgi::bridge::PyBridge>(kModule); }
  void TearDown() override { held::release_pending(); }

  int64_t refs() { return std::stoll(qv_test::call_str(*bridge, "refs")); }
  HTTPResponse build(const char* body, const char* status = "200 OK") {
    Ref headers = bridge->lookup("no_headers");
    Ref obj = bridge->lookup(body);
    return qv_wsgi::response::build_response(*bridge, status, headers.get(), obj.get(), false);
  }

  std::unique_ptr<qv_wsgi::bridge::PyBridge> bridge;
};

TEST_F(HeldBytes, ALargeBytesBodyIsHeldNotCopied) {
  const int64_t before = refs();
  HTTPResponse r = build("big");
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(r.held.size(), size_t{1} << 20);
  Ref big = bridge->lookup("big");
  EXPECT_EQ(reinterpret_cast<const char*>(r.held.data()), qv_wsgi::capi::api().PyBytes_AsString(big.get()));
  EXPECT_EQ(r.headers.get("content-length").value_or(""), "1048576");
  big = Ref();
  EXPECT_EQ(refs(), before + 1);
  // Let go of with the interpreter held: dropped at once.
  r.held.reset();
  EXPECT_EQ(refs(), before);
  EXPECT_EQ(held::pending_count(), 0u);
}

// A subclass of bytes, a small body and one a 204 must not carry are copied or
// dropped as before; nothing is held.
TEST_F(HeldBytes, OtherBodiesAreCopiedAsBefore) {
  struct Case {
    const char* body;
    const char* status;
    size_t size;
  };
  for (const Case& c : {Case{"big_sub", "200 OK", size_t{1} << 20}, Case{"small", "200 OK", 1000},
                        Case{"big", "204 No Content", 0}}) {
    const int64_t before = refs();
    HTTPResponse r = build(c.body, c.status);
    EXPECT_TRUE(r.held.empty()) << c.body;
    EXPECT_EQ(r.body.size(), c.size) << c.body;
    EXPECT_EQ(refs(), before) << c.body;
  }
}

// Let go of on a thread without the interpreter (the loop's): the reference
// waits, then a thread that holds the interpreter drops it before its next
// request; on a quiet process the releasing thread drops it by itself.
TEST_F(HeldBytes, ALetGoWithoutTheInterpreterIsDroppedLater) {
  const int64_t before = refs();
  for (const bool quiet : {false, true}) {
    HTTPResponse r = build("big");
    ASSERT_EQ(refs(), before + 1);
    const auto& a = qv_wsgi::capi::api();
    qv_wsgi::capi::PyThreadState* saved = a.PyEval_SaveThread();
    int held_inside = -1;
    std::thread loop_thread([&] {
      held_inside = a.PyGILState_Check();
      r.held.reset();
    });
    loop_thread.join();
    EXPECT_EQ(held_inside, 0);
    if (quiet) {
      for (int i = 0; i < 500 && held::pending_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      a.PyEval_RestoreThread(saved);
      EXPECT_EQ(held::pending_count(), 0u);
    } else {
      a.PyEval_RestoreThread(saved);
      // The releasing thread waits a little first; the test holds the
      // interpreter meanwhile, so the reference is still there.
      const int64_t pending = static_cast<int64_t>(held::pending_count());
      EXPECT_EQ(refs(), before + pending);
      held::release_pending();
      EXPECT_EQ(held::pending_count(), 0u);
    }
    EXPECT_EQ(refs(), before);
  }
}

}  // namespace
