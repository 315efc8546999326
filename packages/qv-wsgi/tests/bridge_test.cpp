// The bridge runtime against the real libpython: locating and starting the
// interpreter, error texts, conversions, per-bridge namespaces.
#include "qv_wsgi/bridge/bridge.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "py_support.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/bridge/environ.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/bridge/threaded.hpp"
#include "vintra_http/http/request.hpp"

namespace {

using qv_wsgi::bridge::PyBridge;
using qv_wsgi::capi::PyError;
using qv_wsgi::capi::Ref;
namespace bridge = qv_wsgi::bridge;
namespace interpreter = qv_wsgi::interpreter;

// Stands in for the bridge module: the same entry points, each recording
// what it was given so the native side's arguments can be checked.
constexpr const char* kModule = R"(
calls = []
_port = None
def run(environ, body): return ("200 OK", [], body)
def spawn(*a): calls.append(("spawn",) + a)
def spawn_ws(*a): calls.append(("spawn_ws",) + a)
def run_forever(): calls.append(("run_forever",))
def _exec_on_disconnect_direct(slot): calls.append(("disconnect", slot))
_pieces = [b"ab", b"c"]
def wsgi_stream_next(): return _pieces.pop(0) if _pieces else b""
def wsgi_stream_close(): calls.append(("close",))
def asgi_executor_init(fd, ack): calls.append(("init", fd, ack))
def run_forever_inverted(kq): calls.append(("inverted", kq))
def set_stream_capable(flag): calls.append(("capable", flag))
def fail(text): raise ValueError(text)
def fail_bare(): raise KeyError("k")
def ords(s): return ",".join(str(ord(c)) for c in s)
def kind(x): return type(x).__name__ + ":" + repr(x)
def last(): return repr(calls[-1])
def get_port(): return _port
def give_str(): return "text"
)";

// Starts the interpreter once for the whole suite, so every TEST_F below shares one live
// interpreter; the plain TEST cases (Interpreter, Environ) do not rely on it.
class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv_test::start_python(); }
};

