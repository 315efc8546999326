/*
 * Wraps the embedded interpreter for the native side. Free helpers build str, bool, int and tuple
 * objects, and PyBridge executes the bridge module text in a fresh dict and keeps references to
 * its entry points, so request paths call them without a name lookup. WSGI environs are filled
 * through set_cached and env_key_at, which reuse the str values and CGI keys of earlier requests
 * when the bytes match, with the remembered tables held under fixed bounds. ASGI requests go out
 * as argument tuples to spawn and spawn_ws, and a failing call surfaces as capi::PyError, with
 * throw_app_error adding the module's report and traceback.
 */
#include "qv_wsgi/bridge/bridge.hpp"

#include "qv_wsgi/bridge/environ.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/bridge/module_text.hpp"
#include "vintra_http/http/request.hpp"

namespace qv_wsgi::bridge {

using capi::api;
using capi::Py_ssize_t;

// Strict decoding: invalid UTF-8 raises, and Ref::check turns that into a thrown PyError, unlike
// _py_text, which falls back to Latin-1.
Ref _py_str(std::string_view text) {
  return Ref::check(api().PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

Ref _py_bool(bool flag) { return Ref::check(api().PyBool_FromLong(flag ? 1 : 0)); }

Ref _py_int(int64_t value) { return Ref::check(api().PyLong_FromLongLong(value)); }

// The key str is built anew on every call; keys set on every request are instead kept prebuilt in
// PyBridge fields.
void _base_set(PyObject* dict, std::string_view key, Ref value) {
  Ref k = _py_str(key);
  if (api().PyDict_SetItem(dict, k.get(), value.get()) != 0) capi::throw_pending();
}

// Items are moved into the tuple in order and the caller's Refs are left empty; on a failure the
// tuple frees what it already took when t unwinds, and later items stay with their Refs.
Ref tuple_of(std::span<Ref> items) {
  Ref t = Ref::check(api().PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    // SetItem steals the item even when it fails.
    if (api().PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), items[i].release()) != 0) {
      capi::throw_pending();
    }
  }
  return t;
}

// Calls builtins.exec(text, ns) through the object protocol; the dict is borrowed into the
// argument tuple so that ns keeps its own reference and comes back holding every name the text
// defined.
Ref exec_in_new_namespace(std::string_view text) {
  const capi::Api& a = api();
  Ref builtins = Ref::check(a.PyImport_ImportModule("builtins"));
  Ref ns = Ref::check(a.PyDict_New());
  Ref source = _py_str(text);
  Ref exec = Ref::check(a.PyObject_GetAttrString(builtins.get(), "exec"));
  Ref args = tuple_of([&] {
    std::vector<Ref> v;
    v.push_back(std::move(source));
    v.push_back(Ref::borrow(ns.get()));
    return v;
  }());
  // exec's result is discarded; only the null check matters, so an exception raised by the module
  // text throws before ns is returned.
  Ref result = Ref::check(a.PyObject_CallObject(exec.get(), args.get()));
  return ns;
}

namespace {

std::string_view embedded_text() {
  interpreter::ensure_started();
  return module_text::bridge_module_text();
}

}  // namespace

// embedded_text starts the interpreter before the module text is read, ahead of the delegated
// constructor.
PyBridge::PyBridge() : PyBridge(embedded_text()) {}

PyBridge::PyBridge(std::string_view module_text) {
  interpreter::ensure_started();
  const capi::Api& a = api();
  // Members are Refs: a throw below releases whatever was acquired.
  ns = exec_in_new_namespace(module_text);
  // Each entry point is resolved once here, so a module text lacking one fails construction;
  // WSGIApp later replaces run_ with _run_wsgi for a non-ASGI application.
  run_ = lookup("run");
  spawn_ = lookup("spawn");
  spawn_ws_ = lookup("spawn_ws");
  run_forever_ = lookup("run_forever");
  exec_on_disconnect_ = lookup("_exec_on_disconnect_direct");
  stream_next_ = lookup("wsgi_stream_next");
  stream_close_ = lookup("wsgi_stream_close");
  streamed = false;
  prefix_len = 0;
  key_request_method = _py_str("REQUEST_METHOD");
  key_path_info = _py_str("PATH_INFO");
  key_query_string = _py_str("QUERY_STRING");
  key_remote_addr = _py_str("REMOTE_ADDR");
  key_remote_port = _py_str("REMOTE_PORT");
  key_server_protocol = _py_str("SERVER_PROTOCOL");
  // Bound once with the rest of the C API when the interpreter started.
  bytes_as_string = a.PyBytes_AsString;
  bytes_from_string_and_size = a.PyBytes_FromStringAndSize;
  dict_copy = a.PyDict_Copy;
  // An empty placeholder until WSGIApp installs the filled environ template.
  base_environ = Ref::check(a.PyDict_New());
  // Typical CGI keys and fallback texts then fit without a reallocation.
  key_buf.reserve(64);
  text_buf.reserve(256);
}

Ref PyBridge::lookup(const char* name) const {
  Ref key = _py_str(name);
  return Ref::check(api().PyObject_GetItem(ns.get(), key.get()));
}

Ref PyBridge::call(const char* name, Ref args) const {
  Ref fn = lookup(name);
  return Ref::check(api().PyObject_CallObject(fn.get(), args.get()));
}

// PyErr_GetRaisedException is an optional binding and may be null; the fallback fetches and
// normalizes, so v holds the exception instance either way.
void PyBridge::throw_app_error() const {
  const capi::Api& a = api();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  if (a.PyErr_GetRaisedException != nullptr) {
    value = a.PyErr_GetRaisedException();
  } else {
    a.PyErr_Fetch(&type, &value, &tb);
    if (type != nullptr) a.PyErr_NormalizeException(&type, &value, &tb);
  }
  Ref t = Ref::steal(type);
  Ref v = Ref::steal(value);
  Ref b = Ref::steal(tb);
  // A null return with nothing pending is reported with the fixed text.
  if (!v) throw capi::PyError(std::string(capi::kNoPendingException));
  // Borrowed, because v and b must keep their own references for describe_exception after the
  // report.
  std::vector<Ref> args;
  args.push_back(Ref::borrow(v.get()));
  args.push_back(Ref::borrow(b ? b.get() : capi::none()));
  std::string headline;
  std::string trace;
  try {
    // _error_report's answer is indexed as [0] headline and [1] traceback, and each item must be a
    // str for utf8_of.
    Ref report = call("_error_report", tuple_of(std::move(args)));
    Ref h = Ref::check(a.PyObject_GetItem(report.get(), _py_int(0).get()));
    Ref t = Ref::check(a.PyObject_GetItem(report.get(), _py_int(1).get()));
    headline = capi::utf8_of(h.get());
    trace = capi::utf8_of(t.get());
  } catch (const capi::PyError&) {
    // The report itself failed: the error's text is all there is to say.
    headline.clear();
    trace.clear();
  }
  // The message comes from the exception itself, so it is present even when the report failed and
  // headline and trace are empty.
  throw capi::PyError(capi::describe_exception(v.get()), std::move(headline), std::move(trace));
}

void PyBridge::executor_init(int64_t fd, int64_t ack_fd) {
  std::vector<Ref> args;
  args.push_back(_py_int(fd));
  args.push_back(_py_int(ack_fd));
  call("asgi_executor_init", tuple_of(std::move(args)));
}

// ns is the module's globals dict, so its functions see the value as the global _port.
void PyBridge::set_port(PyObject* port) {
  Ref key = _py_str("_port");
  if (api().PyObject_SetItem(ns.get(), key.get(), port) != 0) capi::throw_pending();
}

void PyBridge::run_forever() { Ref::check(api().PyObject_CallObject(run_forever_.get(), nullptr)); }

void PyBridge::run_forever_inverted(int64_t kq) {
  std::vector<Ref> args;
  args.push_back(_py_int(kq));
  call("run_forever_inverted", tuple_of(std::move(args)));
}

// The module's piece must be a bytes object; body_bytes throws otherwise.
std::vector<uint8_t> PyBridge::stream_next() {
  Ref piece = Ref::check(api().PyObject_CallObject(stream_next_.get(), nullptr));
  return body_bytes(piece.get());
}

void PyBridge::stream_close() { Ref::check(api().PyObject_CallObject(stream_close_.get(), nullptr)); }

void PyBridge::exec_on_disconnect(int64_t slot) {
  std::vector<Ref> args;
  args.push_back(_py_int(slot));
  Ref t = tuple_of(std::move(args));
  Ref::check(api().PyObject_CallObject(exec_on_disconnect_.get(), t.get()));
}

void PyBridge::set_stream_capable(bool flag) {
  std::vector<Ref> args;
  args.push_back(_py_bool(flag));
  call("set_stream_capable", tuple_of(std::move(args)));
}

std::vector<uint8_t> PyBridge::body_bytes(PyObject* obj) const {
  const capi::Api& a = api();
  Py_ssize_t n = a.PyObject_Length(obj);
  if (n < 0) capi::throw_pending();
  // Asked even for an empty object, so that a str body is refused whatever
  // its length.
  char* p = bytes_as_string(obj);
  if (p == nullptr) capi::throw_pending();
  if (n == 0) return {};
  // n comes from PyObject_Length, so the copy stops before the bytes object's trailing terminator.
  return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
}

// Strict UTF-8 first; on failure the error is cleared and each byte becomes the code point of the
// same number, so a lone byte 0xE9 yields U+00E9. text_buf is reused across calls.
Ref PyBridge::_py_text(std::string_view bytes) {
  const capi::Api& a = api();
  PyObject* s = a.PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (s != nullptr) return Ref::steal(s);
  a.PyErr_Clear();
  text_buf.clear();
  environ::append_latin1_as_utf8(text_buf, bytes);
  return _py_str(text_buf);
}

Ref PyBridge::_py_bytes_span(std::string_view bytes) const {
  return Ref::check(bytes_from_string_and_size(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

void PyBridge::_set_latin1(PyObject* dict, PyObject* key, std::string_view bytes) {
  // Latin-1 decoding maps byte n to code point n: the PEP 3333 tunnel.
  Ref value = Ref::check(api().PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
  if (api().PyDict_SetItem(dict, key, value.get()) != 0) capi::throw_pending();
}

namespace {

// Longer values (cookies, tokens) change too often to be worth keeping.
constexpr size_t kCachedValueMax = 256;
// Header names remembered per bridge, and the longest one kept: a client
// inventing names cannot grow the table without bound.
constexpr size_t kEnvKeysMax = 256;
constexpr size_t kEnvKeyNameMax = 64;
constexpr size_t kRecentMax = 128;

}  // namespace

// Example: "GET" on two requests in a row decodes once; the second call only stores the cached
// object. A value over kCachedValueMax is decoded every time and leaves the cache holding the
// older value.
void PyBridge::set_cached(PyObject* dict, PyObject* key, CachedText& cache, std::string_view bytes) {
  const capi::Api& a = api();
  if (!cache.obj || cache.bytes != bytes) {
    if (bytes.size() > kCachedValueMax) {
      _set_latin1(dict, key, bytes);
      return;
    }
    cache.obj = Ref::check(a.PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    cache.bytes.assign(bytes);
  }
  if (a.PyDict_SetItem(dict, key, cache.obj.get()) != 0) capi::throw_pending();
}

// The transparent hash and equal_to<> let find take a string_view without building a std::string.
// A name cgi_key rejects is still remembered, with a null key. Past either bound the scratch entry
// is overwritten on the next such call, so its reference lasts only until then.
EnvKey& PyBridge::env_key(std::string_view name) {
  auto it = env_keys.find(name);
  if (it != env_keys.end()) return it->second;
  EnvKey entry;
  if (environ::cgi_key(key_buf, name)) entry.key = _py_str(key_buf);
  if (env_keys.size() >= kEnvKeysMax || name.size() > kEnvKeyNameMax) {
    scratch_key = std::move(entry);
    return scratch_key;
  }
  return env_keys.emplace(std::string(name), std::move(entry)).first->second;
}

// The fast path compares the name remembered for position i; a different header order only costs a
// map lookup.
EnvKey& PyBridge::env_key_at(size_t i, std::string_view name) {
  if (i < recent_keys.size() && recent_keys[i].name != nullptr && *recent_keys[i].name == name) {
    return *recent_keys[i].entry;
  }
  // The table holds at most a request's header count of entries.
  if (i >= recent_keys.size()) {
    // Positions from kRecentMax on are never remembered and go straight to env_key.
    if (i >= kRecentMax) return env_key(name);
    recent_keys.resize(i + 1);
  }
  auto it = env_keys.find(name);
  if (it == env_keys.end()) {
    // env_key may have returned the scratch entry; the second find shows whether the name was
    // stored, and a cleared slot makes the next lookup at i miss.
    EnvKey& entry = env_key(name);
    it = env_keys.find(name);
    if (it == env_keys.end()) {
      recent_keys[i] = RecentKey{};
      return entry;
    }
  }
  // Map nodes never move, so the pointers stay valid.
  recent_keys[i] = RecentKey{&it->first, &it->second};
  return it->second;
}

// Names and values go in as raw bytes pairs, undecoded, in the request's order.
Ref PyBridge::_py_headers(const vintra_http::http::request::HTTPRequest& request) const {
  const capi::Api& a = api();
  const auto& h = request.headers;
  Ref list = Ref::check(a.PyList_New(static_cast<Py_ssize_t>(h.count())));
  for (int64_t i = 0; i < h.count(); ++i) {
    Ref pair = tuple_of(std::array<Ref, 2>{_py_bytes_span(h.name_at(i).sv()), _py_bytes_span(h.value_at(i).sv())});
    // SetItem steals the tuple.
    if (a.PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) != 0) {
      capi::throw_pending();
    }
  }
  return list;
}

void PyBridge::spawn_asgi(int64_t slot, const vintra_http::http::request::HTTPRequest& request) {
  std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  // The tuple's order must match the module's spawn parameters: method, path, protocol and peer
  // address go through _py_text, while query and body stay bytes.
  Ref t = tuple_of(std::array<Ref, 9>{_py_int(slot), _py_text(request.method), _py_text(request.uri.path),
                                      _py_bytes_span(request.uri.raw_query), _py_text(request.protocol),
                                      _py_headers(request), _py_bytes_span(body), _py_text(request.peer_address),
                                      _py_int(request.peer_port)});
  Ref::check(api().PyObject_CallObject(spawn_.get(), t.get()));
}

void PyBridge::spawn_asgi_ws(int64_t slot, const vintra_http::http::request::HTTPRequest& request) {
  Ref t = tuple_of(std::array<Ref, 7>{_py_int(slot), _py_text(request.uri.path), _py_bytes_span(request.uri.raw_query),
                                      _py_text(request.protocol), _py_headers(request), _py_text(request.peer_address),
                                      _py_int(request.peer_port)});
  Ref::check(api().PyObject_CallObject(spawn_ws_.get(), t.get()));
}

}  // namespace qv_wsgi::bridge
