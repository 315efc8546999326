// The worker entry frame on real threads: the serve routine runs holding
// the interpreter, an error becomes one "raised" line and status -1, and
// the status is stored only once the interpreter has been given back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "py_support.hpp"
#include "qv_http/process/threads.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/serving/worker_entry.hpp"
#include "stdout_capture.hpp"

namespace {

using qv_http::threads::kStatusFailed;
using qv_http::threads::kStatusOk;
using qv_http::threads::ThreadBlock;
using qv_http::threads::ThreadSet;
using qv_wsgi::worker_entry::run_worker;
using qv_wsgi::worker_entry::worker_prefix;
using qv_wsgi::worker_entry::WorkerKind;

// Set from inside serve_ok to what PyGILState_Check reports. It stays -1 unless that routine runs,
// and the test expects 1, which shows the serve routine holds the interpreter.
std::atomic<int> g_held{-1};

void serve_ok(ThreadBlock&) {
  g_held = qv_wsgi::capi::api().PyGILState_Check();
  (void)qv_test::py_eval("result = sum(range(10))");
}
// One failure comes from Python and one from a C++ exception. Both are expected to become a single
// line of the form "prefix raised: message".
void serve_python_error(ThreadBlock&) { (void)qv_test::py_eval("raise ValueError('bad config')"); }
void serve_native_error(ThreadBlock&) { throw std::runtime_error("no socket"); }

// Adapts run_worker to the void*(void*) entry that ThreadSet::spawn takes. The kind picks the line
// prefix and the routine picks the outcome.
void* ok_body(void* arg) { return run_worker(arg, WorkerKind::Pool, serve_ok); }
void* py_error_body(void* arg) { return run_worker(arg, WorkerKind::Pool, serve_python_error); }
void* native_error_body(void* arg) { return run_worker(arg, WorkerKind::Serving, serve_native_error); }
void* executor_error_body(void* arg) { return run_worker(arg, WorkerKind::Executor, serve_native_error); }

// The Pool and Serving prefixes include the index, while the Executor prefix ignores it.
TEST(WorkerEntry, Prefixes) {
  EXPECT_EQ(worker_prefix(WorkerKind::Pool, 2), "blocking-thread[2]");
  EXPECT_EQ(worker_prefix(WorkerKind::Executor, 5), "asgi-executor");
  EXPECT_EQ(worker_prefix(WorkerKind::Serving, 0), "thread[0]");
}

TEST(WorkerEntry, StatusAndRaisedLines) {
  qv_test::start_python();
  ThreadSet set(4);
  // Started before any thread is spawned, so each worker's raised line lands in the pipe.
  qv_test::StdoutCapture out;
  {
    // The main thread gives up the interpreter for this scope so the workers can take it. Joining
    // inside the scope keeps it released while waiting.
    qv_wsgi::capi::ReleasedThreadState released;
    set.spawn(0, ok_body);
    set.spawn(1, native_error_body);
    set.spawn(2, py_error_body);
    set.spawn(3, executor_error_body);
    // Waits up to 30 seconds, given in nanoseconds; 0 is expected once all four threads finish.
    EXPECT_EQ(set.join_within(30'000'000'000), 0);
  }
  const std::string text = out.finish();
  EXPECT_EQ(g_held.load(), 1);
  EXPECT_EQ(set.block(0).status.load(), kStatusOk);
  EXPECT_EQ(set.block(1).status.load(), kStatusFailed);
  EXPECT_EQ(set.block(2).status.load(), kStatusFailed);
  EXPECT_EQ(set.block(3).status.load(), kStatusFailed);
  EXPECT_NE(text.find("thread[1] raised: no socket\n"), std::string::npos) << text;
  EXPECT_NE(text.find("blocking-thread[2] raised: bad config\n"), std::string::npos) << text;
  EXPECT_NE(text.find("asgi-executor raised: no socket\n"), std::string::npos) << text;
  // A worker that succeeds writes no line.
  EXPECT_EQ(text.find("blocking-thread[0]"), std::string::npos) << text;
}

}  // namespace