// Sets `name` to `value` (or unsets it when `value` is null), runs `fn`, then puts the variable
// back; a StartError thrown by `fn` comes back as the text "error: " followed by its message, so
// tests can compare success and failure as plain strings.
std::string with_env(const char* name, const char* value, std::string (*fn)()) {
  const char* old = ::getenv(name);
  // The value is copied now because the pointer returned by getenv may no longer hold the old text
  // after the setenv below.
  std::string saved = old ? old : "";
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
  std::string out;
  try {
    out = fn();
  } catch (const interpreter::StartError& e) {
    out = std::string("error: ") + e.what();
  }
  // The restore tests `old` rather than `saved`, so a variable that was unset stays unset and one
  // that was set to an empty string is set back to empty.
  if (old) {
    ::setenv(name, saved.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
  return out;
}

TEST(Interpreter, LocatesTheInterpreterAndItsLibrary) {
  // An explicit VELK_PYTHON that names a regular file is returned as it stands, with no search.
  EXPECT_EQ(with_env("VELK_PYTHON", "/usr/bin/python3", [] { return interpreter::find_python(); }),
            "/usr/bin/python3");
  // A directory, or nothing at all, is not an interpreter.
  EXPECT_EQ(with_env("VELK_PYTHON", "/usr/bin", [] { return interpreter::find_python(); }),
            "error: VELK_PYTHON is not a regular file (/usr/bin): give it the path of an interpreter, for instance the output of `command -v python3`");
  // A path that does not exist gets the same message as a directory, since neither is a regular
  // file.
  EXPECT_EQ(with_env("VELK_PYTHON", "/nonexistent/python3", [] { return interpreter::find_python(); }),
            "error: VELK_PYTHON is not a regular file (/nonexistent/python3): give it the path of an interpreter, for instance the output of `command -v python3`");
  // The probe run answers with the real shared library.
  EXPECT_EQ(with_env("VELK_PYTHON_LIBRARY", nullptr,
                     [] { return interpreter::find_library("/usr/bin/python3"); }),
            "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0");
  // An explicit library wins without a probe, but must be a regular file.
  EXPECT_EQ(with_env("VELK_PYTHON_LIBRARY", "/etc/hostname",
                     [] { return interpreter::find_library("/nonexistent"); }),
            "/etc/hostname");
  // An explicit library override that is a directory is rejected even when the interpreter path is
  // valid.
  EXPECT_EQ(with_env("VELK_PYTHON_LIBRARY", "/usr/lib",
                     [] { return interpreter::find_library("/usr/bin/python3"); }),
            "error: libpython is not a regular file: /usr/lib");
  // An interpreter that prints nothing (here: not Python at all).
  EXPECT_EQ(with_env("VELK_PYTHON_LIBRARY", nullptr, [] { return interpreter::find_library("/bin/false"); }),
            "error: /bin/false reports no shared libpython (a build without --enable-shared?)");
}

// Builds a private directory holding empty executables named python and python3, puts it on PATH
// after an entry that does not exist, and removes them one at a time to check the search order.
TEST(Interpreter, PathSearchTakesPython3BeforePython) {
  char dir[] = "/tmp/qvpathXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string d = dir;
  // Both files get mode 0755 so the search treats them as runnable candidates; their contents are
  // never run.
  for (const char* n : {"python", "python3"}) {
    std::string p = d + "/" + n;
    FILE* f = ::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::fclose(f);
    ::chmod(p.c_str(), 0755);
  }
  std::string path = "/nonexistent:" + d;
  // VELK_PYTHON is saved and cleared so that find_python falls back to searching PATH.
  std::string old_velk = ::getenv("VELK_PYTHON") ? ::getenv("VELK_PYTHON") : "";
  ::unsetenv("VELK_PYTHON");
  // With both names present python3 wins; the leading /nonexistent entry is skipped rather than
  // ending the search.
  EXPECT_EQ(with_env("PATH", path.c_str(), [] { return interpreter::find_python(); }), d + "/python3");
  ::unlink((d + "/python3").c_str());
  // Once python3 is gone, plain python in the same directory is found.
  EXPECT_EQ(with_env("PATH", path.c_str(), [] { return interpreter::find_python(); }), d + "/python");
  ::unlink((d + "/python").c_str());
  EXPECT_EQ(with_env("PATH", path.c_str(), [] { return interpreter::find_python(); }),
            "error: no python3 or python found on PATH");
  ::rmdir(dir);
  // Only a non-empty old value is restored, so a variable that was set but empty stays unset after
  // this test.
  if (!old_velk.empty()) ::setenv("VELK_PYTHON", old_velk.c_str(), 1);
}

TEST_F(Bridge, StartedInterpreterSeesItsEnvironment) {
  EXPECT_TRUE(interpreter::started());
  EXPECT_STREQ(::getenv("PYTHONEXECUTABLE"), "/usr/bin/python3");
  EXPECT_STREQ(::getenv("VELK_PYTHON_LIBRARY"), "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0");
  std::string dir = interpreter::program_dir();
  ASSERT_FALSE(dir.empty());
  // PYTHONPATH must begin with the program directory, compared prefix by prefix over the
  // directory's length.
  EXPECT_EQ(std::string(::getenv("PYTHONPATH")).substr(0, dir.size()), dir);
  EXPECT_EQ(qv_test::py_eval("import sys\nresult = " + std::string("'") + dir + "' in sys.path"), "True");
  EXPECT_EQ(qv_test::py_eval("import sys\nresult = sys.executable"), "/usr/bin/python3");
  // Standard extension modules resolve their C-API symbols against the
  // globally loaded library.
  EXPECT_EQ(qv_test::py_eval("import json, _ssl, decimal\nresult = json.dumps({'a': decimal.Decimal('1.5').is_finite()})"),
            "{\"a\": true}");
  // Writing to a closed pipe is Python's BrokenPipeError, not a dead process.
  EXPECT_EQ(qv_test::py_eval("import os\nr, w = os.pipe()\nos.close(r)\n"
                             "try:\n    os.write(w, b'x')\n    result = 'written'\n"
                             "except BrokenPipeError:\n    result = 'BrokenPipeError'\n"
                             "finally:\n    os.close(w)\n"),
            "BrokenPipeError");
  // A second start is a no-op.
  EXPECT_NO_THROW(interpreter::ensure_started());
}

// `text_of` calls the named function with the given arguments and returns the raised exception's
// text, or "no error" when the call returns normally.
TEST_F(Bridge, ErrorTextIsTheExceptionsStr) {
  PyBridge b(kModule);
  auto text_of = [&](const char* name, std::vector<Ref> args) {
    try {
      b.call(name, bridge::tuple_of(std::move(args)));
    } catch (const PyError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  std::vector<Ref> args;
  args.push_back(bridge::_py_str("x"));
  // A ValueError raised with "x" yields exactly "x", with no class name in front.
  EXPECT_EQ(text_of("fail", std::move(args)), "x");
  // A missing name: just the KeyError's key repr.
  EXPECT_EQ(text_of("no_such_function", {}), "'no_such_function'");
  // The KeyError's str is the repr of its key, so "k" arrives quoted as 'k', the same form as the
  // missing-name case above.
  EXPECT_EQ(text_of("fail_bare", {}), "'k'");
  // Wrong arity: Python's TypeError text, no class name.
  EXPECT_EQ(text_of("ords", {}), "ords() missing 1 required positional argument: 's'");
  // The bridge stays usable, and no exception is left pending.
  EXPECT_EQ(qv_test::call_str(b, "give_str"), "text");
  // Both checks confirm that each failure above was taken and cleared, leaving no exception
  // pending on the thread.
  EXPECT_EQ(qv_wsgi::capi::api().PyErr_Occurred(), nullptr);
  EXPECT_EQ(qv_wsgi::capi::take_error_text(), qv_wsgi::capi::kNoPendingException);
}

// A module that defines run but not spawn fails at construction, with the KeyError text of the
// first missing entry point.
TEST_F(Bridge, MissingEntryPointFailsConstruction) {
  try {
    PyBridge b("def run(e, b): pass\n");
    FAIL() << "built a bridge without spawn";
  } catch (const PyError& e) {
    EXPECT_STREQ(e.what(), "'spawn'");
  }
  try {
    PyBridge b("def run(:\n");
    FAIL() << "executed a syntax error";
  } catch (const PyError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid syntax"), std::string::npos) << e.what();
  }
  try {
    // The string_view carries a raw 0xff byte into the source, which is decoded as UTF-8 and
    // therefore fails.
    PyBridge b(std::string_view("x = '\xff'\n"));
    FAIL() << "decoded invalid UTF-8";
  } catch (const PyError& e) {
    EXPECT_NE(std::string(e.what()).find("can't decode byte 0xff"), std::string::npos) << e.what();
  }
}

// `_set_latin1` stores each input byte as one code point, so `ords` shows the byte values;
// `_py_text` decodes UTF-8 when it can.
TEST_F(Bridge, Latin1TunnelAndTextFallback) {
  PyBridge b(kModule);
  Ref d = Ref::check(qv_wsgi::capi::api().PyDict_New());
  struct Case {
    std::string bytes;
    const char* ords;
  };
  // Two bytes C3 A9 stay two code points (195,169) instead of becoming one é; the empty string
  // gives an empty list.
  const Case cases[] = {
      {"\xE9t\xE9", "233,116,233"},
      {"\xC3\xA9", "195,169"},  // valid UTF-8 still arrives byte by byte
      {"\xFF", "255"},
      {"plain", "112,108,97,105,110"},
      {"", ""},
  };
  for (const Case& c : cases) {
    b._set_latin1(d.get(), b.key_path_info.get(), c.bytes);
    Ref v = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(d.get(), b.key_path_info.get()));
    std::vector<Ref> args;
    args.push_back(std::move(v));
    EXPECT_EQ(qv_test::call_str(b, "ords", std::move(args)), c.ords) << c.bytes;
  }
  // _py_text: UTF-8 when it decodes, Latin-1 when it does not, never an error.
  const Case texts[] = {
      {"/caf\xC3\xA9", "47,99,97,102,233"},
      {"/caf\xE9", "47,99,97,102,233"},
      {"\xC3", "195"},
  };
  // "/caf\xC3\xA9" decodes as UTF-8 to é (233); "/caf\xE9" is invalid UTF-8 and falls back to
  // Latin-1, which also gives 233; the lone lead byte \xC3 becomes 195.
  for (const Case& c : texts) {
    std::vector<Ref> args;
    args.push_back(b._py_text(c.bytes));
    EXPECT_EQ(qv_test::call_str(b, "ords", std::move(args)), c.ords) << c.bytes;
  }
  EXPECT_EQ(qv_wsgi::capi::api().PyErr_Occurred(), nullptr);
}

TEST_F(Bridge, BodyBytesCopiesOnlyBytes) {
  PyBridge b(kModule);
  // The length is given explicitly so the embedded NUL is kept as a body byte rather than ending
  // the string.
  Ref data = b._py_bytes_span(std::string_view("a\0b", 3));
  EXPECT_EQ(b.body_bytes(data.get()), (std::vector<uint8_t>{'a', 0, 'b'}));
  Ref empty = b._py_bytes_span("");
  EXPECT_TRUE(b.body_bytes(empty.get()).empty());
  // A str is refused instead of being encoded, with the TypeError text "expected bytes, str
  // found"; an int below is refused as well.
  Ref text = b.call("give_str");
  try {
    b.body_bytes(text.get());
    FAIL() << "copied a str";
  } catch (const PyError& e) {
    EXPECT_EQ(std::string(e.what()), "expected bytes, str found");
  }
  Ref number = bridge::_py_int(3);
  EXPECT_THROW(b.body_bytes(number.get()), PyError);
}

// Each wrapper forwards its arguments unchanged; `last` returns the repr of the most recent record
// appended to the stub module's `calls`.
TEST_F(Bridge, ExecutorAndStreamEntryPointsPassTheirArguments) {
  PyBridge b(kModule);
  b.executor_init(7, 9);
  EXPECT_EQ(qv_test::call_str(b, "last"), "('init', 7, 9)");
  b.run_forever();
  EXPECT_EQ(qv_test::call_str(b, "last"), "('run_forever',)");
  b.run_forever_inverted(12);
  EXPECT_EQ(qv_test::call_str(b, "last"), "('inverted', 12)");
  b.exec_on_disconnect(3);
  EXPECT_EQ(qv_test::call_str(b, "last"), "('disconnect', 3)");
  b.set_stream_capable(true);
  EXPECT_EQ(qv_test::call_str(b, "last"), "('capable', True)");
  Ref port = bridge::_py_str("port-object");
  b.set_port(port.get());
  EXPECT_EQ(qv_test::call_str(b, "get_port"), "port-object");
  // `stream_next` yields the stub's pieces in order, then empty bytes once `_pieces` is used up.
  EXPECT_EQ(b.stream_next(), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(b.stream_next(), (std::vector<uint8_t>{'c'}));
  EXPECT_TRUE(b.stream_next().empty());
  b.stream_close();
  EXPECT_EQ(qv_test::call_str(b, "last"), "('close',)");
}

// Builds a POST whose 3-byte body holds a NUL, with a raw 0xE9 header value, a header literally
// named "proxy", an underscore header and a percent-escaped query, covering each conversion the
// spawn calls make.
vintra_http::http::request::HTTPRequest spawn_request(std::string path, std::string peer, int64_t port) {
  vintra_http::uri::URI uri;
  uri.path = std::move(path);
  uri.raw_query = "q=%E9&x";
  uri.host = "h";
  vintra_http::header::Headers headers{{"X-Latin", "\xE9"}, {"Proxy", "p"}, {"x_under", "1"}};
  vintra_http::http::request::HTTPRequest req(std::move(uri), std::move(headers), {}, "POST", "HTTP/1.1",
                                              {'b', 0, 'y'});
  req.peer_address = std::move(peer);
  req.peer_port = port;
  return req;
}

// The expected tuple shows the path as decoded text, the query as raw bytes, and headers as
// lowercased byte pairs followed by content-length 3, connection keep-alive and host h.
TEST_F(Bridge, SpawnsPassTheRequestAsTextAndBytes) {
  PyBridge b(kModule);
  b.spawn_asgi(5, spawn_request("/caf\xC3\xA9", "10.0.0.1", 4242));
  // Every header reaches the executor, "proxy" and underscores included:
  // names there are bytes, not environ keys.
  EXPECT_EQ(qv_test::call_str(b, "last"),
            "('spawn', 5, 'POST', '/caf\u00e9', b'q=%E9&x', 'HTTP/1.1', "
            "[(b'x-latin', b'\\xe9'), (b'proxy', b'p'), (b'x_under', b'1'), (b'content-length', b'3'), "
            "(b'connection', b'keep-alive'), (b'host', b'h')], b'b\\x00y', '10.0.0.1', 4242)");
  // A path that is not UTF-8 arrives as Latin-1 text; no peer, empty host.
  b.spawn_asgi_ws(6, spawn_request("/caf\xE9", "", 0));
  // The WebSocket spawn carries no method and no body; an empty peer and port 0 pass through as ''
  // and 0.
  EXPECT_EQ(qv_test::call_str(b, "last"),
            "('spawn_ws', 6, '/caf\u00e9', b'q=%E9&x', 'HTTP/1.1', "
            "[(b'x-latin', b'\\xe9'), (b'proxy', b'p'), (b'x_under', b'1'), (b'content-length', b'3'), "
            "(b'connection', b'keep-alive'), (b'host', b'h')], '', 0)");
}

// Each bridge runs the module in its own globals; `two` has an empty `calls`, so `calls[-1]`
// raises IndexError, which surfaces as PyError.
TEST_F(Bridge, EachBridgeHasItsOwnGlobals) {
  PyBridge one(kModule);
  PyBridge two(kModule);
  one.executor_init(1, 2);
  EXPECT_EQ(qv_test::call_str(one, "last"), "('init', 1, 2)");
  // The other namespace's list is untouched.
  EXPECT_THROW(qv_test::call_str(two, "last"), PyError);
}

// Destroys a bridge and a stray Ref while this thread has released the interpreter; the check
// still reads 0 afterwards, so the temporary acquisition was given back.
TEST_F(Bridge, ReleasingWithoutTheThreadStateTakesItBriefly) {
  const auto& a = qv_wsgi::capi::api();
  auto b = std::make_unique<PyBridge>(kModule);
  Ref extra = b->lookup("calls");
  qv_wsgi::capi::PyThreadState* saved = a.PyEval_SaveThread();
  EXPECT_EQ(a.PyGILState_Check(), 0);
  b.reset();      // every field released under a temporary acquisition
  extra.reset();
  EXPECT_EQ(a.PyGILState_Check(), 0);
  a.PyEval_RestoreThread(saved);
  EXPECT_EQ(a.PyGILState_Check(), 1);
}

// Prepending the same directory twice leaves it first in sys.path, and only once.
TEST_F(Bridge, PrependToPathKeepsOneEntry) {
  qv_wsgi::app::prepend_to_path("/qv/test/dir");
  qv_wsgi::app::prepend_to_path("/qv/test/dir");
  EXPECT_EQ(qv_test::py_eval("import sys\nresult = (sys.path[0], sys.path.count('/qv/test/dir'))"),
            "('/qv/test/dir', 1)");
  // An entry already present elsewhere does not move.
  std::string second = qv_test::py_eval("import sys\nresult = sys.path[1]");
  // An entry already present at index 1 is left where it is instead of being moved to the front.
  qv_wsgi::app::prepend_to_path(second);
  EXPECT_EQ(qv_test::py_eval("import sys\nresult = sys.path[0]"), "/qv/test/dir");
  // No normalisation: "." differs from the absolute path.
  qv_wsgi::app::prepend_to_path("/qv/test/dir/.");
  EXPECT_EQ(qv_test::py_eval("import sys\nresult = sys.path[:2]"), "['/qv/test/dir/.', '/qv/test/dir']");
  // Removes both test entries so later tests see sys.path unchanged.
  qv_test::py_eval("import sys\nsys.path.remove('/qv/test/dir/.')\nsys.path.remove('/qv/test/dir')\nresult = 0");
}

// The probe's version must match what the same interpreter prints on its own, and this build must
// report the GIL as enabled and not free-threaded.
TEST_F(Bridge, FreeThreadingProbeReadsTheInterpreter) {
  qv_wsgi::threaded::FreeThreadingInfo info = qv_wsgi::threaded::probe_free_threading();
  FILE* p = ::popen("/usr/bin/python3 -c \"import sys; print('%d.%d.%d' % sys.version_info[:3])\"", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string expected(buf);
  // Strips trailing newlines: for "3.x.y\n" find_last_not_of returns the index of the last digit,
  // and +1 erases only the newline.
  expected.erase(expected.find_last_not_of("\n") + 1);
  EXPECT_EQ(info.version, expected);
  EXPECT_FALSE(info.free_threaded);
  EXPECT_TRUE(info.gil_enabled);
}

TEST(Environ, Latin1AsUtf8AndKeys) {
  std::string out = "x";
  // Each byte becomes one code point written as UTF-8 and appended after the existing "x": 0x80 →
  // C2 80, 0xE9 → C3 A9, 0xFF → C3 BF.
  qv_wsgi::environ::append_latin1_as_utf8(out, std::string_view("a\x80\xE9\xFF", 4));
  EXPECT_EQ(out, "xa\xC2\x80\xC3\xA9\xC3\xBF");

  struct Case {
    const char* name;
    bool passed;
    const char* key;
  };
  // content-type and content-length map to keys without the HTTP_ prefix; other names get HTTP_,
  // uppercase letters and '_' for '-'; names with '_' and the bare "proxy" are refused, while '.'
  // and non-ASCII bytes (as UTF-8, not uppercased) pass through.
  const Case cases[] = {
      {"content-type", true, "CONTENT_TYPE"},
      {"content-length", true, "CONTENT_LENGTH"},
      {"x-forwarded-for", true, "HTTP_X_FORWARDED_FOR"},
      {"accept-language", true, "HTTP_ACCEPT_LANGUAGE"},
      {"proxy", false, ""},
      {"x_forwarded_for", false, ""},  // would overwrite the "-" spelling
      {"content_type", false, ""},
      {"proxy-authorization", true, "HTTP_PROXY_AUTHORIZATION"},
      {"x.1", true, "HTTP_X.1"},
      {"\xE9t\xE9", true, "HTTP_\xC3\xA9T\xC3\xA9"},
  };
  // `key` is reused across cases and compared only when `cgi_key` accepts the name.
  std::string key;
  for (const Case& c : cases) {
    EXPECT_EQ(qv_wsgi::environ::cgi_key(key, c.name), c.passed) << c.name;
    if (c.passed) {
      EXPECT_EQ(key, c.key) << c.name;
    }
  }
}

}  // namespace
