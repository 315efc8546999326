// WSGIApp end to end with real applications: a hand-written WSGI app, Flask,
// Django, Starlette and raw ASGI apps with lifespan, from tests/fixtures.
#include "qv_wsgi/bridge/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "response_text.hpp"
#include "qv_wsgi/bridge/response.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace {

using qv_wsgi::app::WSGIApp;
using qv_wsgi::capi::PyError;
using qv_wsgi::capi::Ref;
using vintra_http::header::Header;
using vintra_http::header::Headers;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using namespace qv_test;  // body_of, header, wire

// Describes one request for make(). The defaults are a GET of / over HTTP/1.1 with no peer and
// port 0, so each test sets only the fields it checks. An empty peer is what makes REMOTE_ADDR
// empty and REMOTE_PORT absent in PathInfoAndPeerEdges.
struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  std::vector<Header> headers;
  std::string body;
  std::string peer;
  int64_t port = 0;
  std::string protocol = "HTTP/1.1";
};

HTTPRequest make(const Req& r) {
  vintra_http::uri::URI uri;
  uri.path = r.path;
  uri.parsed_path = r.path;
  uri.raw_query = r.query;
  uri.host = "127.0.0.1";
  HTTPRequest req(std::move(uri), Headers(r.headers), {}, r.method, r.protocol,
                  std::vector<uint8_t>(r.body.begin(), r.body.end()));
  req.peer_address = r.peer;
  req.peer_port = r.port;
  return req;
}

std::unique_ptr<WSGIApp> load(const std::string& module, const std::string& attr,
                              const std::string& script_name = "", const std::string& protocol = "auto",
                              bool lifespan = true) {
  return std::make_unique<WSGIApp>(module, "0.0.0.0", "8000", attr, qv_test::fixtures_dir(), false, true,
                                   protocol, lifespan, script_name);
}

// Returns the text of the PyError that serve throws, or "no error" if it returns normally. Any
// other exception type escapes and fails the test.
std::string error_of(WSGIApp& app, const Req& r) {
  try {
    app.serve(make(r));
  } catch (const PyError& e) {
    return e.what();
  }
  return "no error";
}

// The snippets passed here import a fixture and assign result; the text that comes back is
// compared with list output such as ['startup'].
std::string py(const std::string& code) { return qv_test::py_eval(code); }

class App : public ::testing::Test {
 protected:
  // Runs once per suite: it starts the interpreter and puts the fixtures directory on the import
  // path, so every load() below can import hand_wsgi, flask_app and the rest.
  static void SetUpTestSuite() {
    qv_test::start_python();
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
  }
};

