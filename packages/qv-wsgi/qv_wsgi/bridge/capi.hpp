#pragma once
// The slice of the CPython C API this program calls, bound by name from the
// libpython loaded at run time. We never include Python.h nor link libpython:
// one binary serves any CPython 3.11 to 3.13, and the struct layouts differ
// between builds (free-threaded ones above all), so only functions and a few
// data symbols are touched, never object internals.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <wchar.h>

#include "qv_core/raised.hpp"

namespace qv_wsgi::capi {

struct PyObject;  // opaque: never dereferenced
struct PyThreadState;
using Py_ssize_t = ssize_t;
using PyGILState_STATE = int;

// Functions every supported CPython exports. A missing one is a start-up failure.
#define QV_CAPI_REQUIRED(X)                                                          \
  X(int, Py_IsInitialized, (void))                                                   \
  X(void, Py_InitializeEx, (int))                                                    \
  X(void, Py_IncRef, (PyObject*))                                                    \
  X(void, Py_DecRef, (PyObject*))                                                    \
  X(PyGILState_STATE, PyGILState_Ensure, (void))                                     \
  X(void, PyGILState_Release, (PyGILState_STATE))                                    \
  X(int, PyGILState_Check, (void))                                                   \
  X(PyThreadState*, PyEval_SaveThread, (void))                                       \
  X(void, PyEval_RestoreThread, (PyThreadState*))                                    \
  X(PyObject*, PyImport_ImportModule, (const char*))                                 \
  X(PyObject*, PyObject_GetAttrString, (PyObject*, const char*))                     \
  X(int, PyObject_HasAttrString, (PyObject*, const char*))                           \
  X(PyObject*, PyObject_GetItem, (PyObject*, PyObject*))                             \
  X(int, PyObject_SetItem, (PyObject*, PyObject*, PyObject*))                        \
  X(PyObject*, PyObject_CallObject, (PyObject*, PyObject*))                          \
  X(PyObject*, PyObject_Str, (PyObject*))                                            \
  X(PyObject*, PyObject_Repr, (PyObject*))                                           \
  X(Py_ssize_t, PyObject_Length, (PyObject*))                                        \
  X(int, PyObject_IsTrue, (PyObject*))                                               \
  X(int, PyObject_IsInstance, (PyObject*, PyObject*))                                \
  X(PyObject*, PyObject_GetIter, (PyObject*))                                        \
  X(PyObject*, PyIter_Next, (PyObject*))                                             \
  X(PyObject*, PyDict_New, (void))                                                   \
  X(int, PyDict_SetItem, (PyObject*, PyObject*, PyObject*))                          \
  X(int, PyDict_SetItemString, (PyObject*, const char*, PyObject*))                  \
  X(int, PyDict_DelItem, (PyObject*, PyObject*))                                     \
  X(PyObject*, PyDict_Copy, (PyObject*))                                             \
  X(PyObject*, PyTuple_New, (Py_ssize_t))                                            \
  X(int, PyTuple_SetItem, (PyObject*, Py_ssize_t, PyObject*))                        \
  X(PyObject*, PyTuple_GetItem, (PyObject*, Py_ssize_t))                             \
  X(Py_ssize_t, PyTuple_Size, (PyObject*))                                           \
  X(PyObject*, PyObject_Vectorcall, (PyObject*, PyObject* const*, size_t, PyObject*)) \
  X(PyObject*, PyList_New, (Py_ssize_t))                                             \
  X(int, PyList_SetItem, (PyObject*, Py_ssize_t, PyObject*))                         \
  X(int, PyList_Insert, (PyObject*, Py_ssize_t, PyObject*))                          \
  X(char*, PyBytes_AsString, (PyObject*))                                            \
  X(PyObject*, PyBytes_FromStringAndSize, (const char*, Py_ssize_t))                 \
  X(int, PyBytes_AsStringAndSize, (PyObject*, char**, Py_ssize_t*))                  \
  X(PyObject*, PyUnicode_DecodeUTF8, (const char*, Py_ssize_t, const char*))         \
  X(PyObject*, PyUnicode_DecodeLatin1, (const char*, Py_ssize_t, const char*))       \
  X(PyObject*, PyUnicode_AsEncodedString, (PyObject*, const char*, const char*))     \
  X(PyObject*, PyUnicode_AsLatin1String, (PyObject*))                                \
  X(const char*, PyUnicode_AsUTF8AndSize, (PyObject*, Py_ssize_t*))                  \
  X(PyObject*, PyLong_FromLongLong, (long long))                                     \
  X(long long, PyLong_AsLongLong, (PyObject*))                                       \
  X(PyObject*, PyBool_FromLong, (long))                                              \
  X(PyObject*, PySys_GetObject, (const char*))                                       \
  X(PyObject*, PyErr_Occurred, (void))                                               \
  X(void, PyErr_Fetch, (PyObject**, PyObject**, PyObject**))                         \
  X(void, PyErr_NormalizeException, (PyObject**, PyObject**, PyObject**))            \
  X(void, PyErr_Clear, (void))                                                       \
  X(void, PyErr_SetString, (PyObject*, const char*))                                \
  X(PyObject*, PyType_FromSpec, (void*))                                             \
  X(PyObject*, PyType_GenericAlloc, (PyObject*, Py_ssize_t))                         \
  X(void*, PyType_GetSlot, (PyObject*, int))                                         \
  X(PyObject*, PyObject_Type, (PyObject*))                                           \
  X(int, PyObject_SetAttrString, (PyObject*, const char*, PyObject*))                \
  X(PyObject*, PyModule_New, (const char*))

// Functions absent from some supported version; each use has a fallback.
#define QV_CAPI_OPTIONAL(X)                                                          \
  X(PyObject*, PyErr_GetRaisedException, (void))       /* 3.12+ */                   \
  X(void, Py_SetProgramName, (const wchar_t*))         /* deprecated, may go */      \
  X(wchar_t*, Py_DecodeLocale, (const char*, size_t*))                               \
  X(void, PyMem_RawFree, (void*))

// Data symbols: the singletons and type objects we compare against, and the
// exception classes we raise. Each holds the address dlsym gave.
#define QV_CAPI_DATA(X)   \
  X(_Py_NoneStruct)       \
  X(_Py_TrueStruct)       \
  X(_Py_FalseStruct)      \
  X(PyBytes_Type)         \
  X(PyByteArray_Type)     \
  X(PyTuple_Type)         \
  X(PyUnicode_Type)

#define QV_CAPI_EXCEPTIONS(X) \
  X(PyExc_Exception)          \
  X(PyExc_RuntimeError)       \
  X(PyExc_TypeError)          \
  X(PyExc_ValueError)

struct Api {
#define QV_CAPI_FIELD(ret, name, args) ret(*name) args = nullptr;
  QV_CAPI_REQUIRED(QV_CAPI_FIELD)
  QV_CAPI_OPTIONAL(QV_CAPI_FIELD)
#undef QV_CAPI_FIELD
#define QV_CAPI_DATA_FIELD(name) PyObject* name = nullptr;
  QV_CAPI_DATA(QV_CAPI_DATA_FIELD)
  QV_CAPI_EXCEPTIONS(QV_CAPI_DATA_FIELD)
#undef QV_CAPI_DATA_FIELD
};

// Binds every entry of the table from an already loaded library handle.
// Returns the name of the first missing required symbol, or "" when all
// required ones resolved (optional ones are left null).
std::string bind_api(void* handle, Api& out);

// The process's table, valid once the interpreter has started
// (qv_wsgi::interpreter::ensure_started). Calling it earlier is a bug.
const Api& api();
bool api_ready();
// Installs the process table; called once by interpreter start-up.
void install_api(const Api& table);

PyObject* none();
PyObject* py_true();
PyObject* py_false();

// A failed Python call: what() is the str() of the exception that was
// pending, without its class name. An application's own error (see
// PyBridge::throw_app_error) also carries "Class: text" and its traceback.
class PyError : public qv_core::TracedError {
 public:
  using qv_core::TracedError::TracedError;
};

inline constexpr std::string_view kNoPendingException =
    "internal error: expected CPython exception not found";

// str() of an exception value, else its repr(), else a fixed text; never
// leaves an error pending.
std::string describe_exception(PyObject* value);

// Fetches and clears the pending exception and returns its text
// (kNoPendingException when nothing is pending).
std::string take_error_text();
// Same, thrown as PyError.
[[noreturn]] void throw_pending();

// One strong reference. Releasing it is safe from a thread that does not
// hold the interpreter: the decrement then takes the thread state briefly.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o);
  // Steals `o`; a null `o` means the call failed: the pending exception is thrown.
  static Ref check(PyObject* o);
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept;
  ~Ref() { reset(); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference over (to a tuple slot or a stealing call).
  PyObject* release() {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  void reset();

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Drops one reference, taking the thread state around it when the calling
// thread does not hold it.
void decref(PyObject* o);

// Releases the calling thread's Python thread state for the scope's length
// (around a kernel wait or a join), and takes it back on every way out.
class ReleasedThreadState {
 public:
  ReleasedThreadState() : saved_(api().PyEval_SaveThread()) {}
  ~ReleasedThreadState() { api().PyEval_RestoreThread(saved_); }
  ReleasedThreadState(const ReleasedThreadState&) = delete;
  ReleasedThreadState& operator=(const ReleasedThreadState&) = delete;

 private:
  PyThreadState* saved_;
};

// Attaches the calling thread to the interpreter for the scope's length
// (PyGILState_Ensure / PyGILState_Release); works on threads CPython has
// never seen.
class AttachedThreadState {
 public:
  AttachedThreadState() : state_(api().PyGILState_Ensure()) {}
  ~AttachedThreadState() { api().PyGILState_Release(state_); }
  AttachedThreadState(const AttachedThreadState&) = delete;
  AttachedThreadState& operator=(const AttachedThreadState&) = delete;

 private:
  PyGILState_STATE state_;
};

// Whether `type` is the exact type of `o` (a subclass is not).
bool type_is(PyObject* o, PyObject* type);

// The UTF-8 text of an exact str, without a copy: valid while `o` lives.
// False, with no exception pending, for anything else (a str subclass, a
// str holding lone surrogates).
bool exact_str_view(PyObject* o, std::string_view& out);

// str(obj) as UTF-8 (throws PyError). Lone surrogates are written
// backslash-escaped rather than failing, so error texts always come out.
std::string str_of(PyObject* obj);
// The UTF-8 bytes of a str object (strict; throws PyError).
std::string utf8_of(PyObject* str);

}  // namespace qv_wsgi::capi
