/*
 * Resolves the Python C API at run time from a dlopen handle into an Api table of function
 * pointers and object addresses, then publishes it as the process-wide table every other function
 * here reads. bind_api fills a local table and copies it out only when all required symbols were
 * found. install_api dereferences the exception-class variables, so it must run once the
 * interpreter has filled them. Ref owns one reference and drops it through decref, which takes the
 * GIL when the calling thread lacks it. The remaining helpers turn pending Python errors into
 * PyError text and convert str objects to UTF-8.
 */
#include "qv_wsgi/bridge/capi.hpp"

#include <dlfcn.h>

#include <atomic>

namespace qv_wsgi::capi {

namespace {
Api g_table;
// Stored with release and read with acquire, so a thread that sees api_ready true also sees the
// filled g_table.
std::atomic<bool> g_ready{false};
}  // namespace

// Returns an empty string on success; otherwise the first missing required name, with out
// untouched. Optional symbols may stay null, which callers test, as take_error_text does for
// PyErr_GetRaisedException.
std::string bind_api(void* handle, Api& out) {
  Api t;
  std::string missing;
#define QV_BIND_REQUIRED(ret, name, args)                                   \
  t.name = reinterpret_cast<ret(*) args>(dlsym(handle, #name));             \
  if (t.name == nullptr && missing.empty()) missing = #name;
  QV_CAPI_REQUIRED(QV_BIND_REQUIRED)
#undef QV_BIND_REQUIRED
#define QV_BIND_OPTIONAL(ret, name, args) \
  t.name = reinterpret_cast<ret(*) args>(dlsym(handle, #name));
  QV_CAPI_OPTIONAL(QV_BIND_OPTIONAL)
#undef QV_BIND_OPTIONAL
  // Singletons and types: the symbol is the object itself.
#define QV_BIND_DATA(name)                                            \
  t.name = static_cast<PyObject*>(dlsym(handle, #name));              \
  if (t.name == nullptr && missing.empty()) missing = #name;
  QV_CAPI_DATA(QV_BIND_DATA)
#undef QV_BIND_DATA
  // Exception classes: the symbol is a pointer variable, read after start.
#define QV_BIND_EXC(name)                                               \
  if (void* sym = dlsym(handle, #name)) {                                 \
    t.name = reinterpret_cast<PyObject*>(sym);                            \
  } else if (missing.empty()) {                                           \
    missing = #name;                                                      \
  }
  QV_CAPI_EXCEPTIONS(QV_BIND_EXC)
#undef QV_BIND_EXC
  if (missing.empty()) out = t;
  return missing;
}

void install_api(const Api& table) {
  g_table = table;
  // The exception variables are only filled once the interpreter runs;
  // until then the fields hold the variables' addresses.
#define QV_DEREF_EXC(name) \
  g_table.name = *reinterpret_cast<PyObject**>(table.name);
  QV_CAPI_EXCEPTIONS(QV_DEREF_EXC)
#undef QV_DEREF_EXC
  g_ready.store(true, std::memory_order_release);
}

const Api& api() { return g_table; }
bool api_ready() { return g_ready.load(std::memory_order_acquire); }

PyObject* none() { return g_table._Py_NoneStruct; }
PyObject* py_true() { return g_table._Py_TrueStruct; }
PyObject* py_false() { return g_table._Py_FalseStruct; }

// A null pointer is ignored. Without the GIL the decrement is wrapped in Ensure/Release, so a Ref
// may be destroyed on a thread that does not hold it.
void decref(PyObject* o) {
  if (o == nullptr) return;
  const Api& a = g_table;
  if (a.PyGILState_Check()) {
    a.Py_DecRef(o);
    return;
  }
  PyGILState_STATE st = a.PyGILState_Ensure();
  a.Py_DecRef(o);
  a.PyGILState_Release(st);
}

// borrow adds a reference for the new Ref; check takes over a new one and throws with the pending
// error's text when it is null.
Ref Ref::borrow(PyObject* o) {
  if (o != nullptr) g_table.Py_IncRef(o);
  return Ref(o);
}

Ref Ref::check(PyObject* o) {
  if (o == nullptr) throw_pending();
  return Ref(o);
}

// The self-move guard keeps reset from dropping the object it is about to keep.
Ref& Ref::operator=(Ref&& other) noexcept {
  if (this != &other) {
    reset();
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

void Ref::reset() {
  // obj_ is cleared before the decrement, which can run finalizers, so the Ref is already empty
  // while they run.
  PyObject* o = obj_;
  obj_ = nullptr;
  decref(o);
}

// Text of an exception value without raising: str(), else repr(), else a
// fixed text. Any error from these is cleared, never left pending.
std::string describe_exception(PyObject* value) {
  const Api& a = g_table;
  // str first, then repr; a failure at any step clears the error and moves on, and
  // backslashreplace lets lone surrogates be encoded.
  for (auto conv : {a.PyObject_Str, a.PyObject_Repr}) {
    Ref s = Ref::steal(conv(value));
    if (!s) {
      a.PyErr_Clear();
      continue;
    }
    Ref b = Ref::steal(a.PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
    if (!b) {
      a.PyErr_Clear();
      continue;
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (a.PyBytes_AsStringAndSize(b.get(), &p, &n) == 0) return std::string(p, static_cast<size_t>(n));
    a.PyErr_Clear();
  }
  return "internal error: exception text unavailable";
}

std::string take_error_text() {
  const Api& a = g_table;
  if (a.PyErr_GetRaisedException != nullptr) {
    Ref exc = Ref::steal(a.PyErr_GetRaisedException());
    if (!exc) return std::string(kNoPendingException);
    return describe_exception(exc.get());
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  a.PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return std::string(kNoPendingException);
  // Fetch may hand back a raw value (a str, or None); normalising builds
  // the exception instance so that str() reads as on 3.12.
  a.PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type);
  Ref v = Ref::steal(value);
  Ref b = Ref::steal(tb);
  // If normalizing left no value, the type's text is used.
  if (!v) return describe_exception(t.get());
  return describe_exception(v.get());
}

void throw_pending() { throw PyError(take_error_text()); }

bool type_is(PyObject* o, PyObject* type) {
  PyObject* t = g_table.PyObject_Type(o);
  // A type outlives any of its instances: the reference is not needed.
  g_table.Py_DecRef(t);
  return t == type;
}

// Exact str only, so subclasses give false. The view points into the str's own UTF-8 buffer and is
// valid while o lives; a failed encoding is cleared and also gives false.
bool exact_str_view(PyObject* o, std::string_view& out) {
  if (!type_is(o, g_table.PyUnicode_Type)) return false;
  Py_ssize_t n = 0;
  const char* p = g_table.PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) {
    g_table.PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = g_table.PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) throw_pending();
  return std::string(p, static_cast<size_t>(n));
}

std::string str_of(PyObject* obj) {
  const Api& a = g_table;
  Ref s = Ref::check(a.PyObject_Str(obj));
  Py_ssize_t n = 0;
  const char* p = a.PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p != nullptr) return std::string(p, static_cast<size_t>(n));
  a.PyErr_Clear();
  Ref b = Ref::check(a.PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
  char* bp = nullptr;
  if (a.PyBytes_AsStringAndSize(b.get(), &bp, &n) != 0) throw_pending();
  return std::string(bp, static_cast<size_t>(n));
}

}  // namespace qv_wsgi::capi
