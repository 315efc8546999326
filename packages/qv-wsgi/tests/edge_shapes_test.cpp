// The bridge's quick roads against the general ones: one-item bodies,
// header pairs of every shape, start_response misuse, and an environ built
// from remembered keys and values that must still be each request's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "response_text.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace {

using qv_wsgi::app::WSGIApp;
using qv_wsgi::capi::PyError;
using vintra_http::header::Header;
using vintra_http::header::Headers;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using namespace qv_test;  // body_of, header, wire

HTTPRequest make(const std::string& path, const std::string& query, std::vector<Header> headers = {},
                 int64_t port = 40000) {
  vintra_http::uri::URI uri;
  uri.path = path;
  uri.parsed_path = path;
  uri.raw_query = query;
  uri.host = "127.0.0.1";
  HTTPRequest req(std::move(uri), Headers(std::move(headers)), {}, "GET", "HTTP/1.1", {});
  req.peer_address = "10.0.0.9";
  req.peer_port = port;
  return req;
}

class EdgeShapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv_test::start_python(); }
  void SetUp() override {
    app = std::make_unique<WSGIApp>("edge_shapes_wsgi", "0.0.0.0", "8000", "app", qv_test::fixtures_dir(), false,
                                    false, "auto", true, "");
  }
  std::string error_of(const std::string& path, const std::string& query) {
    try {
      app->serve(make(path, query));
    } catch (const PyError& e) {
      return e.what();
    }
    return "no error";
  }
  std::unique_ptr<WSGIApp> app;
};

TEST_F(EdgeShapes, EveryBodyShapeGivesTheJoinedBytesOrJoinsError) {
  struct Case {
    const char* kind;
    const char* body;   // null: an error
    const char* error;  // when body is null
  };
  const Case cases[] = {
      {"one-list", "one", nullptr},
      {"one-tuple", "one", nullptr},
      {"several", "abc", nullptr},
      {"generator", "gen", nullptr},
      {"one-bytearray", "ba", nullptr},
      {"one-memoryview", "mv", nullptr},
      {"one-empty", "", nullptr},
      {"empty-list", "", nullptr},
      {"closing-list", "cl", nullptr},
      {"one-str", nullptr, "sequence item 0: expected a bytes-like object, str found"},
      {"one-int", nullptr, "sequence item 0: expected a bytes-like object, int found"},
  };
  for (const Case& c : cases) {
    if (c.body == nullptr) {
      EXPECT_EQ(error_of("/body", c.kind), c.error) << c.kind;
      continue;
    }
    HTTPResponse resp = app->serve(make("/body", c.kind));
    EXPECT_EQ(resp.status_code, 200) << c.kind;
    EXPECT_EQ(body_of(resp), c.body) << c.kind;
    EXPECT_EQ(header(resp, "content-length"), std::to_string(std::string(c.body).size())) << c.kind;
    EXPECT_FALSE(resp.streamed) << c.kind;
  }
  // A list subclass may carry close(): it is called.
  EXPECT_EQ(qv_test::py_eval("import edge_shapes_wsgi\nresult = edge_shapes_wsgi.closed"), "['list']");
}

TEST_F(EdgeShapes, WriteAndStartResponseMisuse) {
  EXPECT_EQ(body_of(app->serve(make("/write-then-one", ""))), "wx");
  EXPECT_EQ(error_of("/twice", ""), "start_response() called twice without exc_info");
  // exc_info before any body went out: the second head replaces the first.
  HTTPResponse resp = app->serve(make("/exc-before-body", ""));
  EXPECT_EQ(resp.status_code, 500);
  EXPECT_EQ(resp.status_text, "Oops");
  EXPECT_EQ(header(resp, "x-second"), "2");
  EXPECT_EQ(header(resp, "x-first"), "<absent>");
  EXPECT_EQ(body_of(resp), "error page");
}

