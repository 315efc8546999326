// A bridge built on one thread and destroyed on another that never attached
// to the interpreter: every reference is released under a brief acquisition
// of the thread state, not with the interpreter unheld.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "py_support.hpp"
#include "qv_wsgi/bridge/bridge.hpp"

namespace {

TEST(BridgeThreads, DestroyedOnAThreadThatDoesNotHoldTheInterpreter) {
  qv_test::start_python();
  const auto& a = qv_wsgi::capi::api();
  auto bridge = std::make_unique<qv_wsgi::bridge::PyBridge>(
      "def run(e, b): pass\n"
      "spawn = spawn_ws = run_forever = _exec_on_disconnect_direct = run\n"
      "wsgi_stream_next = wsgi_stream_close = run\n"
      "import weakref\n"
      "class Marker: pass\n"
      "marker = Marker()\n");
  // Watch the namespace die through a weak reference held by another dict.
  qv_wsgi::capi::Ref marker = bridge->lookup("marker");
  qv_wsgi::capi::Ref weakref = qv_wsgi::capi::Ref::check(a.PyImport_ImportModule("weakref"));
  qv_wsgi::capi::Ref ref_type = qv_wsgi::capi::Ref::check(a.PyObject_GetAttrString(weakref.get(), "ref"));
  std::vector<qv_wsgi::capi::Ref> args;
  args.push_back(std::move(marker));
  qv_wsgi::capi::Ref weak = qv_wsgi::capi::Ref::check(
      a.PyObject_CallObject(ref_type.get(), qv_wsgi::bridge::tuple_of(std::move(args)).get()));

  qv_wsgi::capi::PyThreadState* saved = a.PyEval_SaveThread();
  int held_inside = -1;
  std::thread t([&] {
    held_inside = a.PyGILState_Check();
    bridge.reset();
  });
  t.join();
  a.PyEval_RestoreThread(saved);
  EXPECT_EQ(held_inside, 0);
  // The marker died with its namespace (the module's functions and their
  // globals form a cycle, so the collector finishes it): the weak
  // reference is dead.
  qv_test::py_eval("import gc\ngc.collect()\nresult = 0");
  qv_wsgi::capi::Ref target = qv_wsgi::capi::Ref::check(a.PyObject_CallObject(weak.get(), nullptr));
  EXPECT_EQ(target.get(), qv_wsgi::capi::none());
}

TEST(BridgeThreads, ScopedReleaseAndAttach) {
  qv_test::start_python();
  const auto& a = qv_wsgi::capi::api();
  std::vector<std::string> seen(3);
  {
    qv_wsgi::capi::ReleasedThreadState released;
    EXPECT_EQ(a.PyGILState_Check(), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&seen, i] {
        qv_wsgi::capi::AttachedThreadState attached;
        seen[static_cast<size_t>(i)] = qv_test::py_eval("import threading\nresult = threading.get_ident() != 0");
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.PyGILState_Check(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"True", "True", "True"}));
}

}  // namespace
