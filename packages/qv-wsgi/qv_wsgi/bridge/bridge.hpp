#pragma once
// bridge/: the embedded interpreter, its bridge module and the records built on them.
//
// PyBridge: one private copy of the bridge module, executed in a fresh dict
// that serves as its globals, with the entry points the native side calls.
// Every operation needs the calling thread to hold the Python thread state;
// a bridge never leaves the thread that built it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv_wsgi/bridge/capi.hpp"

namespace vintra_http::http::request {
struct HTTPRequest;
}

namespace qv_wsgi::bridge {

using capi::PyObject;
using capi::Ref;

// Executes `text` in a new dict (its globals) and returns the dict. The
// interpreter must be running. Throws capi::PyError.
Ref exec_in_new_namespace(std::string_view text);

// str from UTF-8 text, strict.
Ref _py_str(std::string_view text);
Ref _py_bool(bool flag);
Ref _py_int(int64_t value);

// Stores key (decoded from text) -> value in dict; takes over `value`.
void _base_set(PyObject* dict, std::string_view key, Ref value);

// An environ value kept from the last request. Clients repeat most values
// (method, protocol, Host, Accept ...) and a str is immutable, so equal
// bytes reuse the object instead of decoding them again.
struct CachedText {
  std::string bytes;
  Ref obj;
};

// A request header's environ key, built once per header name, and its
// last value.
struct EnvKey {
  Ref key;  // null: the header never reaches the application
  CachedText last;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class PyBridge {
 public:
  // The embedded bridge module (starts the interpreter on first use).
  PyBridge();
  // Any module text that defines the same entry points.
  explicit PyBridge(std::string_view module_text);
  PyBridge(PyBridge&&) noexcept = default;
  PyBridge& operator=(PyBridge&&) noexcept = default;

  // Executor side.
  void executor_init(int64_t fd, int64_t ack_fd);
  void set_port(PyObject* port);
  void run_forever();
  void run_forever_inverted(int64_t kq);
  void spawn_asgi(int64_t slot, const vintra_http::http::request::HTTPRequest& request);
  void spawn_asgi_ws(int64_t slot, const vintra_http::http::request::HTTPRequest& request);

  // WSGI streamed bodies: the next piece (empty at the end), and the close.
  std::vector<uint8_t> stream_next();
  void stream_close();
  // The module's disconnect hook for a held slot.
  void exec_on_disconnect(int64_t slot);
  void set_stream_capable(bool flag);

  // Copies a bytes object; anything else fails with Python's TypeError text.
  std::vector<uint8_t> body_bytes(PyObject* obj) const;

  // Calls the namespace function `name` (looked up now) with `args`, a
  // tuple or null for none. Throws capi::PyError, the missing-name case
  // included (the KeyError's text is the name's repr).
  Ref call(const char* name, Ref args = Ref()) const;
  // Looks up `name` in the namespace.
  Ref lookup(const char* name) const;
  // Takes the pending exception of a failed application call and throws it
  // as a PyError with the exception's text, whose report line reads
  // "Class: text" and which carries the formatted traceback.
  [[noreturn]] void throw_app_error() const;

  // Conversions.
  Ref _py_text(std::string_view bytes);
  Ref _py_bytes_span(std::string_view bytes) const;
  void _set_latin1(PyObject* dict, PyObject* key, std::string_view bytes);
  // dict[key] = the Latin-1 str of `bytes`, reusing `cache` when it holds
  // the same bytes (and refilling it when they are short enough to keep).
  void set_cached(PyObject* dict, PyObject* key, CachedText& cache, std::string_view bytes);
  // The environ entry of request header `name`: its CGI key, or a null key
  // for a header left out. Names are remembered up to a bound; past it the
  // returned entry is a scratch one, rebuilt on every call.
  EnvKey& env_key(std::string_view name);
  // The same for the request's header number `i`, tried first against the
  // name that came at `i` last time: clients send their headers in the
  // same order request after request.
  EnvKey& env_key_at(size_t i, std::string_view name);
  Ref _py_headers(const vintra_http::http::request::HTTPRequest& request) const;

  // Fields (read by WSGIApp and the response builder).
  Ref ns;
  Ref run_;
  Ref spawn_;
  Ref spawn_ws_;
  Ref run_forever_;
  Ref exec_on_disconnect_;
  Ref base_environ;
  Ref key_request_method;
  Ref key_path_info;
  Ref key_query_string;
  Ref key_remote_addr;
  Ref key_remote_port;
  Ref key_server_protocol;
  char* (*bytes_as_string)(PyObject*) = nullptr;
  PyObject* (*bytes_from_string_and_size)(const char*, capi::Py_ssize_t) = nullptr;
  PyObject* (*dict_copy)(PyObject*) = nullptr;
  int64_t prefix_len = 0;
  std::string key_buf;
  std::string text_buf;
  Ref stream_next_;
  Ref stream_close_;
  bool streamed = false;
  std::unordered_map<std::string, EnvKey, TextHash, std::equal_to<>> env_keys;
  EnvKey scratch_key;
  struct RecentKey {
    const std::string* name = nullptr;
    EnvKey* entry = nullptr;
  };
  std::vector<RecentKey> recent_keys;
  CachedText method_text;
  CachedText path_text;
  CachedText query_text;
  CachedText protocol_text;
  CachedText addr_text;
  CachedText port_text;
};

// A tuple that takes over the given references.
Ref tuple_of(std::span<Ref> items);
inline Ref tuple_of(std::vector<Ref> items) { return tuple_of(std::span<Ref>(items)); }
// A size fixed at compile time needs no list on the heap: the tuples built
// once per request or per header.
template <size_t N>
Ref tuple_of(std::array<Ref, N> items) {
  return tuple_of(std::span<Ref>(items));
}

}  // namespace qv_wsgi::bridge