TEST_F(EdgeShapes, HeaderPairsOfEveryShape) {
  struct Case {
    const char* kind;
    const char* line;  // as it goes on the wire
  };
  const Case cases[] = {
      {"three", "x-three: v\r\n"},
      {"list-pair", "x-list: lv\r\n"},
      {"str-subclass-name", "x-loud: v\r\n"},
      {"str-subclass-value", "x-sub: X-Loud\r\n"},
      {"int-value", "x-int: 7\r\n"},
      {"bytes-pair", "x-bytes: bv\r\n"},
      {"latin-value", "x-latin: caf\xE9\r\n"},
      {"tuple-of-pairs", "x-a: 1\r\nx-b: 2\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = wire(app->serve(make("/headers", c.kind)));
    EXPECT_NE(out.find(std::string("\r\n") + c.line), std::string::npos) << c.kind << "\n" << out;
    EXPECT_EQ(out.find("extra"), std::string::npos) << out;
    EXPECT_EQ(out.find("quiet"), std::string::npos) << out;
  }
}

// Dumps one request's environ: its keys in order, then KEY=ascii(value).
std::string environ_of(WSGIApp& app, std::vector<Header> headers, int64_t port = 40000) {
  return body_of(app.serve(make("/environ", "", std::move(headers), port)));
}

bool has_line(const std::string& env, const std::string& line) {
  return env.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(EdgeShapes, RememberedKeysAndValuesNeverLeakBetweenRequests) {
  // (The request record adds content-length and connection itself.)
  const std::string first = environ_of(*app, {{"Host", "a"}, {"X-Y", "1"}, {"Cookie", "c=1"}});
  EXPECT_EQ(first.substr(0, first.find('\n')),
            "keys=SERVER_NAME,SERVER_PORT,SCRIPT_NAME,REMOTE_ADDR,wsgi.url_scheme,wsgi.version,wsgi.errors,"
            "wsgi.multithread,wsgi.multiprocess,wsgi.run_once,wsgi.input_terminated,REQUEST_METHOD,PATH_INFO,"
            "QUERY_STRING,SERVER_PROTOCOL,REMOTE_PORT,HTTP_HOST,HTTP_X_Y,HTTP_COOKIE,CONTENT_LENGTH,"
            "HTTP_CONNECTION,wsgi.input");

  // Same names in another order, one missing, another port.
  std::string env = environ_of(*app, {{"X-Y", "2"}, {"Host", "b"}}, 40001);
  EXPECT_TRUE(has_line(env, "HTTP_X_Y='2'")) << env;
  EXPECT_TRUE(has_line(env, "HTTP_HOST='b'")) << env;
  EXPECT_TRUE(has_line(env, "REMOTE_PORT='40001'")) << env;
  EXPECT_EQ(env.find("HTTP_COOKIE"), std::string::npos) << env;

  // A name with "_" where a kept name stood is still refused; a long value
  // and a Latin-1 byte take the tunnel.
  const std::string long_value(300, 'v');
  env = environ_of(*app, {{"Host", "\xE9"}, {"X_Y", "evil"}, {"X-Y", long_value}});
  EXPECT_TRUE(has_line(env, "HTTP_HOST='\\xe9'")) << env;
  EXPECT_TRUE(has_line(env, "HTTP_X_Y='" + long_value + "'")) << env;
  EXPECT_EQ(env.find("evil"), std::string::npos) << env;

  // The first request again reads exactly as the first time.
  EXPECT_EQ(environ_of(*app, {{"Host", "a"}, {"X-Y", "1"}, {"Cookie", "c=1"}}), first);
}

TEST_F(EdgeShapes, ManyAndUnrememberedHeaderNamesAllArrive) {
  // More names than are remembered, some too long to be, and more headers
  // than the environ template has room for.
  const std::string long_name = "X-" + std::string(80, 'L');
  for (int round = 0; round < 4; ++round) {
    std::vector<Header> headers;
    for (int i = 0; i < 90; ++i) headers.push_back({"X-N" + std::to_string(round * 100 + i), std::to_string(i)});
    headers.push_back({long_name, std::to_string(round)});
    std::string env = environ_of(*app, headers);
    for (int i = 0; i < 90; i += 13) {
      EXPECT_TRUE(has_line(env, "HTTP_X_N" + std::to_string(round * 100 + i) + "='" + std::to_string(i) + "'"))
          << round << " " << i;
    }
    EXPECT_TRUE(has_line(env, "HTTP_X_" + std::string(80, 'L') + "='" + std::to_string(round) + "'")) << round;
    size_t count = 0;
    for (size_t at = env.find("\nHTTP_X_N"); at != std::string::npos; at = env.find("\nHTTP_X_N", at + 1)) ++count;
    EXPECT_EQ(count, 90u) << round;
  }
}

}  // namespace
