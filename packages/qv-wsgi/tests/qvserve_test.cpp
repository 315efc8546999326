/*
 * Tests qvserve's start-up helpers one at a time: address splitting, binding with its retry
 * output, the broadcast bus, the shared counter page, core library lookup, directory checks,
 * topology choice, the banner, loop settings, application resolution, and the failure and refusal
 * exits. Text written to descriptor 1 is captured with StdoutCapture, or through a pipe from
 * forked children for calls that end the process. The Resolve suite starts the embedded
 * interpreter once and puts a temporary directory of small modules at the front of the import path
 * before any resolution runs.
 */
#include "qv_wsgi/startup/qvserve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "qv_core/shared_id.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "vintra_http/broadcast.hpp"

namespace {

using qv_wsgi::cli::ServeOptions;
using qvserve::Topology;

// Collects what the code under test writes to descriptor 1.
class StdoutCapture {
 public:
  // Points descriptor 1 at a pipe and keeps a duplicate of the original. Closing fds[1] leaves
  // descriptor 1 as the pipe's only write end. Nothing reads the pipe before finish, so the
  // captured output must fit in the pipe's buffer.
  StdoutCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd_ = fds[0];
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
  }
  // Restoring descriptor 1 drops the last write end first, so the read loop stops at end of file
  // after the captured bytes instead of blocking. Call it once.
  std::string finish() {
    ::dup2(saved_, 1);
    ::close(saved_);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(rd_);
    return out;
  }

 private:
  int rd_ = -1;
  int saved_ = -1;
};

