#include "qv_wsgi/bridge/held_bytes.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qv_wsgi::held_bytes {

using capi::api;
using capi::PyObject;

namespace {

// Never destroyed: the releasing thread may still run while the process exits.
struct Pending {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<PyObject*> refs;
  std::atomic<size_t> count{0};
  bool releaser_started = false;
};

Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

// The fallback when no Python thread comes by: waits a little for one to
// take the references (and for more to gather), then takes the interpreter
// itself, so a quiet server still gives the memory back.
void* releaser(void*) {
  Pending& p = pending();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(p.mu);
      p.wake.wait(lock, [&] { return !p.refs.empty(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (p.count.load(std::memory_order_acquire) == 0) continue;
    capi::AttachedThreadState attached;
    release_pending();
  }
  return nullptr;
}

void start_releaser(Pending& p) {
  // A child forked from here has no releaser: its first let-go starts one.
  static const bool registered = [] {
    pthread_atfork([] { pending().mu.lock(); }, [] { pending().mu.unlock(); },
                   [] {
                     pending().mu.unlock();
                     pending().releaser_started = false;
                   });
    return true;
  }();
  (void)registered;
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  p.releaser_started = pthread_create(&thread, &attr, &releaser, nullptr) == 0;
  pthread_attr_destroy(&attr);
}

void let_go(void* owner) {
  auto* o = static_cast<PyObject*>(owner);
  const capi::Api& a = api();
  if (a.PyGILState_Check()) {
    a.Py_DecRef(o);
    return;
  }
  Pending& p = pending();
  const std::lock_guard<std::mutex> lock(p.mu);
  p.refs.push_back(o);
  p.count.store(p.refs.size(), std::memory_order_release);
  if (!p.releaser_started) start_releaser(p);
  if (p.refs.size() == 1) p.wake.notify_one();
}

}  // namespace

bool worth_holding(PyObject* body) {
  if (!capi::type_is(body, api().PyBytes_Type)) return false;
  const capi::Py_ssize_t n = api().PyObject_Length(body);
  return n >= static_cast<capi::Py_ssize_t>(vintra_http::http::held_body::kLargeBodyAt);
}

HeldBody hold(PyObject* body) {
  const capi::Api& a = api();
  char* data = nullptr;
  capi::Py_ssize_t n = 0;
  if (a.PyBytes_AsStringAndSize(body, &data, &n) != 0) capi::throw_pending();
  a.Py_IncRef(body);
  return HeldBody(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n), &let_go, body);
}

void release_pending() {
  Pending& p = pending();
  if (p.count.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> refs;
  {
    const std::lock_guard<std::mutex> lock(p.mu);
    refs.swap(p.refs);
    p.count.store(0, std::memory_order_release);
  }
  for (PyObject* o : refs) api().Py_DecRef(o);
}

size_t pending_count() { return pending().count.load(std::memory_order_acquire); }

}  // namespace qv_wsgi::held_bytes
