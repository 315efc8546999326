// WSGIHandler with real applications: a Flask app and a Django project from
// tests/fixtures, mounted the ways start-up and the worker threads mount them.
#include "qv_wsgi/handler/handler.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "py_support.hpp"

namespace {

using qv_wsgi::cli::ServeOptions;
using qv_wsgi::cli::ThreadContext;
using qv_wsgi::handler::HTTPRequest;
using qv_wsgi::handler::HTTPResponse;
using qv_wsgi::handler::WSGIHandler;
using vintra_http::header::Header;
using vintra_http::header::Headers;

// Builds a GET-style test request by appending the target to a fixed loopback origin before
// parsing, so a target such as "/api/x?q=1" keeps its query in the URI; the other constructor
// arguments are passed as empty braces.
HTTPRequest request(const std::string& method, const std::string& target, std::vector<Header> headers = {}) {
  return HTTPRequest(vintra_http::uri::URI::parse("http://127.0.0.1:8000" + target), Headers(std::move(headers)),
                     {}, method, "HTTP/1.1", {});
}

// Copies the body bytes into a string so they can be compared and searched as text.
std::string body_of(const HTTPResponse& r) { return std::string(r.body.begin(), r.body.end()); }

std::string header(const HTTPResponse& r, const std::string& name) {
  auto v = r.headers.get(name);
  return v ? v->to_string() : "<none>";
}

// Field `key` of a flat JSON object from the fixtures, as text.
std::string json_field(const std::string& body, const std::string& key) {
  // Matches the quoted key followed directly by a colon, so `"app":` is found but `"app" :` is
  // not; the first occurrence in the body is used.
  const std::string needle = "\"" + key + "\":";
  size_t at = body.find(needle);
  if (at == std::string::npos) return "<none>";
  at += needle.size();
  while (at < body.size() && body[at] == ' ') ++at;
  // A string value is the text between its opening quote and the next quote, e.g. `{"path":"/x"}`
  // gives "/x".
  if (body[at] == '"') {
    const size_t end = body.find('"', at + 1);
    return body.substr(at + 1, end - at - 1);
  }
  // Any other value runs up to the next comma or closing brace, e.g. `"subscribers":2}` gives "2".
  const size_t end = body.find_first_of(",}", at);
  return body.substr(at, end - at);
}

// One application mount: the URL prefix plus the module and the attribute looked up in it.
struct Mount {
  std::string prefix, module, attr;
};

ServeOptions options(std::vector<Mount> mounts) {
  ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 8000;
  for (auto& m : mounts) {
    o.mount_prefixes.push_back(m.prefix);
    o.mount_modules.push_back(m.module);
    o.mount_attrs.push_back(m.attr);
    o.mount_attr_explicit.push_back(true);
  }
  return o;
}

// Both fixtures carry an empty prefix; tests place them with `at`.
const Mount kFlask{"", "mount_flask", "app"};
const Mount kDjango{"", "mount_django.wsgi", "application"};

class HandlerTest : public ::testing::Test {
 protected:
  // Python is started once per suite, and the fixtures directory goes on the import path before
  // any handler is built, because building imports the fixture modules.
  static void SetUpTestSuite() {
    qv_test::start_python();
    // As start-up does with --app-dir: worker threads build with no project path.
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
  }