// hand_wsgi answers with a dump of its environ, one key per line. Each expected line is searched
// with its trailing newline, so a value that merely begins the same way cannot match.
TEST_F(App, EnvironCarriesTheRequestThroughTheLatin1Tunnel) {
  auto app = load("hand_wsgi", "app", "/api");
  Req r;
  r.method = "POST";
  r.path = "/api/env";
  // \xE9 is a single raw byte. The environ must hold it as the single code point \xe9, showing
  // that bytes map one to one into str and are not decoded as UTF-8.
  r.query = "x=%41&y=\xE9";
  r.peer = "10.1.2.3";
  r.port = 5555;
  r.body = "abc";
  // X_Forwarded_For would map to the same HTTP_X_FORWARDED_FOR key as the hyphenated header. The
  // checks below require the hyphenated value and no trace of 6.6.6.6. A Proxy header must never
  // become HTTP_PROXY.
  r.headers = {{"Content-Type", "text/plain"},
               {"X-Forwarded-For", "1.1.1.1"},
               {"X_Forwarded_For", "6.6.6.6"},  // must not overwrite the real one
               {"Proxy", "evil:1"},
               {"Accept-Language", "fr"},
               {"X-Latin", "\xE9t\xE9"},
               {"X-Ff", "\xFF"}};
  HTTPResponse resp = app->serve(make(r));
  ASSERT_EQ(resp.status_code, 200);
  std::string env = body_of(resp);
  // SCRIPT_NAME is the /api mount and PATH_INFO is what remains. CONTENT_TYPE and CONTENT_LENGTH
  // carry no HTTP_ prefix. CONTENT_LENGTH is 3, the body's byte count, although no request header
  // gave a length.
  const char* expected[] = {
      "REQUEST_METHOD='POST'",
      "PATH_INFO='/env'",
      "SCRIPT_NAME='/api'",
      "QUERY_STRING='x=%41&y=\\xe9'",
      "SERVER_PROTOCOL='HTTP/1.1'",
      "SERVER_NAME='0.0.0.0'",
      "SERVER_PORT='8000'",
      "REMOTE_ADDR='10.1.2.3'",
      "REMOTE_PORT='5555'",
      "CONTENT_TYPE='text/plain'",
      "CONTENT_LENGTH='3'",
      "HTTP_X_FORWARDED_FOR='1.1.1.1'",
      "HTTP_ACCEPT_LANGUAGE='fr'",
      "HTTP_X_LATIN='\\xe9t\\xe9'",
      "HTTP_X_FF='\\xff'",
      "HTTP_HOST='127.0.0.1'",
      "wsgi.url_scheme='http'",
      "wsgi.version=(1, 0)",
      "wsgi.multithread=True",
      "wsgi.multiprocess=False",
      "wsgi.run_once=False",
      "wsgi.input_terminated=True",
      "wsgi.input='BytesIO'",
      "body=b'abc'",
  };
  for (const char* line : expected) {
    EXPECT_NE(env.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << env;
  }
  EXPECT_EQ(env.find("HTTP_PROXY="), std::string::npos) << env;
  EXPECT_EQ(env.find("6.6.6.6"), std::string::npos) << env;
}

TEST_F(App, PathInfoAndPeerEdges) {
  auto mounted = load("hand_wsgi", "app", "/api");
  auto single = load("hand_wsgi", "app");
  // A mount prefix travels through the same tunnel as the path it cuts.
  auto cafe = load("hand_wsgi", "app", "/caf\xC3\xA9");
  struct Case {
    WSGIApp* app;
    const char* path;
    const char* line;
  };
  // A request for exactly the mount gives an empty PATH_INFO, not "/". With no mount, SCRIPT_NAME
  // is empty and the whole path is PATH_INFO. The UTF-8 pair \xC3\xA9 reaches the app as two
  // Latin-1 code points, in the path and in the mount alike.
  const Case cases[] = {
      {mounted.get(), "/api", "PATH_INFO=''"},
      {mounted.get(), "/api/users", "PATH_INFO='/users'"},
      {mounted.get(), "/api/users", "SCRIPT_NAME='/api'"},
      {single.get(), "/api/users", "PATH_INFO='/api/users'"},
      {single.get(), "/", "SCRIPT_NAME=''"},
      {single.get(), "/", "REMOTE_ADDR=''"},
      {single.get(), "/caf\xC3\xA9", "PATH_INFO='/caf\\xc3\\xa9'"},
      {cafe.get(), "/caf\xC3\xA9/x", "SCRIPT_NAME='/caf\\xc3\\xa9'"},
      {cafe.get(), "/caf\xC3\xA9/x", "PATH_INFO='/x'"},
  };
  for (const Case& c : cases) {
    Req r;
    r.path = c.path;
    r.query = "dump";
    std::string env = body_of(c.app->serve(make(r)));
    EXPECT_NE(env.find(std::string(c.line) + "\n"), std::string::npos) << c.line << "\n" << env;
    // No peer address: no port either.
    EXPECT_EQ(env.find("REMOTE_PORT="), std::string::npos) << env;
  }
}

TEST_F(App, BuildResponseIsByteExact) {
  auto app = load("hand_wsgi", "app");
  Req r;
  r.path = "/headers";
  HTTPResponse resp = app->serve(make(r));
  // The bridge was never made stream-capable, so even this response leaves the streamed flag
  // false.
  EXPECT_FALSE(app->bridge.streamed);
  // Later x-a replaces the earlier in place; CR/LF and NUL headers dropped;
  // transfer-encoding removed; the length is the body's, not the app's 100;
  // set-cookie lines stay separate and in order; the Latin-1 value goes out
  // as its single byte.
  EXPECT_EQ(wire(std::move(resp)),
            "HTTP/1.1 201 Created\r\n"
            "server: vintra_http\r\n"
            "content-type: text/html\r\n"
            "x-a: 2\r\n"
            "content-length: 5\r\n"
            "x-latin: caf\xE9\r\n"
            "connection: keep-alive\r\n"
            "date: D\r\n"
            "set-cookie: a=1\r\n"
            "set-cookie: b=2; Path=/\r\n"
            "\r\n"
            "body!");
}

// The cases pin the parse_status rules. The code must start at the first character and lie in
// 100..999. One underscore between digits, or a leading +, is accepted. Anything else, including a
// tab separator or an overflowing number, becomes 500 Internal Server Error. Spaces around the
// text are trimmed. A CR, LF or NUL in the text empties it but keeps the code.
TEST_F(App, StatusLineParsing) {
  struct Case {
    const char* status;
    int64_t code;
    const char* text;
  };
  const Case cases[] = {
      {"200 OK", 200, "OK"},
      {"404", 404, ""},
      {"404  ", 404, ""},
      {"  404", 500, "Internal Server Error"},
      {"abc OK", 500, "Internal Server Error"},
      {" 200 OK", 500, "Internal Server Error"},
      {"200 OK\r\nX-Injected: 1", 200, ""},
      {"200 A\0B", 200, ""},
      {"200    Spaced out   ", 200, "Spaced out"},
      {"2_00 OK", 200, "OK"},
      {"+201 Made", 201, "Made"},
      {"2__00 OK", 500, "Internal Server Error"},
      {"_200 OK", 500, "Internal Server Error"},
      {"-200 OK", 500, "Internal Server Error"},
      {"99 Too low", 500, "Internal Server Error"},
      {"1000 Too high", 500, "Internal Server Error"},
      {"999 Odd", 999, "Odd"},
      {"100 Continue", 100, "Continue"},
      {"99999999999999999999 Huge", 500, "Internal Server Error"},
      {"", 500, "Internal Server Error"},
      {"200\tOK", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    std::string_view status = c.status;
    // The literal "200 A\0B" stops at its NUL, so c.status reads "200 A". This rebuilds the full
    // seven bytes so that the NUL actually reaches parse_status.
    if (std::string_view(c.status) == "200 A") status = std::string_view("200 A\0B", 7);
    auto line = qv_wsgi::response::parse_status(status);
    EXPECT_EQ(line.code, c.code) << c.status;
    EXPECT_EQ(line.text, c.text) << c.status;
  }
  // Through the application: the status it gave reaches the record.
  auto app = load("hand_wsgi", "app");
  Req r;
  r.path = "/status";
  // The fixture answers with the query as its status. 299 alone yields code 299 with empty text,
  // while 42 is below 100 and turns into 500.
  r.query = "299+";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 299);
  EXPECT_EQ(resp.status_text, "");
  r.query = "42+Answer";
  EXPECT_EQ(app->serve(make(r)).status_code, 500);
}

TEST_F(App, StreamedAndBufferedBodies) {
  auto app = load("hand_wsgi", "app");
  // Streaming happens only after set_stream_capable(true). Without it, generator bodies are
  // drained into a buffer, as the plain bridge at the end of this test shows.
  app->bridge.set_stream_capable(true);
  Req r;
  r.path = "/generator";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_TRUE(resp.streamed);
  EXPECT_TRUE(app->bridge.streamed);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(header(resp, "content-type"), "text/plain");
  std::vector<std::string> pieces;
  // The caller pulls pieces with stream_next until it gets an empty vector, then must call
  // stream_close. The fixture yields "a" and "bc", so the loop collects two pieces.
  while (true) {
    std::vector<uint8_t> piece = app->bridge.stream_next();
    if (piece.empty()) break;
    pieces.emplace_back(piece.begin(), piece.end());
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bc"}));
  app->bridge.stream_close();

  // A sized body stays buffered, and its iterable is closed; the buffered
  // answer clears the bridge's streamed flag.
  r.path = "/stream";
  resp = app->serve(make(r));
  EXPECT_FALSE(resp.streamed);
  EXPECT_FALSE(app->bridge.streamed);
  EXPECT_EQ(body_of(resp), "onetwo");
  // 6 is the byte count of "one" plus "two", taken from the joined body.
  EXPECT_EQ(header(resp, "content-length"), "6");

  // write() output goes before the iterable's first item.
  r.path = "/write";
  resp = app->serve(make(r));
  EXPECT_TRUE(resp.streamed);
  std::vector<uint8_t> first = app->bridge.stream_next();
  // The write() bytes "w1" and the iterable's first item "i1" arrive together as one piece; the
  // next pull is empty, ending the stream.
  EXPECT_EQ(std::string(first.begin(), first.end()), "w1i1");
  EXPECT_TRUE(app->bridge.stream_next().empty());
  app->bridge.stream_close();

  // The loop's own bridge never streams: the generator is drained.
  auto plain = load("hand_wsgi", "app");
  r.path = "/generator";
  resp = plain->serve(make(r));
  EXPECT_FALSE(resp.streamed);
  EXPECT_EQ(body_of(resp), "abc");
  // 3 is the length of the drained "a" and "bc".
  EXPECT_EQ(header(resp, "content-length"), "3");
}

TEST_F(App, IterableIsClosedOnEveryRoad) {
  auto app = load("hand_wsgi", "app");
  // hand_wsgi.closed records each path whose iterable had close() called. It is cleared first
  // because every bridge in this suite shares the one imported module.
  py("import hand_wsgi\nhand_wsgi.closed.clear()\nresult = 0");
  Req r;
  r.path = "/closing";
  EXPECT_EQ(body_of(app->serve(make(r))), "xy");
  r.path = "/raise-in-iter";
  EXPECT_EQ(error_of(*app, r), "broken body");
  r.path = "/stream";
  app->serve(make(r));
  // The entry for the body that raised in mid-iteration sits between the other two, so close runs
  // on the error path too.
  EXPECT_EQ(py("import hand_wsgi\nresult = hand_wsgi.closed"), "['closing', 'raise-in-iter', 'stream']");

  // A kept stream whose head the builder refuses is closed at once: no
  // caller pulls or closes a body for an error.
  auto streaming = load("hand_wsgi", "app");
  streaming->bridge.set_stream_capable(true);
  r.path = "/stream-wide-header";
  EXPECT_NE(error_of(*streaming, r), "no error");
  EXPECT_FALSE(streaming->bridge.streamed);
  // The slice from index 3 skips the three entries recorded in the first half of the test.
  EXPECT_EQ(py("import hand_wsgi\nresult = hand_wsgi.closed[3:]"), "['stream-wide-header']");
}

TEST_F(App, BadApplicationsGiveErrorsNotCrashes) {
  auto app = load("hand_wsgi", "app");
  struct Case {
    const char* path;
    const char* error;
  };
  // Each path makes the application fail in a different way. The error must carry Python's own
  // message, and a /hello request straight after must still answer hello, showing the bridge's
  // state recovers after every failure.
  const Case cases[] = {
      {"/raise", "view exploded"},
      {"/none", "can only join an iterable"},
      {"/int", "can only join an iterable"},
      {"/str-items", "sequence item 0: expected a bytes-like object, str found"},
      {"/bad-header-type", "'int' object is not iterable"},
      {"/wide-header",
       "'latin-1' codec can't encode character '\\u20ac' in position 0: ordinal not in range(256)"},
  };
  for (const Case& c : cases) {
    Req r;
    r.path = c.path;
    EXPECT_EQ(error_of(*app, r), c.error) << c.path;
    // The bridge stays usable after each failure.
    Req ok;
    ok.path = "/hello";
    EXPECT_EQ(body_of(app->serve(make(ok))), "hello");
  }
  // start_response never called: 500 with the joined body.
  Req r;
  r.path = "/no-start";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 500);
  EXPECT_EQ(resp.status_text, "Internal Server Error");
  EXPECT_EQ(body_of(resp), "orphan");
}

TEST_F(App, RunResultShapes) {
  auto app = load("hand_wsgi", "app");
  // The bridge's run_ is swapped for functions returning different shapes. The outcomes show the
  // result is indexed for status, headers and body, not unpacked: a two-item tuple fails on index
  // 2, None fails on len(), and a list works as well as a tuple. Four items make the answer
  // streamed.
  Ref ns = qv_wsgi::bridge::exec_in_new_namespace(
      "def two(e, b): return ('200 OK', [])\n"
      "def nothing(e, b): return None\n"
      "def as_list(e, b): return ['202 Accepted', [('X', 'y')], b'list']\n"
      "def four(e, b): return ('200 OK', [('Content-Length', '9')], b'', 1)\n"
      "def str_body(e, b): return ('200 OK', [], 'text')\n"
      "class Bad:\n"
      "    def __str__(self): raise ValueError('no text')\n"
      "def bad_status(e, b): return (Bad(), [], b'')\n");
  // Looks up name in the executed namespace and installs it as run_, so the next serve calls go
  // through that function.
  auto use = [&](const char* name) {
    Ref key = qv_wsgi::bridge::_py_str(name);
    app->bridge.run_ = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(ns.get(), key.get()));
  };
  Req r;
  use("two");
  EXPECT_EQ(error_of(*app, r), "tuple index out of range");
  use("nothing");
  EXPECT_EQ(error_of(*app, r), "object of type 'NoneType' has no len()");
  use("str_body");
  EXPECT_EQ(error_of(*app, r), "expected bytes, str found");
  use("bad_status");
  EXPECT_EQ(error_of(*app, r), "no text");
  use("as_list");
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 202);
  EXPECT_EQ(body_of(resp), "list");
  EXPECT_FALSE(app->bridge.streamed);
  use("four");
  resp = app->serve(make(r));
  EXPECT_TRUE(resp.streamed);
  EXPECT_TRUE(app->bridge.streamed);
  EXPECT_EQ(header(resp, "content-length"), "0");  // the constructor's; the loop drops it
  // A failure leaves the flag as it was.
  use("two");
  EXPECT_NE(error_of(*app, r), "no error");
  EXPECT_TRUE(app->bridge.streamed);
}

