/*
 * Checks the threaded start helpers against literal expected output: the refusal line when the
 * interpreter cannot run threads, the blocking-thread count and ASGI executor choice for single
 * applications and mount sets, and the startup banner. Each test builds ServeOptions directly,
 * using mounts() for multi-mount configurations.
 */
#include "qv_wsgi/startup/serve_threaded.hpp"

#include <gtest/gtest.h>

namespace {

using qv_wsgi::cli::ServeOptions;
using qv_wsgi::threaded::FreeThreadingInfo;

// Builds one mount per flag and keeps the four mount vectors the same length. Flagged entries are
// also listed in asgi_mounts by index, so {false, true, false} yields /m0, /m1 and /m2 with
// asgi_mounts holding only 1.
ServeOptions mounts(std::vector<bool> asgi) {
  ServeOptions o;
  for (size_t i = 0; i < asgi.size(); ++i) {
    o.mount_prefixes.push_back("/m" + std::to_string(i));
    o.mount_modules.push_back("m");
    o.mount_attrs.push_back("application");
    o.mount_attr_explicit.push_back(false);
    if (asgi[i]) o.asgi_mounts.push_back(static_cast<int64_t>(i));
  }
  return o;
}

TEST(ThreadedStart, RefusalLineNamesTheVersionAndTheReason) {
  FreeThreadingInfo gil_build{"3.11.2", false, true};
  EXPECT_EQ(qvserve::_threads_refusal(4, gil_build),
            "qv-wsgi: QV_THREADS=4 requires free-threaded CPython (3.13t+ with the GIL disabled); "
            "running 3.11.2 and this is not a free-threaded build. Use QV_WORKERS for prefork on "
            "this interpreter.");
  // This case differs from the one above only in the second flag, which moves the reason from the
  // build kind to the GIL state.
  FreeThreadingInfo gil_on{"3.13.1", true, true};
  EXPECT_EQ(qvserve::_free_threading_reason(gil_on), "the GIL is enabled (PYTHON_GIL=1?)");
}

TEST(ThreadedStart, TopologyIsAlwaysTheConfiguredRule) {
  struct Case {
    ServeOptions opts;
    bool is_asgi;
    int64_t blocking;
    bool executor;
  };
  ServeOptions wsgi;
  ServeOptions wsgi3;
  wsgi3.blocking_threads = 3;
  ServeOptions realtime_asgi;
  realtime_asgi.realtime = true;
  ServeOptions mixed = mounts({false, true, false});
  ServeOptions mixed_one = mounts({false, true, false});
  mixed_one.blocking_threads = 1;
  ServeOptions mixed_many = mounts({false, true});
  mixed_many.blocking_threads = 4;
  ServeOptions all_asgi = mounts({true, true});
  ServeOptions all_wsgi = mounts({false, false});
  ServeOptions all_wsgi_one = mounts({false, false});
  all_wsgi_one.blocking_threads = 1;
  // Where mounts include WSGI lanes, a configured count below 2 still expects 2 (mixed_one,
  // all_wsgi_one) while 4 stays 4. A lone WSGI application keeps its configured 3.
  const Case cases[] = {
      {wsgi, false, 0, false},           // inline on every loop
      {wsgi3, false, 3, false},
      {wsgi, true, 0, true},             // single ASGI application: executor
      {wsgi3, true, 3, false},           // ... unless blocking threads are configured
      {realtime_asgi, true, 0, false},
      {mixed, false, 2, true},           // each WSGI lane gets a reader
      {mixed_one, false, 2, true},
      {mixed_many, false, 4, true},
      {all_asgi, true, 0, true},
      {all_wsgi, false, 0, false},       // nothing offloaded: the loop runs them
      {all_wsgi_one, false, 2, false},
  };
  for (const Case& c : cases) {
    qvserve::Topology t = qvserve::_threaded_topology(c.opts, c.is_asgi);
    // Streams the row's index into the failure message so that a mismatch names its case.
    EXPECT_EQ(t.blocking_threads, c.blocking) << &c - cases;
    EXPECT_EQ(t.asgi_executor, c.executor) << &c - cases;
  }
}

TEST(ThreadedStart, BannerCountsThreadsAndNeverSaysAuto) {
  ServeOptions o;
  o.module = "app";
  o.threads = 2;
  o.host = "127.0.0.1";
  o.port = 9000;
  EXPECT_EQ(qvserve::_threaded_banner(o, false, {0, false}),
            "\xF0\x9F\x94\xA5 qvserve: app:application on http://127.0.0.1:9000 (protocol=wsgi threads=2)");
  ServeOptions m = mounts({false, true});
  m.threads = 3;
  m.realtime = true;
  m.reload = true;
  // Host and port are left unset, so the default address appears. The ASGI mount's prefix is
  // attached to asgi-loop, and the flags follow in a fixed order.
  EXPECT_EQ(qvserve::_threaded_banner(m, true, {1, true}),
            "\xF0\x9F\x94\xA5 qvserve: /m0=m:application,/m1=m:application on http://0.0.0.0:8000 "
            "(protocol=asgi threads=3) asgi-loop@/m1 blocking-threads=1 realtime reload");
  // With no mounts, asgi-loop carries no prefix, and a zero blocking count adds no
  // blocking-threads token.
  EXPECT_TRUE(qvserve::_threaded_banner(o, true, {0, true}).ends_with("(protocol=asgi threads=2) asgi-loop"));
}

}  // namespace