  // The last argument picks the mounts to build: -1 builds all of them, and an index builds only
  // that one (see BuildOneMountOrAll).
  std::unique_ptr<WSGIHandler> build(const ServeOptions& o, int64_t mount_index = -1) {
    return WSGIHandler::build(o, false, false, true, qv_test::fixtures_dir(), mount_index);
  }
};

// Takes the mount by value and replaces only its prefix, keeping the module and the attribute.
Mount at(std::string prefix, Mount m) {
  m.prefix = std::move(prefix);
  return m;
}

// Routing picks the longest prefix that matches on a segment boundary. "/apix" is not under "/api"
// and falls to the empty-prefix Django mount. The matched prefix reaches the application as
// "script", and the rest as "path", without the query.
TEST_F(HandlerTest, LongestMountPrefixChoosesTheApplication) {
  auto h = build(options({at("/api", kFlask), at("", kDjango)}));
  ASSERT_EQ(h->apps.size(), 2u);
  struct Case {
    std::string target, app, script, path;
    int64_t mount;
  } cases[] = {
      {"/api/x", "flask", "/api", "/x", 0},
      {"/api/", "flask", "/api", "/", 0},
      {"/apix", "django", "", "/apix", 1},
      {"/", "django", "", "/", 1},
      {"/other/api/x", "django", "", "/other/api/x", 1},
      {"/api/x?q=1", "flask", "/api", "/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HTTPResponse r = h->func(request("GET", c.target));
    const std::string body = body_of(r);
    EXPECT_EQ(r.status_code, 200) << body;
    EXPECT_EQ(json_field(body, "app"), c.app) << body;
    EXPECT_EQ(json_field(body, "script"), c.script) << body;
    EXPECT_EQ(json_field(body, "path"), c.path) << body;
    // After each request, current_mount holds the index of the mount that answered.
    EXPECT_EQ(h->current_mount, c.mount);
  }
  // The bare prefix reaches Flask with an empty PATH_INFO, and Flask itself
  // redirects to the prefix with its slash.
  h->current_mount = 1;
  // current_mount was set to 1 just before this, so the 0 expected afterwards shows the bare
  // "/api" was routed to Flask's mount rather than left over.
  HTTPResponse bare = h->func(request("GET", "/api"));
  EXPECT_EQ(bare.status_code, 308);
  // Flask builds the Location from the full origin and adds the trailing slash.
  EXPECT_EQ(header(bare, "location"), "http://127.0.0.1:8000/api/");
  EXPECT_EQ(h->current_mount, 0);
}

// The two equal "/same" prefixes go to the one listed first (Django). "/same/deeper" wins inside
// its own subtree, but "/same/deeperz" is not under it and falls back to the first "/same".
TEST_F(HandlerTest, EqualPrefixesGoToTheFirstMount) {
  auto h = build(options({at("/same", kDjango), at("/same", Mount{"", "mount_flask", "second"}),
                          at("/same/deeper", kFlask)}));
  EXPECT_EQ(json_field(body_of(h->func(request("GET", "/same/x"))), "app"), "django");
  EXPECT_EQ(json_field(body_of(h->func(request("GET", "/same/deeper/y"))), "app"), "flask");
  EXPECT_EQ(json_field(body_of(h->func(request("GET", "/same/deeperz"))), "app"), "django");
}

TEST_F(HandlerTest, NothingMountedAtThePath) {
  auto h = build(options({at("/api", kFlask)}));
  // Set beforehand so the check below proves an unrouted request leaves it untouched.
  h->current_mount = -1;
  // There is no empty-prefix mount here. "/ap" is shorter than the prefix, and "/apix" shares its
  // characters without a segment boundary, so none of these targets route.
  for (const char* target : {"/other", "/apix", "/", "/ap"}) {
    HTTPResponse r = h->func(request("GET", target));
    EXPECT_EQ(r.status_code, 404) << target;
    EXPECT_EQ(r.status_text, "Not Found");
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(body_of(r), "{\"error\":\"no application mounted at this path\"}");
    EXPECT_EQ(h->current_mount, -1) << "an unrouted request changes no mount";
  }
}

// With no mounts, the module/attr pair becomes a single mount at prefix "" that serves every path
// and method.
TEST_F(HandlerTest, SingleApplicationServesEveryPath) {
  ServeOptions o = options({});
  o.module = "mount_django.wsgi";
  o.attr = "application";
  auto h = build(o);
  ASSERT_EQ(h->prefixes, std::vector<std::string>{""});
  HTTPResponse r = h->func(request("POST", "/any/where"));
  EXPECT_EQ(json_field(body_of(r), "app"), "django");
  EXPECT_EQ(json_field(body_of(r), "method"), "POST");
  EXPECT_EQ(json_field(body_of(r), "path"), "/any/where");
}

TEST_F(HandlerTest, HealthPath) {
  ServeOptions o = options({at("", kFlask)});
  o.health_path = "/healthz";
  auto h = build(o);
  // The health path matches exactly for any method, including a non-standard one, and serve_local
  // answers it without calling the application.
  for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
    auto local = h->serve_local(request(method, "/healthz"));
    ASSERT_TRUE(local) << method;
    EXPECT_EQ(local->status_code, 200);
    EXPECT_EQ(local->status_text, "OK");
    EXPECT_EQ(header(*local, "content-type"), "application/json");
    EXPECT_EQ(body_of(*local), "{\"status\":\"ok\"}");
    // func answers it too, without the application.
    EXPECT_EQ(body_of(h->func(request(method, "/healthz"))), "{\"status\":\"ok\"}");
  }
  // A trailing slash or extra characters do not match the health path; func hands such paths to
  // the application instead.
  EXPECT_FALSE(h->serve_local(request("GET", "/healthz/")));
  EXPECT_FALSE(h->serve_local(request("GET", "/healthzz")));
  EXPECT_EQ(json_field(body_of(h->func(request("GET", "/healthz/"))), "app"), "flask");

  // An empty health path switches the feature off, so not even an empty target matches it.
  o.health_path = "";
  auto none = build(o);
  EXPECT_FALSE(none->serve_local(request("GET", "/healthz")));
  EXPECT_FALSE(none->serve_local(request("GET", "")));
  EXPECT_EQ(json_field(body_of(none->func(request("GET", "/healthz"))), "app"), "flask");
}

// Under realtime, the health body also counts subscribed slots: the two SSE slots make subscribers
// 2, and the one WebSocket slot makes sockets 1.
TEST_F(HandlerTest, HealthCountsHeldSlotsUnderRealtime) {
  ServeOptions o = options({at("", kFlask)});
  o.health_path = "/up";
  o.realtime = true;
  auto h = build(o);
  EXPECT_EQ(h->sse_registry.capacity(), WSGIHandler::kSlotTableSize);
  EXPECT_EQ(body_of(*h->serve_local(request("GET", "/up"))), "{\"status\":\"ok\",\"subscribers\":0,\"sockets\":0}");
  // Two distinct slots on the same topic count separately.
  h->sse_registry.subscribe(3, "news", 0);
  h->sse_registry.subscribe(9, "news", 0);
  h->ws_registry.subscribe(4, "chat", 0);
  EXPECT_EQ(body_of(*h->serve_local(request("GET", "/up"))), "{\"status\":\"ok\",\"subscribers\":2,\"sockets\":1}");
}

// Without realtime or offloaded, both registries have capacity 0 and the per-slot containers are
// empty. The slot operations below, including a negative slot, must then do nothing.
TEST_F(HandlerTest, PlainHandlerHasNoSlotTables) {
  ServeOptions o = options({at("", kFlask)});
  o.health_path = "/up";
  auto h = build(o);
  EXPECT_EQ(h->sse_registry.capacity(), 0);
  EXPECT_EQ(h->ws_registry.capacity(), 0);
  EXPECT_TRUE(h->close_after_drain.empty());
  EXPECT_TRUE(h->ws_parked.empty());
  EXPECT_EQ(body_of(*h->serve_local(request("GET", "/up"))), "{\"status\":\"ok\"}");
  // The slot operations stay harmless on a handler without tables.
  EXPECT_TRUE(h->sse_drain_slot(5).empty());
  EXPECT_FALSE(h->is_slot_streaming(5));
  h->sse_slot_disconnected(5);
  h->sse_slot_disconnected(-1);
  EXPECT_TRUE(h->take_ws_resumes().empty());
  EXPECT_TRUE(h->ws_message_take(5, 1, {'h', 'i'})) << "a message nobody can take is dropped, not parked";
  EXPECT_TRUE(h->take_ws_resumes().empty());

  // offloaded alone sizes the slot tables to kSlotTableSize and fills ws_lane with -2, the value a
  // disconnected slot is reset to in DrainAndDisconnectOfRegisteredSlots. The health body still
  // lacks counts.
  o.offloaded = true;
  auto offloaded = build(o);
  EXPECT_EQ(offloaded->sse_registry.capacity(), WSGIHandler::kSlotTableSize);
  EXPECT_EQ(offloaded->stream_id.size(), static_cast<size_t>(WSGIHandler::kSlotTableSize));
  EXPECT_EQ(offloaded->ws_lane.at(7), -2);
  EXPECT_EQ(body_of(*offloaded->serve_local(request("GET", "/up"))), "{\"status\":\"ok\"}")
      << "only --realtime adds the counts";
}

// Temporary directory for static-file tests, created with mkdtemp and removed with rm -rf in the
// destructor; a failed removal is recorded as a test failure, not thrown.
class StaticTree {
 public:
  StaticTree() {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/qv_handler_XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~StaticTree() {
    const std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root;
  }
  // Creates or truncates a file under root. A failing ASSERT here returns only from this helper,
  // not from the calling test.
  void file(const std::string& rel, const std::string& text) const {
    const int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::string root;
};

// Static responses carry an open file descriptor instead of body bytes. The helper closes it and
// sets -1, so a second call closes nothing.
void close_file(HTTPResponse& r) {
  if (r.file_fd >= 0) ::close(static_cast<int>(r.file_fd));
  r.file_fd = -1;
}

TEST_F(HandlerTest, StaticMountsAnswerBeforeHealthAndApplications) {
  StaticTree t;
  t.file("healthz", "a file named like the health path");
  t.file("app.css", "body{}");
  ServeOptions o = options({at("", kFlask)});
  o.health_path = "/healthz";
  // Two static mounts: "/static" is stored as "/static/" with the trailing slash dropped from its
  // directory, and "/" covers every path.
  o.static_prefixes = {"/static", "/"};
  o.static_dirs = {t.root + "/", t.root};
  o.static_cache_control = "max-age=5";
  auto h = build(o);
  ASSERT_EQ(h->statics.size(), 2u);
  EXPECT_EQ(h->statics[0].prefix(), "/static/");
  EXPECT_EQ(h->statics[0].root(), t.root);
  EXPECT_EQ(h->statics[1].cache_control(), "max-age=5");

  // A file named like the health path is served from the root static mount, because statics are
  // checked before the health path. 33 is the length of the text written above.
  HTTPResponse file = h->func(request("GET", "/healthz"));
  EXPECT_EQ(file.status_code, 200);
  EXPECT_EQ(file.file_length, 33);
  EXPECT_EQ(header(file, "cache-control"), "max-age=5");
  close_file(file);
  // serve_local answers static files too; ".css" gets a text/css type with a charset.
  HTTPResponse first = *h->serve_local(request("GET", "/static/app.css"));
  EXPECT_EQ(header(first, "content-type"), "text/css; charset=utf-8");
  close_file(first);

  // The root mount answers every path: the health path once its file is
  // gone, and paths the application would have served.
  ASSERT_EQ(::unlink((t.root + "/healthz").c_str()), 0);
  // With the file gone, the root static mount still claims the path and answers its own 404, so
  // neither health nor the application is reached.
  EXPECT_EQ(body_of(h->func(request("GET", "/healthz"))), "{\"error\":\"not found\"}");
  // A POST to a static mount gets 405, and since no application ran, current_mount stays -1.
  EXPECT_EQ(h->func(request("POST", "/anything")).status_code, 405);
  EXPECT_EQ(h->current_mount, -1) << "no application was reached";
}

TEST_F(HandlerTest, InternalMessagePathIsRefusedOnlyUnderRealtime) {
  ServeOptions o = options({at("/chat", kFlask), at("", kDjango)});
  o.realtime = true;
  auto rt = build(o);
  // Under realtime, a POST to "/ws/message", either at the root or directly under a mount prefix,
  // is refused locally with a 404 whatever its query.
  for (const char* target : {"/ws/message", "/chat/ws/message", "/ws/message?x=1"}) {
    auto local = rt->serve_local(request("POST", target));
    ASSERT_TRUE(local) << target;
    EXPECT_EQ(local->status_code, 404);
    EXPECT_EQ(header(*local, "content-type"), "application/json");
    EXPECT_EQ(body_of(*local), "{\"error\":\"not found\"}");
  }
  // Deeper paths, longer names, non-mount prefixes and the bare "/ws" are not intercepted, so
  // serve_local returns nothing for them.
  for (const char* target : {"/chat/ws/message/x", "/ws/messages", "/other/ws/message", "/chat/ws"}) {
    EXPECT_FALSE(rt->serve_local(request("POST", target))) << target;
  }
  EXPECT_EQ(json_field(body_of(rt->func(request("POST", "/chat/ws/message/x"))), "app"), "flask");

  // Without realtime the same paths reach the applications, routed by prefix as usual.
  o.realtime = false;
  auto plain = build(o);
  EXPECT_FALSE(plain->serve_local(request("POST", "/ws/message")));
  EXPECT_EQ(json_field(body_of(plain->func(request("POST", "/ws/message"))), "app"), "django");
  EXPECT_EQ(json_field(body_of(plain->func(request("POST", "/chat/ws/message"))), "app"), "flask");
}

// A handler made from a ThreadContext takes its index, and after_response replaces an
// application's x-thread header with that index.
TEST_F(HandlerTest, XThreadOnlyFromNumberedThreads) {
  ThreadContext ctx;
  ctx.index = 3;
  ctx.opts = options({at("", kFlask)});
  auto threaded = WSGIHandler::make(ctx);
  EXPECT_EQ(threaded->thread_index, 3);
  HTTPResponse stamped = threaded->func(request("GET", "/stamped"));
  EXPECT_EQ(header(stamped, "x-thread"), "from-app");
  stamped = threaded->after_response("GET", "/stamped", std::move(stamped));
  EXPECT_EQ(header(stamped, "x-thread"), "3") << "the thread's index replaces the application's";
  int64_t count = 0;
  // header() shows only one value, so the names are counted to prove the header was replaced
  // rather than appended.
  for (int64_t i = 0; i < stamped.headers.count(); ++i) count += stamped.headers.name_at(i).sv() == "x-thread";
  EXPECT_EQ(count, 1);

  // Index 0 is stamped like any other index.
  ctx.index = 0;
  auto zero = WSGIHandler::make(ctx);
  EXPECT_EQ(header(zero->after_response("GET", "/", zero->func(request("GET", "/"))), "x-thread"), "0");

  // build leaves thread_index at -1. after_response then adds no header and keeps the
  // application's own.
  auto loop = build(ctx.opts);
  EXPECT_EQ(loop->thread_index, -1);
  EXPECT_EQ(header(loop->after_response("GET", "/", loop->func(request("GET", "/"))), "x-thread"), "<none>");
  EXPECT_EQ(header(loop->after_response("GET", "/stamped", loop->func(request("GET", "/stamped"))), "x-thread"),
            "from-app")
      << "a handler without a thread index leaves the application's header alone";
}

// make copies lane, hold_fd, stream_fd and offloaded from the context. With lane 1, only mount 1,
// the "" Django mount, is built.
TEST_F(HandlerTest, MakeCopiesTheThreadContext) {
  ThreadContext ctx;
  ctx.index = 2;
  ctx.opts = options({at("/api", kFlask), at("", kDjango)});
  ctx.lane = 1;
  ctx.hold_fd = 41;
  ctx.offloaded = true;
  ctx.stream_fd = -1;
  auto h = WSGIHandler::make(ctx);
  ASSERT_EQ(h->apps.size(), 1u) << "a lane builds its own mount only";
  EXPECT_EQ(h->prefixes, std::vector<std::string>{""});
  EXPECT_EQ(h->lane, 1);
  EXPECT_EQ(h->hold_fd, 41);
  EXPECT_EQ(h->stream_fd, -1);
  EXPECT_FALSE(h->local_routes_first());
  // With stream_fd -1 the application's bridge reports _stream_capable as False.
  EXPECT_EQ(qv_wsgi::capi::str_of(h->apps[0]->bridge.lookup("_stream_capable").get()), "False")
      << "no stream channel, no streaming";

  // With a stream descriptor and lane -1, every mount is built and each one is stream-capable.
  ctx.stream_fd = 17;
  ctx.lane = -1;
  auto streaming = WSGIHandler::make(ctx);
  ASSERT_EQ(streaming->apps.size(), 2u);
  EXPECT_EQ(streaming->stream_fd, 17);
  for (auto& app : streaming->apps) {
    EXPECT_EQ(qv_wsgi::capi::str_of(app->bridge.lookup("_stream_capable").get()), "True");
  }

  // Without offloaded, local routes go first, and _stream_capable is False even though stream_fd
  // is 17.
  ctx.offloaded = false;
  auto serving = WSGIHandler::make(ctx);
  EXPECT_TRUE(serving->local_routes_first());
  EXPECT_EQ(qv_wsgi::capi::str_of(serving->apps[0]->bridge.lookup("_stream_capable").get()), "False");
}

// Index 1 builds only "/b", so a request under "/a" finds no mount and gets a 404. Index 3 is past
// the three mounts and throws out_of_range.
TEST_F(HandlerTest, BuildOneMountOrAll) {
  const ServeOptions o = options({at("/a", kFlask), at("/b", kDjango), at("/c", Mount{"", "mount_flask", "second"})});
  auto one = build(o, 1);
  ASSERT_EQ(one->apps.size(), 1u);
  EXPECT_EQ(one->prefixes, std::vector<std::string>{"/b"});
  EXPECT_EQ(json_field(body_of(one->func(request("GET", "/b/q"))), "app"), "django");
  EXPECT_EQ(one->func(request("GET", "/a/q")).status_code, 404);

  auto all = build(o, -1);
  EXPECT_EQ(all->prefixes, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(json_field(body_of(all->func(request("GET", "/c/q"))), "app"), "flask-second");
  EXPECT_THROW(build(o, 3), std::out_of_range);
}

// Building fails as a whole when any mount's attribute is missing, even though mount 0 is valid,
// and the message names the attribute.
TEST_F(HandlerTest, BuildFailsWithTheApplicationsError) {
  const ServeOptions o = options({at("/a", kFlask), at("/b", Mount{"", "mount_flask", "no_such_attr"})});
  try {
    build(o);
    FAIL() << "a missing attribute built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_attr"), std::string::npos) << e.what();
  }
}

TEST_F(HandlerTest, ApplicationErrorsPassOn) {
  auto h = build(options({at("", kFlask)}));
  HTTPResponse r = h->func(request("GET", "/raise"));
  // Flask turns a view's exception into its own 500; the handler passes
  // that on as any other response.
  EXPECT_EQ(r.status_code, 500);
}

// direct_job returns false when there is no hook. Once a hook is set, it returns true whatever the
// hook returns, and also when the hook throws a std::exception or a non-exception value. The hook
// receives the handler itself and the slot.
TEST_F(HandlerTest, DirectJobHook) {
  auto h = build(options({at("", kFlask)}));
  EXPECT_FALSE(h->direct_job(4)) << "no hook: the loop sends the job datagram";
  std::vector<int64_t> seen;
  h->direct_job_hook = [&](WSGIHandler& self, int64_t slot) {
    EXPECT_EQ(&self, h.get());
    seen.push_back(slot);
    if (slot == 6) throw std::runtime_error("lane gone");
    if (slot == 7) throw 7;
    return false;
  };
  EXPECT_TRUE(h->direct_job(5)) << "the hook took the slot, whatever it answered";
  EXPECT_TRUE(h->direct_job(6)) << "a raising hook still took the slot";
  EXPECT_TRUE(h->direct_job(7)) << "whatever it raised";
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 6, 7}));
}