TEST_F(App, HeadAndBodilessStatusesKeepTheirLength) {
  auto app = load("hand_wsgi", "app");
  Req r;
  r.path = "/head";
  r.method = "HEAD";
  // /head declares 1234 bytes. On HEAD that length is kept, though no body follows; on GET it is
  // replaced by the real body's length, which is 0.
  EXPECT_EQ(header(app->serve(make(r)), "content-length"), "1234");
  r.method = "GET";
  EXPECT_EQ(header(app->serve(make(r)), "content-length"), "0");
  // A HEAD answer without a length of its own gets the body's.
  r.method = "HEAD";
  r.path = "/hello";
  // 5 is the length of "hello", the body that GET would send.
  EXPECT_EQ(header(app->serve(make(r)), "content-length"), "5");

  // 1xx answers are interim: a body would be read as the next response.
  for (const char* status : {"204+No+Content", "304+Not+Modified", "100+Continue", "103+Early+Hints"}) {
    Req q;
    q.path = "/no-content";
    q.query = status;
    HTTPResponse resp = app->serve(make(q));
    EXPECT_EQ(header(resp, "content-length"), "<absent>") << status;
    EXPECT_TRUE(resp.body.empty()) << status;
  }
}

TEST_F(App, BodilessAnswersCarryNoLengthAndA304NoInventedType) {
  auto app = load("hand_wsgi", "app");
  struct Case {
    const char* path;
    const char* status;
    const char* type;
  } cases[] = {
      {"/sized-no-content", "204+No+Content", "application/octet-stream"},
      {"/sized-no-content", "304+Not+Modified", "<absent>"},
      {"/no-content", "304+Not+Modified", "<absent>"},
      {"/sized-no-content", "101+Switching+Protocols", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.status);
    for (const char* method : {"GET", "HEAD"}) {
      Req q;
      q.method = method;
      q.path = c.path;
      q.query = c.status;
      HTTPResponse resp = app->serve(make(q));
      EXPECT_EQ(header(resp, "content-length"), "<absent>") << method;
      EXPECT_EQ(header(resp, "content-type"), c.type) << method;
      EXPECT_TRUE(resp.body.empty()) << method;
    }
  }
  // Any other status keeps its length.
  Req ok;
  ok.path = "/sized-no-content";
  ok.query = "200+OK";
  EXPECT_EQ(header(app->serve(make(ok)), "content-length"), "18");
}