// A listening socket on a kernel-chosen loopback port.
int listen_any(int& port) {
  // Port 0 in the zeroed address asks the kernel for a free loopback port, which getsockname reads
  // back in network byte order.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Only module, host and port are set; every other field keeps its ServeOptions default.
ServeOptions opts_for(const std::string& host, int64_t port) {
  ServeOptions o;
  o.module = "app";
  o.host = host;
  o.port = port;
  return o;
}

TEST(Address, SplitTable) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"0.0.0.0:8000", true, "0.0.0.0", 8000},
      {"localhost:80", true, "127.0.0.1", 80},
      {"LOCALHOST:80", true, "LOCALHOST", 80},
      {"[::1]:80", true, "::1", 80},  // fails later, at the conversion, with retries
      {"[example]:80", true, "example", 80},
      {"::1:80", false, "", 0},
      {"[::1:80", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:99999999999999999999", false, "", 0},
      {"1.2.3.4:-1", false, "", 0},
      {"1.2.3.4:8a", false, "", 0},
      {"1.2.3.4:0", true, "1.2.3.4", 0},
      {"1.2.3.4:65535", true, "1.2.3.4", 65535},
      {"noport", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = qvserve::_split_address(c.address);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

// A pause hook that returns at once, so the retries run without waiting.
void no_pause() {}

TEST(Bind, BindsAndReadsTheAddressBack) {
  StdoutCapture cap;
  auto bound = qvserve::_bind_listener(opts_for("localhost", 0), no_pause);
  std::string out = cap.finish();
  ASSERT_TRUE(bound.listener.has_value()) << bound.error;
  auto& l = bound.listener;
  EXPECT_EQ(out, "");
  EXPECT_EQ(l->local_address, "127.0.0.1");
  EXPECT_GT(l->local_port, 0);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ::getsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(reuse, 1);
  // It listens: a connect succeeds.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(l->local_port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);
  ::close(l->fd);
}

// A port held by another listener produces the failure line and the retry line, then four dots
// with no final newline across the five attempts. The returned error is exactly the
// _address_in_use text.
TEST(Bind, TakenPortPrintsTheRetryLinesAndFourDots) {
  int port = 0;
  int blocker = listen_any(port);
  StdoutCapture cap;
  auto bound = qvserve::_bind_listener(opts_for("127.0.0.1", port), no_pause);
  std::string out = cap.finish();
  EXPECT_FALSE(bound.listener.has_value());
  EXPECT_EQ(out, "Bind failed on 127.0.0.1:" + std::to_string(port) +
                     " (address in use? another server on the port, or a previous one still "
                     "draining)\nRetrying (max 5 attempts, 1s apart)...\n....");
  EXPECT_EQ(bound.error, qvserve::_address_in_use(opts_for("127.0.0.1", port)));
  ::close(blocker);
}

// Only a port in use may come free: every other failure ends at once,
// without retry lines, and says what is wrong.
TEST(Bind, OtherFailuresStopAtOnceWithTheirReason) {
  const std::string ipv6 =
      "IPv6 is not supported; use an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for every interface)";
  const std::string name =
      "not an IPv4 address; use an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for every interface)";
  struct Case {
    const char* host;
    int port;
    std::string reason;
  };
  // Covers IPv6 with and without brackets, names and short dotted forms that are no IPv4 address,
  // ports outside 0 to 65535, and an IPv4 address not assigned to this machine.
  const Case cases[] = {
      {"::1", 8000, ipv6},
      {"::", 8000, ipv6},
      {"[::1]", 8000, ipv6},
      {"[::]", 8000, ipv6},
      {"a:b", 8000, name},
      {"example.invalid", 8000, name},
      {"1.2.3", 8000, name},
      {"127.0.0.1", 70000, "the port must be 0 to 65535"},
      {"127.0.0.1", -1, "the port must be 0 to 65535"},
      // TEST-NET-1: never an address of this machine.
      {"192.0.2.1", 8000, "address not available (Cannot assign requested address): 192.0.2.1 is not an "
                          "address of this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto opts = opts_for(c.host, c.port);
    StdoutCapture cap;
    auto bound = qvserve::_bind_listener(opts, no_pause);
    EXPECT_EQ(cap.finish(), "");
    EXPECT_FALSE(bound.listener.has_value());
    // Every reason follows "cannot listen on ", the address as opts.address() writes it, and a
    // colon.
    EXPECT_EQ(bound.error, "cannot listen on " + opts.address() + ": " + c.reason);
  }
}

// Shared with release_on_second_pause, which closes this blocking listener on the second pause so
// that the next bind attempt finds the port free.
int g_blocker = -1;
int g_pauses = 0;
void release_on_second_pause() {
  if (++g_pauses == 2) {
    ::close(g_blocker);
    g_blocker = -1;
  }
}

// The blocker is closed at the second pause, so the output ends with two dots after the retry line
// and the listener gets the same port.
TEST(Bind, PortFreedDuringTheRetriesIsTaken) {
  int port = 0;
  g_blocker = listen_any(port);
  g_pauses = 0;
  StdoutCapture cap;
  auto bound = qvserve::_bind_listener(opts_for("127.0.0.1", port), release_on_second_pause);
  std::string out = cap.finish();
  ASSERT_TRUE(bound.listener.has_value()) << bound.error;
  auto& l = bound.listener;
  EXPECT_EQ(l->local_port, port);
  EXPECT_EQ(out.substr(out.size() - 3), "\n..");
  // A connection accepted after the retries still carries data both ways.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int a = ::accept(l->fd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(::send(a, "ok", 2, MSG_NOSIGNAL), 2);
  char buf[2] = {};
  EXPECT_EQ(::recv(c, buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  ::close(a);
  ::close(c);
  ::close(l->fd);
}

// The full in-use text, built from host and port; the taken-port test compares its bind error
// against this.
TEST(Bind, AddressInUseMessage) {
  EXPECT_EQ(qvserve::_address_in_use(opts_for("0.0.0.0", 8000)),
            "address already in use: 0.0.0.0:8000 -- is another server running? (pick another "
            "--port, or stop it)");
}

// create(3) gives three lanes whose ends are all non-blocking, with send and receive buffers of at
// least 262144 bytes. write_fds_text joins the write descriptors with commas in lane order, and
// create(0) still yields one lane.
TEST(Bus, LanesAreNonBlockingWithBigBuffers) {
  auto bus = vintra_http::broadcast::BroadcastBus::create(3);
  ASSERT_EQ(bus.read_ends.size(), 3u);
  ASSERT_EQ(bus.write_ends.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    for (int fd : {bus.read_ends[i], bus.write_ends[i]})
      EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    ::getsockopt(bus.write_ends[i], SOL_SOCKET, SO_SNDBUF, &snd, &len);
    len = sizeof rcv;
    ::getsockopt(bus.read_ends[i], SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GE(snd, 262144);
    EXPECT_GE(rcv, 262144);
    // Lane i's write end reaches lane i's read end, and only that.
    char b = static_cast<char>('a' + i);
    ASSERT_EQ(::send(bus.write_ends[i], &b, 1, MSG_NOSIGNAL), 1);
    char got = 0;
    ASSERT_EQ(::recv(bus.read_ends[i], &got, 1, 0), 1);
    EXPECT_EQ(got, b);
  }
  EXPECT_EQ(bus.write_fds_text(), std::to_string(bus.write_ends[0]) + "," +
                                      std::to_string(bus.write_ends[1]) + "," +
                                      std::to_string(bus.write_ends[2]));
  auto one = vintra_http::broadcast::BroadcastBus::create(0);
  EXPECT_EQ(one.read_ends.size(), 1u);
  EXPECT_EQ(one.write_fds_text(), std::to_string(one.write_ends[0]));
}

// The page starts at zero, and qv_shared_fetch_add returns the value after the addition: the
// child's 1 plus this 1 gives 2.
TEST(SharedPage, StartsAtZeroAndCountsAcrossAFork) {
  uint64_t addr = qvserve::_map_shared_page();
  ASSERT_NE(addr, 0u);
  EXPECT_EQ(*reinterpret_cast<int64_t*>(addr), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    qv_shared_fetch_add(addr, 1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(qv_shared_fetch_add(addr, 1), 2);  // the child's add is visible here
}

// The lookup tries libqvcore.so beside the program if it is a regular file or a symlink to one.
// Otherwise it uses packages/qv-core/libqvcore.so relative to the working directory, and otherwise
// returns nothing. A program name with no directory goes straight to the relative path. The test
// works inside a temporary directory and restores the working directory before removing it.
TEST(CoreLib, CandidatesInOrder) {
  char tmpl[] = "/tmp/qvcoreXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string prog = dir + "/qvserve";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  EXPECT_FALSE(qvserve::_core_lib_candidate(prog).has_value());
  ::mkdir("packages", 0755);
  ::mkdir("packages/qv-core", 0755);
  std::ofstream("packages/qv-core/libqvcore.so") << "x";
  EXPECT_EQ(qvserve::_core_lib_candidate(prog), "packages/qv-core/libqvcore.so");
  EXPECT_EQ(qvserve::_core_lib_candidate("qvserve"), "packages/qv-core/libqvcore.so");
  // A directory of that name is not a library.
  ::mkdir((dir + "/libqvcore.so").c_str(), 0755);
  EXPECT_EQ(qvserve::_core_lib_candidate(prog), "packages/qv-core/libqvcore.so");
  ::rmdir((dir + "/libqvcore.so").c_str());
  std::ofstream(dir + "/real.so") << "x";
  ASSERT_EQ(::symlink((dir + "/real.so").c_str(), (dir + "/libqvcore.so").c_str()), 0);
  EXPECT_EQ(qvserve::_core_lib_candidate(prog), dir + "/libqvcore.so");
  ASSERT_EQ(::chdir(cwd), 0);
  std::system(("rm -rf " + dir).c_str());
}

// The first missing directory is reported, static dirs before reload dirs.
TEST(Checks, DirectoriesInOrder) {
  ServeOptions o;
  o.app_dir = "/tmp";
  EXPECT_FALSE(qvserve::_check_dirs(o).has_value());
  o.static_dirs = {"/tmp", "/nope-static"};
  o.reload_dirs = {"/nope-reload"};
  EXPECT_EQ(qvserve::_check_dirs(o), "static dir does not exist: /nope-static");
  o.static_dirs = {"/tmp"};
  EXPECT_EQ(qvserve::_check_dirs(o), "reload dir does not exist: /nope-reload");
  o.app_dir = "/etc/hostname";  // exists, but is no directory
  EXPECT_EQ(qvserve::_check_dirs(o), "app dir does not exist: /etc/hostname");
}

// Specs are joined with ", ". With no reload dirs given, the current directory is used, and given
// ones come back as they are, without the app dir.
TEST(Helpers, SpecsTriedAndReloadDirs) {
  EXPECT_EQ(qvserve::_specs_tried({}), "");
  EXPECT_EQ(qvserve::_specs_tried({"a:application", "a:app"}), "a:application, a:app");
  ServeOptions o;
  EXPECT_EQ(qvserve::_reload_dirs(o), std::vector<std::string>{"."});
  o.reload_dirs = {"src", "lib"};
  o.app_dir = "site";
  EXPECT_EQ(qvserve::_reload_dirs(o), (std::vector<std::string>{"src", "lib"}));
}

// With 6 CPUs, an automatic WSGI choice gets 6 threads, while ASGI gets the executor and no
// threads, and realtime removes both. A set count above zero replaces the executor for a single
// ASGI application. That count is raised to the number of WSGI mounts, so 1 with two WSGI mounts
// becomes 2, while a set 0 stays 0.
TEST(Topology, ChoiceTable) {
  struct Case {
    const char* name;
    bool set_blocking;
    int64_t blocking;
    bool realtime;
    int mounts;
    int asgi_mounts;
    bool is_asgi;
    int64_t want_blocking;
    bool want_executor;
  } cases[] = {
      {"auto wsgi", false, 0, false, 0, 0, false, 6, false},
      {"auto asgi", false, 0, false, 0, 0, true, 0, true},
      {"auto wsgi realtime", false, 0, true, 0, 0, false, 0, false},
      {"auto asgi realtime", false, 0, true, 0, 0, true, 0, false},
      {"auto mounts mixed", false, 0, false, 2, 1, true, 6, true},
      {"auto mounts all asgi", false, 0, false, 2, 2, true, 0, true},
      {"auto mounts all wsgi", false, 0, false, 2, 0, false, 6, false},
      {"blocking 0 wsgi", true, 0, false, 0, 0, false, 0, false},
      {"blocking 0 asgi", true, 0, false, 0, 0, true, 0, true},
      {"blocking 3 asgi", true, 3, false, 0, 0, true, 3, false},
      {"blocking 0 asgi realtime", true, 0, true, 0, 0, true, 0, false},
      {"blocking 0 mounts wsgi", true, 0, false, 2, 0, false, 0, false},
      {"blocking 0 mounts mixed", true, 0, false, 2, 1, true, 0, true},
      {"blocking 2 mounts all asgi", true, 2, false, 2, 2, true, 2, true},
      {"blocking 2 mounts mixed", true, 2, false, 2, 1, true, 2, true},
      // Fewer threads than WSGI mounts: one for each mount's lane.
      {"auto more wsgi mounts than cpus", false, 0, false, 8, 0, false, 8, false},
      {"auto mounts mixed, more wsgi than cpus", false, 0, false, 9, 1, true, 8, true},
      {"blocking 1 mounts wsgi", true, 1, false, 2, 0, false, 2, false},
      {"blocking 1 mounts mixed", true, 1, false, 3, 1, true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.blocking_threads_set = c.set_blocking;
    o.blocking_threads = c.blocking;
    o.realtime = c.realtime;
    for (int i = 0; i < c.mounts; ++i) {
      o.mount_prefixes.push_back("/m" + std::to_string(i));
      o.mount_modules.push_back("m");
      o.mount_attrs.push_back("app");
      o.mount_attr_explicit.push_back(true);
    }
    for (int i = 0; i < c.asgi_mounts; ++i) o.asgi_mounts.push_back(i);
    Topology t = qvserve::_choose_topology(o, c.is_asgi, 6);
    EXPECT_EQ(t.blocking_threads, c.want_blocking);
    EXPECT_EQ(t.asgi_executor, c.want_executor);
    // _apply_topology copies the thread count, sets asgi_inline to the opposite of the executor
    // flag, and marks the options offloaded when the executor or any thread is in use.
    qvserve::_apply_topology(o, t);
    EXPECT_EQ(o.blocking_threads, c.want_blocking);
    EXPECT_EQ(o.asgi_inline, !c.want_executor);
    EXPECT_EQ(o.offloaded, c.want_executor || c.want_blocking > 0);
  }
}

// Setting workers or threads alone leaves no blocking threads for a WSGI application that would
// otherwise get one per CPU.
TEST(Topology, WorkersOrThreadsSetMakeTheTopologyConfigured) {
  ServeOptions o;
  o.workers_set = true;
  Topology t = qvserve::_choose_topology(o, false, 8);
  EXPECT_EQ(t.blocking_threads, 0);
  o.workers_set = false;
  o.threads_set = true;
  EXPECT_EQ(qvserve::_choose_topology(o, false, 8).blocking_threads, 0);
}

// After the head come the suffixes: asgi-loop when the executor is on, blocking-threads=N when N
// is above zero (with "(auto)" unless the count was set), then realtime and reload. Mounts print
// as prefix=module:attr joined by commas, with "/" for the empty prefix, and asgi-loop names the
// ASGI mounts' prefixes.
TEST(Banner, Suffixes) {
  ServeOptions o;
  o.module = "app";
  o.attr = "application";
  std::string head = "\xF0\x9F\x94\xA5 qvserve: app:application on http://0.0.0.0:8000 (protocol=";
  EXPECT_EQ(qvserve::_banner(o, false, Topology{0, false}), head + "wsgi workers=1)");
  EXPECT_EQ(qvserve::_banner(o, false, Topology{8, false}),
            head + "wsgi workers=1) blocking-threads=8 (auto)");
  EXPECT_EQ(qvserve::_banner(o, true, Topology{0, true}), head + "asgi workers=1) asgi-loop");
  o.blocking_threads_set = true;
  o.realtime = true;
  o.reload = true;
  o.port = 0;
  EXPECT_EQ(qvserve::_banner(o, false, Topology{2, false}),
            "\xF0\x9F\x94\xA5 qvserve: app:application on http://0.0.0.0:0 (protocol=wsgi "
            "workers=1) blocking-threads=2 realtime reload");

  ServeOptions m;
  m.mount_prefixes = {"", "/api"};
  m.mount_modules = {"site", "api.main"};
  m.mount_attrs = {"application", "app"};
  m.mount_attr_explicit = {false, false};
  m.asgi_mounts = {1};
  EXPECT_EQ(qvserve::_banner(m, true, Topology{8, true}),
            "\xF0\x9F\x94\xA5 qvserve: /=site:application,/api=api.main:app on "
            "http://0.0.0.0:8000 (protocol=asgi workers=1) asgi-loop@/api blocking-threads=8 (auto)");
}

// The fixed limits come out as listed, and heartbeat and tick follow the environment set before
// the AppConfig is made. The options override the body limit, the idle timeout (0 is kept),
// metrics and the access log. QV_ACCESS_LOG=1 turns the access log on even when the option is off.
TEST(LoopSettings, FixedValuesAndOptionDefaults) {
  ::unsetenv("QV_ACCESS_LOG");
  ::setenv("QV_SSE_HEARTBEAT_MS", "250", 1);
  ::setenv("QV_APP_TICK_MS", "5", 1);
  qv_http::config::AppConfig env(8000);
  ServeOptions o;
  auto c = qvserve::_loop_settings(o, env);
  EXPECT_EQ(c.max_connections, 1024);
  EXPECT_EQ(c.max_requests_per_connection, 100);
  EXPECT_EQ(c.buffer_size, 4096);
  EXPECT_EQ(c.max_buffered_bytes, 2097152);
  EXPECT_EQ(c.max_body, 4194304);
  EXPECT_EQ(c.max_uri_length, 8192);
  EXPECT_EQ(c.max_header_bytes, 32768);
  EXPECT_EQ(c.header_timeout, 10);
  EXPECT_EQ(c.body_timeout, 30);
  EXPECT_EQ(c.idle_timeout, 60);
  EXPECT_FALSE(c.access_log);
  EXPECT_FALSE(c.metrics);
  EXPECT_EQ(c.heartbeat_ms, 250);
  EXPECT_EQ(c.tick_ms, 5);
  o.max_body = 10;
  o.idle_timeout = 0;
  o.metrics = true;
  o.access_log = true;
  c = qvserve::_loop_settings(o, env);
  EXPECT_EQ(c.max_body, 10);
  EXPECT_EQ(c.idle_timeout, 0);
  EXPECT_TRUE(c.metrics);
  EXPECT_TRUE(c.access_log);
  o.access_log = false;
  ::setenv("QV_ACCESS_LOG", "1", 1);
  EXPECT_TRUE(qvserve::_loop_settings(o, qv_http::config::AppConfig(8000)).access_log);
  ::unsetenv("QV_ACCESS_LOG");
  ::unsetenv("QV_SSE_HEARTBEAT_MS");
  ::unsetenv("QV_APP_TICK_MS");
}

// Resolution against a directory of small packages written per test.
class Resolve : public ::testing::Test {
 protected:
  // Runs once for the suite. It starts the interpreter and writes modules covering WSGI-shaped and
  // async callables, an import that raises, a package whose asgi submodule raises beside a working
  // wsgi one, and a module with neither attribute. It then puts the directory first on the import
  // path.
  static void SetUpTestSuite() {
    qv_test::start_python();
    char tmpl[] = "/tmp/qvresolveXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("rs_blog.py", "def application(e, s):\n    pass\n");
    write("rs_api/__init__.py", "");
    write("rs_api/main.py", "async def app(scope, receive, send):\n    pass\n");
    write("rs_broken.py", "raise RuntimeError('boom at import')\n");
    write("rs_shop/__init__.py", "");
    write("rs_shop/asgi.py", "raise ValueError('asgi half broken')\n");
    write("rs_shop/wsgi.py", "def application(e, s):\n    pass\n");
    write("rs_empty.py", "x = 1\n");
    write("rs_wsgi2.py", "def app(e, s):\n    pass\n");
    write("rs_asgi2.py", "async def application(scope, receive, send):\n    pass\n");
    qv_wsgi::app::prepend_to_path(dir_);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  // Creates only the file's immediate parent, one level deep, and ignores mkdir's result, so an
  // existing directory is fine.
  static void write(const std::string& rel, const std::string& text) {
    std::string path = dir_ + "/" + rel;
    auto slash = path.rfind('/');
    ::mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path) << text;
  }
  // Returns the text of whatever the chosen resolver throws, or "<no failure>" when it returns
  // normally.
  static std::string failure(ServeOptions& o, bool mounts) {
    try {
      mounts ? qvserve::_resolve_mounts(o) : qvserve::_resolve_spec(o);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no failure>";
  }
  // attr_explicit is set only when the spec contains a colon.
  static ServeOptions single(const std::string& spec) {
    ServeOptions o;
    auto s = qv_wsgi::cli::parse_app_spec(spec);
    o.module = s.module;
    o.attr = s.attr;
    o.attr_explicit = spec.find(':') != std::string::npos;
    return o;
  }
  static void add_mount(ServeOptions& o, const std::string& prefix, const std::string& spec) {
    auto s = qv_wsgi::cli::parse_app_spec(spec);
    o.mount_prefixes.push_back(prefix);
    o.mount_modules.push_back(s.module);
    o.mount_attrs.push_back(s.attr);
    o.mount_attr_explicit.push_back(spec.find(':') != std::string::npos);
  }
  static std::string dir_;
};
std::string Resolve::dir_;

// rs_blog resolves at the first candidate, module:application, and rs_api at the fifth,
// module.main:app. The return value is true only for the async application, and the found module
// and attribute are written back, still not marked explicit.
TEST_F(Resolve, FirstAndFifthCandidates) {
  ServeOptions o = single("rs_blog");
  EXPECT_FALSE(qvserve::_resolve_spec(o));
  EXPECT_EQ(o.module, "rs_blog");
  EXPECT_EQ(o.attr, "application");
  o = single("rs_api");
  EXPECT_TRUE(qvserve::_resolve_spec(o));
  EXPECT_EQ(o.module, "rs_api.main");
  EXPECT_EQ(o.attr, "app");
  EXPECT_FALSE(o.attr_explicit);
}

// An error raised while importing stops a single application with the traceback and no tried list.
// A mount instead keeps trying the remaining candidates and lists all five when none works.
TEST_F(Resolve, ImportFailureStopsASingleApplicationButNotAMount) {
  ServeOptions o = single("rs_broken");
  std::string text = failure(o, false);
  EXPECT_NE(text.find("Traceback (most recent call last)"), std::string::npos) << text;
  EXPECT_NE(text.find("boom at import"), std::string::npos);
  EXPECT_EQ(text.find("(tried "), std::string::npos);

  ServeOptions m;
  add_mount(m, "", "rs_broken");
  text = failure(m, true);
  EXPECT_NE(text.find("Traceback (most recent call last)"), std::string::npos);
  EXPECT_NE(text.find(" (tried rs_broken:application, rs_broken.asgi:application, "
                      "rs_broken.wsgi:application, rs_broken:app, rs_broken.main:app)"),
            std::string::npos)
      << text;

  // A package whose asgi half is broken: the single application stops
  // there, the mount goes on to the wsgi half.
  o = single("rs_shop");
  text = failure(o, false);
  EXPECT_NE(text.find("asgi half broken"), std::string::npos) << text;
  ServeOptions shop;
  add_mount(shop, "/shop", "rs_shop");
  EXPECT_FALSE(qvserve::_resolve_mounts(shop));
  EXPECT_EQ(shop.mount_modules[0], "rs_shop.wsgi");
  EXPECT_EQ(shop.mount_attrs[0], "application");
}

// A missing module or a missing attribute tries every candidate and names them all, while an
// explicit spec tries only itself and reports without a list.
TEST_F(Resolve, FailureTexts) {
  ServeOptions o = single("rs_nosuch");
  EXPECT_EQ(failure(o, false),
            "No module named 'rs_nosuch' (tried rs_nosuch:application, "
            "rs_nosuch.asgi:application, rs_nosuch.wsgi:application, rs_nosuch:app, "
            "rs_nosuch.main:app)");
  o = single("rs_empty");
  EXPECT_EQ(failure(o, false),
            "module 'rs_empty' has no attribute 'application' (tried rs_empty:application, "
            "rs_empty.asgi:application, rs_empty.wsgi:application, rs_empty:app, "
            "rs_empty.main:app)");
  o = single("rs_blog:app");
  EXPECT_EQ(failure(o, false), "module 'rs_blog' has no attribute 'app'");
  EXPECT_EQ(o.attr, "app");  // explicit specs are never rewritten
}

// asgi_mounts receives the indexes of the ASGI mounts in order, and the return value is true when
// any exists. No mounts gives false, and a forced "wsgi" makes an async application false.
TEST_F(Resolve, MountsRecordTheirAsgiIndices) {
  ServeOptions m;
  add_mount(m, "/a", "rs_wsgi2");
  add_mount(m, "/b", "rs_api");
  add_mount(m, "/c", "rs_asgi2:application");
  EXPECT_TRUE(qvserve::_resolve_mounts(m));
  EXPECT_EQ(m.asgi_mounts, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.mount_modules, (std::vector<std::string>{"rs_wsgi2", "rs_api.main", "rs_asgi2"}));
  EXPECT_EQ(m.mount_attrs, (std::vector<std::string>{"app", "app", "application"}));

  ServeOptions none;
  EXPECT_FALSE(qvserve::_resolve_mounts(none));
  EXPECT_TRUE(none.asgi_mounts.empty());

  // --protocol replaces only the answer; the import still has to work.
  ServeOptions forced;
  forced.protocol = "wsgi";
  add_mount(forced, "/x", "rs_asgi2:application");
  EXPECT_FALSE(qvserve::_resolve_mounts(forced));
  ServeOptions forced_missing = single("rs_nosuch:app");
  forced_missing.protocol = "asgi";
  EXPECT_EQ(failure(forced_missing, false), "No module named 'rs_nosuch'");
}

// Everything a child wrote to the pipe until it closed; closes the read end.
std::string read_to_end(int fd) {
  // Returns only once every write end is closed, so the parent must close its own copy first.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// _fail writes "qvserve: ", the message and a newline to descriptor 1, then exits with the given
// status without running atexit handlers, so "atexit" never reaches the pipe.
TEST(Fail, WritesOneLineAndExitsWithoutHandlers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    std::atexit([] { ::write(1, "atexit\n", 7); });
    qvserve::_fail("some message", 2);
  }
  ::close(fds[1]);
  const std::string out = read_to_end(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(out, "qvserve: some message\n");
}

// Refusal needs realtime and no WSGI application, as with a single ASGI application or mounts that
// are all ASGI. One WSGI mount among ASGI ones avoids it.
TEST(Refusal, RealtimeIsRefusedWhenNoApplicationIsWsgi) {
  struct Case {
    const char* name;
    bool realtime;
    int mounts;
    int asgi_mounts;
    bool is_asgi;
    bool refused;
  } cases[] = {
      {"one wsgi application", true, 0, 0, false, false},
      {"one asgi application", true, 0, 0, true, true},
      {"asgi mounts only", true, 2, 2, true, true},
      {"an asgi mount beside a wsgi one", true, 2, 1, true, false},
      {"wsgi mounts only", true, 2, 0, false, false},
      {"asgi mounts only, no realtime", false, 2, 2, true, false},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    o.realtime = c.realtime;
    for (int i = 0; i < c.mounts; ++i) o.mount_prefixes.push_back("/m" + std::to_string(i));
    for (int i = 0; i < c.asgi_mounts; ++i) o.asgi_mounts.push_back(i);
    EXPECT_EQ(qvserve::_realtime_refused(o, c.is_asgi), c.refused) << c.name;
  }
}

// Workers forked as the supervisor forks them, on one shared page: each
// leaves with the status, and the refusal is told once whatever their count.
TEST(Refusal, AfterTheLoadSupervisedWorkersLeaveWith78AndTellItOnce) {
  // One worker without reload exits with the status passed, 1, while more workers or reload make
  // every worker exit with 78. _refusal_status makes the same choice without exiting.
  struct Case {
    const char* name;
    int64_t workers;
    bool reload;
    int want_status;
  } cases[] = {
      {"alone", 1, false, 1},
      {"two workers", 2, false, 78},
      {"six workers", 6, false, 78},
      {"one worker under reload", 1, true, 78},
  };
  const char* saved = ::getenv("QV_SHARED_ID_ADDR");
  const std::string saved_text = saved ? saved : "";
  for (const auto& c : cases) {
    ServeOptions o;
    o.workers = c.workers;
    o.reload = c.reload;
    // Each case maps a new page, which starts at zero, and hands its address to the children
    // through QV_SHARED_ID_ADDR, so each case starts from an untouched page.
    const uint64_t page = qvserve::_map_shared_page();
    ::setenv("QV_SHARED_ID_ADDR", std::to_string(page).c_str(), 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> pids;
    for (int64_t i = 0; i < c.workers; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(fds[1], 1);
        qvserve::_refuse_after_load(o, "no way", 1);
      }
      pids.push_back(pid);
    }
    ::close(fds[1]);
    // Reading to end of file waits until every child has exited or closed its copy of the write
    // end.
    const std::string out = read_to_end(fds[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status)) << c.name;
      EXPECT_EQ(WEXITSTATUS(status), c.want_status) << c.name;
    }
    EXPECT_EQ(out, "qvserve: no way\n") << c.name;
    EXPECT_EQ(qvserve::_refusal_status(o, 1), c.want_status) << c.name;
  }
  // Puts QV_SHARED_ID_ADDR back as it was found, so later tests see the original value.
  if (saved) {
    ::setenv("QV_SHARED_ID_ADDR", saved_text.c_str(), 1);
  } else {
    ::unsetenv("QV_SHARED_ID_ADDR");
  }
}

}  // namespace