TEST_F(HandlerTest, LaneWiring) {
  auto h = build(options({at("", kFlask)}));
  // With no lane wired, no descriptor is found and -1 comes back.
  EXPECT_EQ(h->_notify_fd_for("\x01P/3/0/9"), -1) << "no executor lanes";
  // Wiring lane 2 grows lane_notify_fds to three entries and fills the gaps with -1.
  h->set_lane_notify(2, 30);
  EXPECT_EQ(h->lane_notify_fds, (std::vector<int64_t>{-1, -1, 30}));
  EXPECT_EQ(h->default_notify_fd, 30) << "the first lane wired is the default";
  h->set_lane_notify(0, 10);
  EXPECT_EQ(h->default_notify_fd, 30);
  // A negative lane throws instead of being stored.
  EXPECT_THROW(h->set_lane_notify(-1, 5), std::invalid_argument);
  struct Case {
    std::string url;
    int64_t fd;
  } cases[] = {
      {"\x01w/7/0", 10}, {"\x01w/7/2/5", 30}, {"\x01w/7/1", 30},  // lane 1 unwired: the default
      {"\x01w/7/9", 30}, {"\x01w/7", 30},     {"\x01w/7/", 30},
      {"\x01w/7/x", 30}, {"\x01w/7/99999999999999999999", 30},
  };
  // The second number in the string picks the lane. An unwired lane, a lane past the table, or a
  // number that is missing, empty, non-numeric or overflowing falls back to default_notify_fd.
  for (const auto& c : cases) EXPECT_EQ(h->_notify_fd_for(c.url), c.fd) << c.url.substr(1);

  // A negative pool index lands in entry 0, unlike set_lane_notify, which throws; entry 1 stays
  // -1.
  h->set_ws_pool_notify(2, 22);
  h->set_ws_pool_notify(-4, 20);
  EXPECT_EQ(h->ws_pool_notify_fds, (std::vector<int64_t>{20, -1, 22}));
}