TEST_F(App, HeaderNamesMustBeTokens) {
  auto app = load("hand_wsgi", "app");
  struct Case {
    const char* which;
    const char* error;
  } cases[] = {
      {"space", "response header name is not a token: \"X Bad\""},
      {"empty", "response header name is not a token: \"\""},
      {"colon", "response header name is not a token: \"X:Bad\""},
      {"tab", "response header name is not a token: \"X\\x09Bad\""},
      {"latin", "response header name is not a token: \"X-\\xe9\""},
      {"paren", "response header name is not a token: \"X(1)\""},
      {"quote", "response header name is not a token: \"X\\x22\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    Req q;
    q.path = "/header-name";
    q.query = c.which;
    EXPECT_EQ(error_of(*app, q), c.error);
    // No Python error indicator may be left set once the failure has become a C++ exception.
    EXPECT_EQ(qv_wsgi::capi::api().PyErr_Occurred(), nullptr);
  }
  Req q;
  q.path = "/header-name";
  q.query = "token";
  HTTPResponse resp = app->serve(make(q));
  // A name built from digits and every punctuation mark a token allows is accepted as is.
  EXPECT_EQ(header(resp, "x-!#$%&'*+.^_`|~09"), "v");
  EXPECT_EQ(body_of(resp), "named");

  for (std::string_view name : {"a", "X-Forwarded-For", "!", "~x~"})
    EXPECT_TRUE(qv_wsgi::response::is_header_token(name)) << name;
  // Separators, space, DEL and any byte above 0x7F make a name fail the token test; so does the
  // empty name.
  for (std::string_view name : {"", " ", "a b", "a:", "a/b", "a@b", "{x}", "a\x7f", "a\x80", "a=b", "a,b", "a;b",
                                "[x]", "a?", "a\\b"})
    EXPECT_FALSE(qv_wsgi::response::is_header_token(name)) << name;
}

TEST_F(App, DetectsRealApplications) {
  struct Case {
    const char* module;
    const char* attr;
    const char* forced;
    bool asgi;
  };
  // detect_protocol returns true for ASGI. A forced "asgi" or "wsgi" wins over what the object
  // looks like, even when that contradicts it.
  const Case cases[] = {
      {"hand_wsgi", "app", "auto", false},
      {"flask_app", "app", "auto", false},
      {"django_app", "application", "auto", false},
      {"starlette_app", "app", "auto", true},
      {"asgi_lifespan", "app", "auto", true},
      {"asgi_lifespan", "instance", "auto", true},
      {"hand_wsgi", "app", "asgi", true},
      {"asgi_lifespan", "app", "wsgi", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv_wsgi::app::detect_protocol(c.module, c.attr, c.forced), c.asgi) << c.module << ":" << c.attr;
  }
}

TEST_F(App, DetectionFailuresCarryPythonsText) {
  auto error = [](const char* module, const char* attr, const char* forced) {
    try {
      qv_wsgi::app::detect_protocol(module, attr, forced);
    } catch (const PyError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Simple import and attribute failures give Python's message alone.
  EXPECT_EQ(error("qv_no_such_module", "app", "asgi"), "No module named 'qv_no_such_module'");
  EXPECT_EQ(error("brokenpkg.nothere", "app", "auto"), "No module named 'brokenpkg.nothere'");
  EXPECT_EQ(error("hand_wsgi", "missing", "wsgi"), "module 'hand_wsgi' has no attribute 'missing'");
  EXPECT_EQ(error("hand_wsgi", "not_callable", "auto"),
            "the application object is not callable: expected a WSGI callable app(environ, start_response) "
            "or an ASGI callable async app(scope, receive, send), got int");
  // An import that fails deeper down gives text that starts with the exception line and then
  // includes the full traceback.
  std::string broken = error("brokenpkg.needs_missing", "app", "auto");
  EXPECT_EQ(broken.rfind("ModuleNotFoundError: No module named 'qv_module_that_is_not_installed'\n", 0), 0u)
      << broken;
  EXPECT_NE(broken.find("Traceback (most recent call last)"), std::string::npos) << broken;
}

TEST_F(App, ConstructionFailures) {
  auto error = [](const char* module, const char* attr) {
    try {
      load(module, attr);
    } catch (const PyError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error("hand_wsgi", "missing"), "module 'hand_wsgi' has no attribute 'missing'");
  EXPECT_EQ(error("qv_no_such_module", "app"), "No module named 'qv_no_such_module'");
  // The constructor itself runs lifespan startup, and a failing startup's message gains this
  // prefix.
  EXPECT_EQ(error("asgi_lifespan", "failing"), "ASGI lifespan startup failed: db down");
}

TEST_F(App, BridgesShareTheModuleNotTheirGlobals) {
  auto one = load("hand_wsgi", "app");
  auto two = load("hand_wsgi", "app");
  auto other = load("flask_app", "app");
  // Two bridges on the same module see the very same _app object, while a bridge on another module
  // sees a different one.
  Ref a1 = one->bridge.lookup("_app");
  Ref a2 = two->bridge.lookup("_app");
  Ref a3 = other->bridge.lookup("_app");
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_NE(a1.get(), a3.get());
}

TEST_F(App, FlaskThroughTheBridge) {
  auto app = load("flask_app", "app", "/api");
  EXPECT_FALSE(app->is_asgi);
  Req r;
  r.path = "/api/";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(body_of(resp), "flask index");
  EXPECT_EQ(header(resp, "content-type"), "text/html; charset=utf-8");

  // A chunked upload arrives whole (wsgi.input_terminated).
  r.method = "POST";
  r.path = "/api/echo";
  r.query = "k=v";
  // The body is 8 bytes: "payload" plus one raw \xE9 byte, which Flask returns as U+00E9. Flask
  // sees /api as its script root and /echo as its path.
  r.body = "payload\xE9";
  r.headers = {{"Transfer-Encoding", "chunked"}, {"User-Agent", "t\xE9st"}};
  resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 200);
  std::string json = body_of(resp);
  for (const char* part : {"\"len\":8", "\"body\":\"payload\\u00e9\"", "\"script_root\":\"/api\"",
                           "\"path\":\"/echo\"", "\"args\":{\"k\":\"v\"}", "\"agent\":\"t\\u00e9st\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }

  Req c;
  c.path = "/api/cookie";
  resp = app->serve(make(c));
  // Two Set-Cookie headers stay two separate raw cookie entries, in the order the app gave them.
  ASSERT_EQ(resp.cookies.raw().size(), 2u);
  EXPECT_EQ(resp.cookies.raw()[0], "one=1; Path=/");
  EXPECT_EQ(resp.cookies.raw()[1], "two=2; Path=/");

  // Flask answers its own view's exception with a 500 page.
  c.path = "/api/boom";
  EXPECT_EQ(app->serve(make(c)).status_code, 500);

  // Once streaming is on, Flask's generator response is pulled piece by piece until an empty piece
  // comes, then closed.
  app->bridge.set_stream_capable(true);
  c.path = "/api/stream";
  resp = app->serve(make(c));
  EXPECT_TRUE(resp.streamed);
  std::string streamed;
  for (auto piece = app->bridge.stream_next(); !piece.empty(); piece = app->bridge.stream_next()) {
    streamed.append(piece.begin(), piece.end());
  }
  app->bridge.stream_close();
  EXPECT_EQ(streamed, "part1,part2");
}

TEST_F(App, DjangoThroughTheBridge) {
  auto app = load("django_app", "application");
  Req r;
  r.path = "/hello";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(body_of(resp), "django says hi");
  r.path = "/info";
  r.query = "q=42";
  r.method = "PUT";
  r.body = "data";
  resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(body_of(resp),
            "{\"method\": \"PUT\", \"path\": \"/info\", \"q\": \"42\", \"body\": \"data\", \"host\": \"127.0.0.1\"}");
  r.path = "/missing";
  EXPECT_EQ(app->serve(make(r)).status_code, 404);
}

TEST_F(App, StarletteWithLifespan) {
  // events is cleared because the module may already be imported; startup must then be recorded by
  // construction alone, before any request.
  py("import starlette_app\nstarlette_app.events.clear()\nresult = 0");
  // Starlette 0.26 routes on the full path, so no mount prefix here.
  auto app = load("starlette_app", "app");
  EXPECT_TRUE(app->is_asgi);
  EXPECT_EQ(py("import starlette_app\nresult = starlette_app.events"), "['startup']");
  Req r;
  r.path = "/";
  HTTPResponse resp = app->serve(make(r));
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.status_text, "OK");
  EXPECT_EQ(body_of(resp), "starlette home: from lifespan");

  r.method = "POST";
  r.path = "/echo";
  r.query = "a=1";
  r.body = "hi";
  r.peer = "10.0.0.9";
  r.port = 4321;
  r.headers = {{"x-token", "t1"}};
  resp = app->serve(make(r));
  EXPECT_EQ(body_of(resp),
            "{\"body\":\"hi\",\"path\":\"/echo\",\"root_path\":\"\",\"query\":\"a=1\","
            "\"client\":[\"10.0.0.9\",4321],\"xtoken\":\"t1\"}");

  // A streaming response that ends is buffered whole.
  Req c;
  c.path = "/chunks";
  resp = app->serve(make(c));
  EXPECT_FALSE(resp.streamed);
  EXPECT_EQ(body_of(resp), "c1c2");
  // 4 is the length of "c1c2", the two chunks joined.
  EXPECT_EQ(header(resp, "content-length"), "4");

  app->shutdown();
  EXPECT_EQ(py("import starlette_app\nresult = starlette_app.events"), "['startup', 'shutdown']");
  // A second shutdown does nothing.
  app->shutdown();
}

TEST_F(App, RawAsgiLifespanAndBufferedRequests) {
  py("import asgi_lifespan\nasgi_lifespan.events.clear()\nresult = 0");
  auto app = load("asgi_lifespan", "app", "/m");
  EXPECT_EQ(py("import asgi_lifespan\nresult = asgi_lifespan.events"), "['startup']");
  Req r;
  r.method = "POST";
  r.path = "/m/x";
  r.body = "tail";
  // The reply also carries the 21-byte echo of method, root path, full path, a middle field and
  // the request body "tail".
  HTTPResponse resp = app->serve(make(r));
  // ASGI header bytes reach the wire unchanged.
  EXPECT_EQ(wire(std::move(resp)),
            "HTTP/1.1 200 OK\r\n"
            "server: vintra_http\r\n"
            "content-type: text/plain\r\n"
            "x-raw: \xE9t\r\n"
            "content-length: 21\r\n"
            "connection: keep-alive\r\n"
            "date: D\r\n"
            "\r\n"
            "POST /m /m/x abc tail");

  Req s;
  s.path = "/m/status299";
  resp = app->serve(make(s));
  EXPECT_EQ(resp.status_code, 299);
  EXPECT_EQ(resp.status_text, "");
  s.path = "/m/nostart";
  // A missing response start and a str body item both become PyError with ASGI-specific text.
  EXPECT_EQ(error_of(*app, s), "ASGI application completed without sending http.response.start");
  s.path = "/m/badbody";
  EXPECT_EQ(error_of(*app, s), "response body items must be bytes, not str");

  app->shutdown();
  EXPECT_EQ(py("import asgi_lifespan\nresult = asgi_lifespan.events"), "['startup', 'shutdown']");

  // An application that raises on the lifespan scope runs without one.
  auto bare = load("asgi_lifespan", "no_lifespan");
  EXPECT_TRUE(bare->is_asgi);
  Req b;
  resp = bare->serve(make(b));
  EXPECT_EQ(resp.status_code, 204);
  // A 204 answer carries no length header, the same as on the WSGI path.
  EXPECT_EQ(header(resp, "content-length"), "<absent>");
  bare->shutdown();

  // Without a lifespan of its own the bridge still serves.
  py("import asgi_lifespan\nasgi_lifespan.events.clear()\nresult = 0");
  auto quiet = load("asgi_lifespan", "app", "", "auto", false);
  EXPECT_EQ(py("import asgi_lifespan\nresult = asgi_lifespan.events"), "[]");
  r.path = "/x";
  // With no mount, root_path is empty, which leaves two spaces after POST in the echo.
  EXPECT_EQ(body_of(quiet->serve(make(r))), "POST  /x - tail");
  quiet->shutdown();

  // A non-ASCII mount: root_path is the same text as the head of path.
  auto cafe = load("asgi_lifespan", "app", "/caf\xC3\xA9", "auto", false);
  r.path = "/caf\xC3\xA9/x";
  EXPECT_EQ(body_of(cafe->serve(make(r))), "POST /caf\xC3\xA9 /caf\xC3\xA9/x - tail");
  cafe->shutdown();
}

TEST_F(App, BuildResponseScreensWhatPythonGives) {
  auto app = load("hand_wsgi", "app");
  Ref ns = qv_wsgi::bridge::exec_in_new_namespace(
      "def broken():\n"
      "    yield ('X-Ok', '1')\n"
      "    raise ValueError('iter broke')\n"
      "cases = {\n"
      "  'bytes': [(b'X-Raw', bytes([0xC3, 0xA9])), ('Content-Length', '9'), ('Transfer-Encoding', 'chunked'),\n"
      "            (bytearray(b'X-Arr'), 'v')],\n"
      "  'none': None,\n"
      "  'int_item': [5],\n"
      "  'short_item': [('a',)],\n"
      "  'broken': broken(),\n"
      "}\n");
  auto headers = [&](const char* name) {
    Ref key = qv_wsgi::bridge::_py_str("cases");
    Ref table = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(ns.get(), key.get()));
    Ref k = qv_wsgi::bridge::_py_str(name);
    return Ref::check(qv_wsgi::capi::api().PyObject_GetItem(table.get(), k.get()));
  };
  Ref body = app->bridge._py_bytes_span("ignored");
  // build_response is called directly with Python headers and true as the last argument, which
  // gives a streamed head. Bytes and bytearray names and values pass through undecoded.
  // Transfer-Encoding is dropped, the app's Content-Length of 9 does not appear, and the body's
  // bytes stay out of resp.body.
  HTTPResponse resp = qv_wsgi::response::build_response(app->bridge, "200 OK", headers("bytes").get(),
                                                        body.get(), true);
  EXPECT_TRUE(resp.streamed);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(header(resp, "transfer-encoding"), "<absent>");
  // Bytes go out as they came.
  EXPECT_EQ(wire(std::move(resp)),
            "HTTP/1.1 200 OK\r\nserver: vintra_http\r\nx-raw: \xC3\xA9\r\nx-arr: v\r\n"
            "content-type: application/octet-stream\r\nconnection: keep-alive\r\ncontent-length: 0\r\n"
            "date: D\r\n\r\n");

  auto error = [&](const char* name) {
    try {
      qv_wsgi::response::build_response(app->bridge, "200 OK", headers(name).get(), body.get(), false);
    } catch (const PyError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A non-iterable header object, a non-subscriptable item, a one-element tuple and an iterator
  // that raises partway each surface as PyError with Python's text.
  EXPECT_EQ(error("none"), "'NoneType' object is not iterable");
  EXPECT_EQ(error("int_item"), "'int' object is not subscriptable");
  EXPECT_EQ(error("short_item"), "tuple index out of range");
  EXPECT_EQ(error("broken"), "iter broke");
  EXPECT_EQ(qv_wsgi::capi::api().PyErr_Occurred(), nullptr);
}

}  // namespace
