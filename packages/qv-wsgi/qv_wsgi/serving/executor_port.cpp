// The Python type qvnative.ExecutorPort, built at run time from a type
// spec: this program never sees Python.h, so the spec structures and the
// slot numbers below are the stable ABI's, and the fields live after the
// object header, whose size is asked of the running interpreter.
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "qv_wsgi/serving/asgi_executor.hpp"
#include "qv_wsgi/bridge/held_bytes.hpp"
#include "qv_core/out.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/channel_send.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::asgi_executor {

using capi::api;
using capi::PyObject;
using capi::Ref;
using capi::Py_ssize_t;

namespace {

// Stable-ABI layouts and constants.
using CFunction = PyObject* (*)(PyObject*, PyObject*);
struct MethodDef {
  const char* name;
  CFunction meth;
  int flags;
  const char* doc;
};
struct TypeSlot {
  int slot;
  void* pfunc;
};
struct TypeSpec {
  const char* name;
  int basicsize;
  int itemsize;
  unsigned int flags;
  TypeSlot* slots;
};
constexpr int kTpAlloc = 47;
constexpr int kTpDealloc = 52;
constexpr int kTpInit = 60;
constexpr int kTpMethods = 64;
constexpr int kTpNew = 65;
constexpr int kTpRepr = 66;
constexpr int kTpFree = 74;
constexpr int kMethVarargs = 0x0001;
constexpr int kMethNoArgs = 0x0004;
// recv_batch's room: 64 datagrams of up to 64 bytes, or 16 larger ones.
constexpr long long kRecvBatchSmall = 64;
constexpr size_t kRecvBatchRoom = 64;
constexpr size_t kRecvBatchRoomLarge = 16;
constexpr long long kRecvBatchMaxSize = 65546;
constexpr int kMethO = 0x0008;
constexpr unsigned int kTpFlagsDefault = 1u << 18;

// Set once under the thread state.
PyObject* g_type = nullptr;
PyObject* g_module = nullptr;
Py_ssize_t g_header = 0;

struct Body {
  PortFields fields;
  int64_t set;
};

Body* body_of(PyObject* self) {
  return reinterpret_cast<Body*>(reinterpret_cast<char*>(self) + g_header);
}

PyObject* raise(const char* text) {
  api().PyErr_SetString(api().PyExc_Exception, text);
  return nullptr;
}

PyObject* port_new(PyObject* type, PyObject*, PyObject*) {
  // Zeroed memory: fields unset.
  return api().PyType_GenericAlloc(type, 0);
}

int port_init(PyObject*, PyObject*, PyObject*) {
  api().PyErr_SetString(api().PyExc_TypeError, "ExecutorPort objects are made by the server only");
  return -1;
}

void port_dealloc(PyObject* self) {
  const capi::Api& a = api();
  PyObject* type = a.PyObject_Type(self);
  auto free_fn = reinterpret_cast<void (*)(void*)>(a.PyType_GetSlot(type, kTpFree));
  free_fn(self);
  // One for PyObject_Type, one for the instance's hold on its heap type.
  a.Py_DecRef(type);
  a.Py_DecRef(type);
}

PyObject* repr_slot(PyObject* self) {
  const Body* b = body_of(self);
  const std::string text =
      b->set ? port_repr(b->fields) : std::string("<uninitialized qv_wsgi.asgi_executor.ExecutorPort>");
  return api().PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

struct Bound {
  OffloadPool* pool;
  handler::WSGIHandler* handler;
  ExecutorState* state;
};

bool bound(PyObject* self, Bound& out) {
  const Body* b = body_of(self);
  if (!b->set) return false;
  out.pool = reinterpret_cast<OffloadPool*>(b->fields.pool_addr);
  out.handler = reinterpret_cast<handler::WSGIHandler*>(b->fields.handler_addr);
  out.state = reinterpret_cast<ExecutorState*>(b->fields.state_addr);
  return true;
}

PyObject* port_dispatch(PyObject* self, PyObject* ev) {
  Bound p{};
  if (!bound(self, p)) return raise("ExecutorPort is not initialised");
  try {
    const bool stop = dispatch_event(*p.pool, *p.handler, *p.state, ev);
    PyObject* r = stop ? capi::py_true() : capi::py_false();
    api().Py_IncRef(r);
    return r;
  } catch (const std::exception& e) {
    return raise(e.what());
  }
}

// One non-blocking pass of the loop an inverted port drives. Once the loop
// asks to stop, its drain runs in steps across later passes, so the
// application's tasks keep running between them; true once it is over.
bool pass_with(const PortFields& f, ExecutorState& state) {
  namespace el = vintra_http::event_loop;
  if (state.stopped) return true;
  auto* st = reinterpret_cast<el::LoopState*>(f.loop_addr);
  auto* b = reinterpret_cast<el::Backend*>(f.backend_addr);
  auto& svc = *reinterpret_cast<handler::WSGIHandler*>(f.handler_addr);
  if (!st->draining) {
    auto polled = b->poll(0);
    if (!polled.ok()) throw polled.error();
    if (!el::_run_pass(svc, *b, *st, polled.value())) return false;
    el::_shutdown_begin(svc, *b, *st);
  }
  if (!el::_shutdown_step(svc, *b, *st, 0)) return false;
  el::_shutdown_finish(svc, *b, *st);
  el::_close_remaining(svc, *b, *st);
  state.stopped = true;
  return true;
}

PyObject* port_flush(PyObject* self, PyObject*) {
  Bound p{};
  if (!bound(self, p)) return raise("ExecutorPort is not initialised");
  // Once an iteration, with the interpreter held: bodies the loop let go of.
  held_bytes::release_pending();
  const PortFields& f = body_of(self)->fields;
  if (f.inverted) {
    // The loop runs on this thread: hand the parked slots over in place,
    // after the frames made before them.
    try {
      _send_frames(*p.pool, *p.state);
      (void)pass_with(f, *p.state);
    } catch (const std::exception& e) {
      qv_core::print_line(std::string("inverted executor: flush raised: ") + e.what());
      api().Py_IncRef(capi::none());
      return capi::none();
    }
    std::vector<int64_t> parked;
    parked.swap(p.state->parked);
    auto* st = reinterpret_cast<vintra_http::event_loop::LoopState*>(f.loop_addr);
    auto* b = reinterpret_cast<vintra_http::event_loop::Backend*>(f.backend_addr);
    try {
      for (int64_t slot : parked) vintra_http::event_loop::_complete_one(*b, *p.handler, *st, slot);
    } catch (const std::exception& e) {
      qv_core::print_line(std::string("inverted executor: flush raised: ") + e.what());
    }
    api().Py_IncRef(capi::none());
    return capi::none();
  }
  try {
    _flush_completions(*p.pool, *p.state);
  } catch (const std::exception& e) {
    return raise(e.what());
  }
  api().Py_IncRef(capi::none());
  return capi::none();
}

// Thread mode drives no native loop: the answer is only whether the lane
// has been told to stop.
PyObject* port_pass(PyObject* self, PyObject*) {
  Bound p{};
  if (!bound(self, p)) return raise("ExecutorPort is not initialised");
  const PortFields& f = body_of(self)->fields;
  bool stop = p.state->stopped;
  if (f.inverted) {
    try {
      stop = pass_with(f, *p.state);
    } catch (const std::exception& e) {
      return raise(e.what());
    }
  }
  PyObject* r = stop ? capi::py_true() : capi::py_false();
  api().Py_IncRef(r);
  return r;
}

// True while the loop drains, before this lane's stop job: the inverted
// module then passes more often, and either mode knows that a client gone
// now was closed by the stop. The loop of a thread-mode lane runs on
// another thread: its pool's flag says so.
PyObject* port_draining(PyObject* self, PyObject*) {
  Bound p{};
  if (!bound(self, p)) return raise("ExecutorPort is not initialised");
  const PortFields& f = body_of(self)->fields;
  const bool began = f.inverted ? reinterpret_cast<vintra_http::event_loop::LoopState*>(f.loop_addr)->draining
                                : p.pool->drain_begun.load(std::memory_order_acquire);
  const bool draining = began && !p.state->stopped;
  PyObject* r = draining ? capi::py_true() : capi::py_false();
  api().Py_IncRef(r);
  return r;
}

// Milliseconds until the owner's stop gives up waiting for this lane's
// thread (below 0 once past), or None while no stop has begun: what the
// module leaves its last tasks before it cancels them.
PyObject* port_stop_left_ms(PyObject* self, PyObject*) {
  Bound p{};
  if (!bound(self, p)) return raise("ExecutorPort is not initialised");
  const int64_t deadline = p.pool->stop_deadline_ns.load(std::memory_order_acquire);
  if (deadline == 0) {
    PyObject* r = capi::none();
    api().Py_IncRef(r);
    return r;
  }
  return api().PyLong_FromLongLong((deadline - vintra_http::offload::monotonic_now_ns()) / 1'000'000);
}

// recv_batch(fd, size): the datagrams readable now on `fd`, each cut at
// `size` bytes as a read of that size would cut it, in one system call;
// [] when there are none (or the call was interrupted), None on any other
// error. Fewer than the batch's room means the channel was empty.
PyObject* port_recv_batch(PyObject*, PyObject* args) {
  const capi::Api& a = api();
  if (a.PyTuple_Size(args) != 2) return raise("recv_batch takes (fd, size)");
  const long long fd = a.PyLong_AsLongLong(a.PyTuple_GetItem(args, 0));
  const long long size = a.PyLong_AsLongLong(a.PyTuple_GetItem(args, 1));
  if (a.PyErr_Occurred() != nullptr) return nullptr;
  if (fd < 0 || size < 1 || size > kRecvBatchMaxSize) return raise("recv_batch: bad descriptor or size");
  const size_t count = size <= kRecvBatchSmall ? kRecvBatchRoom : kRecvBatchRoomLarge;
  // One buffer per thread, grown to the largest batch asked for.
  thread_local std::vector<uint8_t> room;
  if (room.size() < count * static_cast<size_t>(size)) room.resize(count * static_cast<size_t>(size));
  mmsghdr msgs[kRecvBatchRoom];
  iovec iov[kRecvBatchRoom];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {room.data() + i * static_cast<size_t>(size), static_cast<size_t>(size)};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(static_cast<int>(fd), msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return a.PyList_New(0);
    a.Py_IncRef(capi::none());
    return capi::none();
  }
  Ref list = Ref::check(a.PyList_New(n));
  for (int i = 0; i < n; ++i) {
    PyObject* b = a.PyBytes_FromStringAndSize(reinterpret_cast<const char*>(iov[i].iov_base),
                                              static_cast<Py_ssize_t>(msgs[i].msg_len));
    if (b == nullptr || a.PyList_SetItem(list.get(), i, b) != 0) return nullptr;
  }
  return list.release();
}

MethodDef g_methods[] = {
    {"recv_batch", &port_recv_batch, kMethVarargs, nullptr},
    {"dispatch", &port_dispatch, kMethO, nullptr},
    {"flush", &port_flush, kMethNoArgs, nullptr},
    {"pass_", &port_pass, kMethNoArgs, nullptr},
    {"draining", &port_draining, kMethNoArgs, nullptr},
    {"stop_left_ms", &port_stop_left_ms, kMethNoArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::string port_repr(const PortFields& f) {
  auto field = [](const char* name, int64_t v) { return std::string(name) + "=Int(" + std::to_string(v) + ")"; };
  return "ExecutorPort(" + field("pool_addr", f.pool_addr) + ", " + field("handler_addr", f.handler_addr) + ", " +
         field("state_addr", f.state_addr) + ", " + field("lane", f.lane) + ", " + field("loop_addr", f.loop_addr) +
         ", " + field("backend_addr", f.backend_addr) + ", " + field("inverted", f.inverted) + ")";
}

void _ensure_port_type() {
  if (g_type != nullptr) return;
  const capi::Api& a = api();
  Ref builtins = Ref::check(a.PyImport_ImportModule("builtins"));
  Ref object = Ref::check(a.PyObject_GetAttrString(builtins.get(), "object"));
  Ref size = Ref::check(a.PyObject_GetAttrString(object.get(), "__basicsize__"));
  const int64_t header = a.PyLong_AsLongLong(size.get());
  if (header <= 0) capi::throw_pending();
  static TypeSlot slots[] = {
      {kTpNew, reinterpret_cast<void*>(&port_new)},
      {kTpInit, reinterpret_cast<void*>(&port_init)},
      {kTpDealloc, reinterpret_cast<void*>(&port_dealloc)},
      {kTpRepr, reinterpret_cast<void*>(&repr_slot)},
      {kTpMethods, static_cast<void*>(g_methods)},
      {0, nullptr},
  };
  (void)kTpAlloc;
  static TypeSpec spec = {"qvnative.ExecutorPort", 0, 0, kTpFlagsDefault, slots};
  spec.basicsize = static_cast<int>(header + static_cast<int64_t>(sizeof(Body)));
  Ref module = Ref::check(a.PyModule_New("qvnative"));
  g_header = static_cast<Py_ssize_t>(header);
  Ref type = Ref::check(a.PyType_FromSpec(&spec));
  if (a.PyObject_SetAttrString(module.get(), "ExecutorPort", type.get()) != 0) capi::throw_pending();
  g_type = type.release();
  g_module = module.release();
}

Ref make_port(const PortFields& fields) {
  _ensure_port_type();
  PyObject* obj = api().PyType_GenericAlloc(g_type, 0);
  if (obj == nullptr) {
    api().PyErr_Clear();
    throw capi::PyError("Allocation of Python object failed.");
  }
  Body* b = body_of(obj);
  b->fields = fields;
  b->set = 1;
  if (fields.inverted) {
    auto* state = reinterpret_cast<ExecutorState*>(fields.state_addr);
    state->pass = [fields, state] { return pass_with(fields, *state); };
  }
  return Ref::steal(obj);
}

}  // namespace qv_wsgi::asgi_executor