TEST_F(HandlerTest, ParseUrlNumberTable) {
  struct Case {
    std::string url;
    int64_t n, want;
  } cases[] = {
      {"\x01P/12/3/40", 0, 12}, {"\x01P/12/3/40", 1, 3}, {"\x01P/12/3/40", 2, 40}, {"\x01P/12/3/40", 3, -1},
      {"\x01P/12/", 1, -1},     {"\x01P/-1", 0, -1},     {"\x01P/1a/2", 0, -1},    {"\x01P//2", 0, 0},
      {"", 0, -1},
  };
  // _parse_url_number returns the n-th slash-separated number after the first segment. A missing
  // field, a trailing empty field, a negative number or a non-digit gives -1, while an empty field
  // between two slashes gives 0.
  for (const auto& c : cases) EXPECT_EQ(WSGIHandler::_parse_url_number(c.url, c.n), c.want) << c.url.substr(1) << " " << c.n;
}

TEST_F(HandlerTest, DrainAndDisconnectOfRegisteredSlots) {
  ServeOptions o = options({at("", kFlask)});
  o.realtime = true;
  auto h = build(o);
  h->sse_registry.subscribe(2, "feed", 0);
  ASSERT_TRUE(h->sse_registry.queue_frame(2, 1, "data: a\n\n"));
  h->ws_registry.subscribe(3, "room", 0);
  ASSERT_TRUE(h->ws_registry.queue_frame(3, -1, "ws-bytes"));
  EXPECT_TRUE(h->is_slot_streaming(2));
  EXPECT_TRUE(h->is_slot_streaming(3));
  EXPECT_FALSE(h->is_slot_streaming(4));

  auto text = [](std::vector<uint8_t> v) { return std::string(v.begin(), v.end()); };
  // A drain returns the queued bytes once; the next drain of the same slot is empty.
  EXPECT_EQ(text(h->sse_drain_slot(2)), "data: a\n\n");
  EXPECT_EQ(text(h->sse_drain_slot(2)), "");
  EXPECT_EQ(text(h->sse_drain_slot(3)), "ws-bytes");
  EXPECT_TRUE(h->is_slot_streaming(2)) << "draining alone ends nothing";

  // Marked to close once drained: the drain that empties it ends the stream.
  ASSERT_TRUE(h->sse_registry.queue_frame(2, 2, "last"));
  // With the close flag set, the drain that empties the slot also stops its stream and clears the
  // flag.
  h->close_after_drain[2] = 1;
  EXPECT_EQ(text(h->sse_drain_slot(2)), "last");
  EXPECT_FALSE(h->is_slot_streaming(2));
  EXPECT_EQ(h->close_after_drain[2], 0);

  // Fills in stream id, lane, a parked message and the parked count as a live slot would have
  // them; the disconnect must reset every one of them and decrement parked_slots.
  h->stream_id[3] = -2;
  h->ws_lane[3] = 1;
  h->ws_parked[3] = {1, 1, 0, 0, 0, 'x'};
  h->parked_slots = 1;
  h->sse_slot_disconnected(3);
  EXPECT_FALSE(h->is_slot_streaming(3));
  EXPECT_EQ(h->ws_registry.filter_url(3), "");
  EXPECT_EQ(h->stream_id[3], 0);
  EXPECT_EQ(h->ws_lane[3], -2);
  EXPECT_TRUE(h->ws_parked[3].empty());
  EXPECT_EQ(h->parked_slots, 0);
  h->sse_slot_disconnected(WSGIHandler::kSlotTableSize);  // out of range: nothing
}

}  // namespace
