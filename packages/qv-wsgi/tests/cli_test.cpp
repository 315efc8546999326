/*
 * Tests the command-line parser and its helpers. Each parse runs through the local `parse` helper,
 * which calls `parse_args` on a caller-supplied `ServeOptions` and turns a `UsageError` into its
 * message text. Tables of failing and passing argument lists pin the exact messages, the stored
 * values, which trimming and normalising happens, the defaults, and that flags override options
 * built by `from_config` from `QV_*` variables. The `QV_*` variables are process-wide state, so
 * the fixture that sets them clears them before and after. The remaining tests check `parse_int`,
 * `parse_size`, the mount labels, the usage text byte for byte and the discovery candidates.
 */
#include "qv_wsgi/startup/cli.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using qv_wsgi::cli::ServeOptions;
using qv_wsgi::cli::UsageError;
using Args = std::vector<std::string>;

// Parses `args` over fresh defaults; returns the error text, "" on success.
std::string parse(const Args& args, ServeOptions& o) {
  // Only `UsageError` is caught, so each bad case is compared by message; any other exception
  // escapes and fails the test instead of passing as a usage error.
  try {
    qv_wsgi::cli::parse_args(args, o);
    return "";
  } catch (const UsageError& e) {
    return e.what();
  }
}

// One rejected command line and the exact `what()` text its first fault must produce.
struct ErrCase {
  Args args;
  std::string message;
};

// The table shows where trimming applies: `--port ' 8x '` is echoed with its spaces, but
// `--max-body '   '` is echoed as `''`. Mount prefixes are compared after normalising, so `/api`
// and `/api/` clash, and so do `/` and `//`. Text after `=` is not part of the option name, so
// `--=x` is reported as unknown option `--`.
TEST(ParseArgs, EveryUsageError) {
  const ErrCase cases[] = {
      {{"--bogus=1", "app"}, "unknown option --bogus"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"app", "-x"}, "unknown option -x"},
      {{"--"}, "unknown option --"},
      {{"--=x", "app"}, "unknown option --"},
      {{"-hV"}, "unknown option -hV"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--realtime=", "app"}, "--realtime takes no value"},
      {{"--access-log=1", "app"}, "--access-log takes no value"},
      {{"--doctor=x"}, "--doctor takes no value"},
      {{"app", "--port"}, "--port needs a value"},
      {{"app", "--mount"}, "--mount needs a value"},
      {{"a", "b"}, "unexpected argument 'b'"},
      {{"a", "b", "--bogus"}, "unexpected argument 'b'"},
      {{"--mount", "/=site", "app"},
       "--mount and a positional MODULE[:ATTR] are exclusive; give one --mount per application"},
      {{"app", "--mount=/x=m"},
       "--mount and a positional MODULE[:ATTR] are exclusive; give one --mount per application"},
      {{}, "missing MODULE[:ATTR]"},
      {{"--port", "80"}, "missing MODULE[:ATTR]"},
      {{""}, "missing MODULE[:ATTR]"},
      {{"  "}, "missing MODULE[:ATTR]"},
      {{":app"}, "missing module before ':' in ':app'"},
      {{" mod: "}, "missing attribute after ':' in 'mod:'"},
      {{":"}, "missing module before ':' in ':'"},
      {{"--port=", "app"}, "--port must be a number, got ''"},
      {{"--port", " 8x ", "app"}, "--port must be a number, got ' 8x '"},
      {{"--port", "-1", "app"}, "--port must be a number, got '-1'"},
      {{"--port", "1234567890123456789", "app"},
       "--port must be a number, got '1234567890123456789'"},
      {{"--port", "1033333333333333333333333333333333339", "app"},
       "--port must be a number, got '1033333333333333333333333333333333339'"},
      {{"--workers", "-1", "app"}, "--workers must be a number, got '-1'"},
      {{"--threads=two", "app"}, "--threads must be a number, got 'two'"},
      {{"--blocking-threads", "+1", "app"}, "--blocking-threads must be a number, got '+1'"},
      {{"--idle-timeout", "1.5", "app"}, "--idle-timeout must be a number, got '1.5'"},
      {{"--host", "  ", "app"}, "--host must not be empty"},
      {{"--host=", "app"}, "--host must not be empty"},
      {{"--port", "65536", "app"}, "--port must be between 1 and 65535, got 65536"},
      {{"--port", "0", "app"}, "--port must be between 1 and 65535, got 0"},
      {{"--port", " 0 ", "app"}, "--port must be between 1 and 65535, got  0 "},
      {{"--workers", "0", "app"}, "--workers must be at least 1, got 0"},
      {{"--threads", "00", "app"}, "--threads must be at least 1, got 00"},
      {{"--protocol", "ASGI", "app"}, "--protocol must be auto, wsgi or asgi, got 'ASGI'"},
      {{"--protocol=", "app"}, "--protocol must be auto, wsgi or asgi, got ''"},
      {{"--app-dir=", "app"}, "--app-dir must not be empty"},
      {{"--static", "/s", "app"}, "--static expects PREFIX=DIR, got '/s'"},
      {{"--static", "/s=", "app"}, "--static expects PREFIX=DIR, got '/s='"},
      {{"--static", "s=", "app"}, "--static prefix must start with '/', got 's'"},
      {{"--static=s=dir", "app"}, "--static prefix must start with '/', got 's'"},
      {{"--mount", "/api"}, "--mount expects PREFIX=MODULE[:ATTR], got '/api'"},
      {{"--mount", "api=x"}, "--mount prefix must start with '/', got 'api'"},
      {{"--mount", "=x"}, "--mount prefix must start with '/', got ''"},
      {{"--mount", "/=site", "--mount", "/=other"}, "--mount prefix '/' is mounted twice"},
      {{"--mount", "/api=a", "--mount", "/api/=b"}, "--mount prefix '/api/' is mounted twice"},
      {{"--mount", "/=a", "--mount", "//=b"}, "--mount prefix '//' is mounted twice"},
      {{"--mount", "/api="}, "missing MODULE[:ATTR]"},
      {{"--mount", "/api=:app"}, "missing module before ':' in ':app'"},
      {{"--mount", "/api=m:"}, "missing attribute after ':' in 'm:'"},
      {{"--max-body", "", "app"}, "--max-body must be a size like 4m or 4194304, got ''"},
      {{"--max-body", "   ", "app"}, "--max-body must be a size like 4m or 4194304, got ''"},
      {{"--max-body", "k", "app"}, "--max-body must be a size like 4m or 4194304, got 'k'"},
      {{"--max-body", " 4t ", "app"}, "--max-body must be a size like 4m or 4194304, got ' 4t '"},
      {{"--max-body", "-4m", "app"}, "--max-body must be a size like 4m or 4194304, got '-4m'"},
      {{"--max-body", "999999999999999999g", "app"},
       "--max-body must be a size like 4m or 4194304, got '999999999999999999g'"},
      {{"--health-path", "health", "app"}, "--health-path must start with '/', got 'health'"},
      {{"--health-path=", "app"}, "--health-path must start with '/', got ''"},
      {{"--reload-dir", " ", "app"}, "--reload-dir must not be empty"},
      // The first fault ends the parse, even after --help.
      {{"--help", "--port", "x"}, "--port must be a number, got 'x'"},
      {{"-h", "--nope"}, "unknown option --nope"},
      {{"--port", "x", "--bogus"}, "--port must be a number, got 'x'"},
  };
  // A fresh `ServeOptions` per case keeps one case's stored values from reaching the next. The
  // bracketed join makes empty and blank arguments visible in a failure, for example `{"", "  "}`
  // prints as `[][  ]`.
  for (const auto& c : cases) {
    ServeOptions o;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(parse(c.args, o), c.message) << joined;
  }
}

// `--host`, `--port` and `--mount` are all valid here, yet the trailing `--bogus` must leave every
// one of them unstored. So a parse that fails changes nothing in the options, not even the fields
// set by earlier valid arguments.
TEST(ParseArgs, FailureLeavesOptionsUnchanged) {
  ServeOptions o;
  o.host = "10.1.1.1";
  EXPECT_NE(parse({"--host", "h", "--port", "9", "--mount", "/a=m", "--bogus"}, o), "");
  EXPECT_EQ(o.host, "10.1.1.1");
  EXPECT_EQ(o.port, 8000);
  EXPECT_TRUE(o.mount_prefixes.empty());
}

// A successful parse and a check of its effect.
struct OkCase {
  // Arguments that must parse without error, plus assertions run on the options they produce.
  Args args;
  std::function<void(const ServeOptions&)> check;
};

TEST(ParseArgs, EveryOptionStoresItsValue) {
  const OkCase cases[] = {
      {{"app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.module, "app");
         EXPECT_EQ(o.attr, "application");
         EXPECT_FALSE(o.attr_explicit);
         // With no `:` the attribute defaults to `application` and `attr_explicit` stays false;
         // `served()` joins module and attribute with `:`.
         EXPECT_EQ(o.served(), "app:application");
       }},
      {{"app:factory"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.attr, "factory");
         EXPECT_TRUE(o.attr_explicit);
       }},
      {{" pkg.mod:a:b "},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.module, "pkg.mod");
         EXPECT_EQ(o.attr, "a:b");
       }},
      {{"-"}, [](const ServeOptions& o) { EXPECT_EQ(o.module, "-"); }},  // a lone "-" is positional
      {{"-h"}, [](const ServeOptions& o) { EXPECT_TRUE(o.help); }},
      {{"--help"}, [](const ServeOptions& o) { EXPECT_TRUE(o.help); }},
      {{"-V"}, [](const ServeOptions& o) { EXPECT_TRUE(o.version); }},
      {{"--version"}, [](const ServeOptions& o) { EXPECT_TRUE(o.version); }},
      {{"--doctor"},
       [](const ServeOptions& o) {
         EXPECT_TRUE(o.doctor);
         // `--doctor` needs no `MODULE`, unlike a plain run, where an empty module is the "missing
         // MODULE[:ATTR]" error.
         EXPECT_EQ(o.module, "");
       }},
      {{"--access-log", "--metrics", "--realtime", "--reload", "--reload", "app"},
       [](const ServeOptions& o) {
         EXPECT_TRUE(o.access_log);
         EXPECT_TRUE(o.metrics);
         EXPECT_TRUE(o.realtime);
         EXPECT_TRUE(o.reload);
       }},
      {{"--host", " localhost ", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.host, "127.0.0.1"); }},
      {{"--host=LOCALHOST", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.host, "LOCALHOST"); }},
      {{"--host", "--port", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.host, "--port");
         EXPECT_EQ(o.port, 8000);
         EXPECT_EQ(o.module, "app");
       }},
      {{"--port=9001", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.port, 9001); }},
      {{"--port", " 9001 ", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.port, 9001);
         // `address()` joins host and port with `:`; the port value was trimmed from `' 9001 '`
         // before being stored.
         EXPECT_EQ(o.address(), "0.0.0.0:9001");
       }},
      {{"--port", "1", "--port", "65535", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.port, 65535); }},
      {{"--workers", "3", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.workers, 3);
         EXPECT_TRUE(o.workers_set);
         EXPECT_FALSE(o.threads_set);
       }},
      {{"--threads=8", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.threads, 8);
         EXPECT_TRUE(o.threads_set);
       }},
      {{"--blocking-threads", "0", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.blocking_threads, 0);
         EXPECT_TRUE(o.blocking_threads_set);
       }},
      {{"--protocol", " asgi ", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.protocol, "asgi"); }},
      {{"--protocol=wsgi", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.protocol, "wsgi"); }},
      {{"--app-dir", " my dir ", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.app_dir, " my dir "); }},
      {{"--static", "/s/=public", "--static", "/s/=other=x", "app"},
       [](const ServeOptions& o) {
         // Both prefixes are kept even though they repeat, unlike `--mount`; `other=x` shows the
         // directory keeps any later `=`.
         EXPECT_EQ(o.static_prefixes, (std::vector<std::string>{"/s/", "/s/"}));
         EXPECT_EQ(o.static_dirs, (std::vector<std::string>{"public", "other=x"}));
       }},
      {{"--static-cache-control=", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.static_cache_control, ""); }},
      {{"--static-cache-control", " public, max-age=60 ", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.static_cache_control, " public, max-age=60 "); }},
      {{"--max-body", "4m", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 4194304); }},
      {{"--max-body", "4M", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 4194304); }},
      {{"--max-body", "4194304", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 4194304); }},
      {{"--max-body", "1g", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 1073741824); }},
      {{"--max-body", "512k", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 524288); }},
      {{"--max-body", "4 m", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 4194304); }},
      {{"--max-body", "0", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.max_body, 0); }},
      {{"--idle-timeout", "0", "app"}, [](const ServeOptions& o) { EXPECT_EQ(o.idle_timeout, 0); }},
      {{"--health-path", " /healthz ", "app"},
       [](const ServeOptions& o) { EXPECT_EQ(o.health_path, "/healthz"); }},
      {{"--reload-dir", " src ", "--reload-dir=lib", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.reload_dirs, (std::vector<std::string>{"src", "lib"}));
       }},
      {{"--mount", "/=site", "--mount=/api//=api.main:app", "--mount", "/x/=pkg:a:b"},
       [](const ServeOptions& o) {
         // Prefixes are normalised by dropping trailing slashes: `/` becomes empty, `/api//`
         // becomes `/api`, and `/x/` becomes `/x`. The attribute after the first `:` is kept
         // whole, so `pkg:a:b` gives attribute `a:b`.
         EXPECT_EQ(o.mount_prefixes, (std::vector<std::string>{"", "/api", "/x"}));
         EXPECT_EQ(o.mount_modules, (std::vector<std::string>{"site", "api.main", "pkg"}));
         EXPECT_EQ(o.mount_attrs, (std::vector<std::string>{"application", "app", "a:b"}));
         EXPECT_EQ(o.mount_attr_explicit, (std::vector<bool>{false, true, true}));
         EXPECT_TRUE(o.asgi_mounts.empty());
         EXPECT_EQ(o.module, "");
         // `served()` lists mounts in order, separated by commas, and writes the empty prefix back
         // as `/`.
         EXPECT_EQ(o.served(), "/=site:application,/api=api.main:app,/x=pkg:a:b");
       }},
      // A value option takes the next argument whatever it looks like.
      {{"--static-cache-control", "-h", "app"},
       [](const ServeOptions& o) {
         EXPECT_EQ(o.static_cache_control, "-h");
         EXPECT_FALSE(o.help);
       }},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    // `ASSERT_EQ` ends the whole test at the first case that fails to parse, so its `check` never
    // runs on half-filled options. `SCOPED_TRACE` then tags every failure inside `check` with the
    // arguments.
    ASSERT_EQ(parse(c.args, o), "") << joined;
    SCOPED_TRACE(joined);
    c.check(o);
  }
}

// After a parse of just `app`, `max_body` and `idle_timeout` remain -1, which the passing cases
// keep apart from an explicit `0`. The `*_set` flags stay false because neither a flag nor the
// environment gave a topology value.
TEST(ParseArgs, Defaults) {
  ServeOptions o;
  ASSERT_EQ(parse({"app"}, o), "");
  EXPECT_EQ(o.protocol, "auto");
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 8000);
  EXPECT_EQ(o.address(), "0.0.0.0:8000");
  EXPECT_EQ(o.workers, 1);
  EXPECT_EQ(o.threads, 1);
  EXPECT_EQ(o.blocking_threads, 0);
  EXPECT_FALSE(o.workers_set || o.threads_set || o.blocking_threads_set);
  EXPECT_TRUE(o.asgi_inline);
  EXPECT_FALSE(o.offloaded);
  EXPECT_EQ(o.app_dir, ".");
  EXPECT_EQ(o.max_body, -1);
  EXPECT_EQ(o.idle_timeout, -1);
  EXPECT_EQ(o.health_path, "");
  EXPECT_EQ(o.static_cache_control, "");
  EXPECT_FALSE(o.access_log || o.metrics || o.realtime || o.reload);
  EXPECT_FALSE(o.help || o.version || o.doctor);
  EXPECT_TRUE(o.reload_dirs.empty() && o.static_prefixes.empty() && o.mount_prefixes.empty());
}

// QV_* variables fill the options; flags override them.
class EnvUnderFlags : public ::testing::Test {
 protected:
  // Every `QV_*` variable this fixture's test sets. Unsetting them in both `SetUp` and `TearDown`
  // keeps values from the outer environment or from this test out of other tests.
  static constexpr const char* kVars[] = {"QV_HOST", "QV_PORT", "QV_WORKERS", "QV_THREADS",
                                          "QV_BLOCKING_THREADS", "QV_ACCESS_LOG"};
  void SetUp() override {
    for (auto v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (auto v : kVars) ::unsetenv(v);
  }
};

TEST_F(EnvUnderFlags, EnvironmentThenFlags) {
  ::setenv("QV_HOST", "localhost", 1);
  ::setenv("QV_PORT", "7000", 1);
  ::setenv("QV_WORKERS", "4", 1);
  ::setenv("QV_THREADS", "2", 1);
  ::setenv("QV_BLOCKING_THREADS", "5", 1);
  ::setenv("QV_ACCESS_LOG", "1", 1);

  // `from_config` is what reads the environment; `parse` alone never sees `QV_*` variables.
  // Copying the result into `o` and later `f` lets both parses start from the same
  // environment-filled options.
  auto from_env = ServeOptions::from_config(qv_http::config::AppConfig(8000));
  ServeOptions o = from_env;
  ASSERT_EQ(parse({"app"}, o), "");
  EXPECT_EQ(o.address(), "127.0.0.1:7000");
  EXPECT_EQ(o.workers, 4);
  // A value from the environment counts as set just as a flag does.
  EXPECT_TRUE(o.workers_set);
  EXPECT_EQ(o.threads, 2);
  EXPECT_TRUE(o.threads_set);
  EXPECT_EQ(o.blocking_threads, 5);
  EXPECT_TRUE(o.blocking_threads_set);
  EXPECT_TRUE(o.access_log);

  ServeOptions f = from_env;
  ASSERT_EQ(parse({"--host", "10.0.0.2", "--port", "7100", "--workers", "1", "--threads=1",
                   "--blocking-threads", "0", "app"},
                  f),
            "");
  // Every topology flag here wins over its `QV_*` counterpart, even when it sets the value back to
  // the plain default (1, 1, 0).
  EXPECT_EQ(f.address(), "10.0.0.2:7100");
  EXPECT_EQ(f.workers, 1);
  EXPECT_EQ(f.threads, 1);
  EXPECT_EQ(f.blocking_threads, 0);
  EXPECT_TRUE(f.access_log);  // no flag turns it off

  ::unsetenv("QV_WORKERS");
  // With `QV_WORKERS` gone, `workers_set` is false until a flag gives `--workers`. The usage text
  // ties the automatic `--blocking-threads` choice to whether any such topology value was set.
  ServeOptions g = ServeOptions::from_config(qv_http::config::AppConfig(8000));
  ASSERT_EQ(parse({"app"}, g), "");
  EXPECT_FALSE(g.workers_set);
  // Parsing again into the same `g` adds to what the first parse stored; it does not start over.
  ASSERT_EQ(parse({"--workers", "2", "app"}, g), "");
  EXPECT_TRUE(g.workers_set);
}

TEST(ValueParsers, ParseIntDigitsOnly) {
  // Surrounding whitespace, tabs included, is ignored, and eighteen nines parse. Yet the
  // nineteen-digit `--port` value in the error table is refused as not a number.
  EXPECT_EQ(qv_wsgi::cli::parse_int(" 42\t", "--x"), 42);
  EXPECT_EQ(qv_wsgi::cli::parse_int("999999999999999999", "--x"), 999999999999999999);
  EXPECT_THROW(qv_wsgi::cli::parse_int("1e3", "--x"), UsageError);
  EXPECT_THROW(qv_wsgi::cli::parse_int("", "--x"), UsageError);
}

TEST(ValueParsers, ParseSizeLargestFitting) {
  // 8589934591 * 1073741824 is just below 2^63.
  EXPECT_EQ(qv_wsgi::cli::parse_size("8589934591g"), int64_t{8589934591} * 1073741824);
  EXPECT_THROW(qv_wsgi::cli::parse_size("8589934592g"), UsageError);
}

TEST(Labels, WsgiLanesAndAsgiNames) {
  ServeOptions o;
  o.asgi_mounts = {1};
  // With no `mount_prefixes` there are no lanes at all, whatever `asgi_mounts` holds.
  EXPECT_TRUE(qv_wsgi::cli::wsgi_lanes(o).empty());
  o.mount_prefixes = {"", "/api", "/b"};
  o.mount_modules = {"a", "b", "c"};
  o.mount_attrs = {"application", "app", "application"};
  o.mount_attr_explicit = {false, true, false};
  // Lanes are the mount indexes not listed in `asgi_mounts`. With ASGI at {1} out of three mounts,
  // the WSGI lanes are {0, 2}.
  EXPECT_EQ(qv_wsgi::cli::wsgi_lanes(o), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(qv_wsgi::cli::asgi_mount_names(o), "/api");
  o.asgi_mounts = {0, 2};
  EXPECT_EQ(qv_wsgi::cli::wsgi_lanes(o), (std::vector<int64_t>{1}));
  // Names are the prefixes of the ASGI mounts joined by commas, with the empty prefix written as
  // `/`. So {0, 2} gives `/,/b`.
  EXPECT_EQ(qv_wsgi::cli::asgi_mount_names(o), "/,/b");
  o.asgi_mounts = {};
  EXPECT_EQ(qv_wsgi::cli::asgi_mount_names(o), "");
  ServeOptions one;
  one.mount_prefixes = {""};
  one.mount_modules = {"site"};
  one.mount_attrs = {"application"};
  one.mount_attr_explicit = {false};
  // A single mount with an empty prefix is still shown in mount form, `/=site:application`, not as
  // the bare `site:application` of a positional spec.
  EXPECT_EQ(one.served(), "/=site:application");
}

// The usage text, rebuilt from its option table and compared byte for byte.
TEST(Usage, ByteForByte) {
  // `left` is the option column; `desc` holds the description lines, where the first sits beside
  // `left` and the rest go on lines of their own.
  struct Row {
    const char* left;
    std::vector<const char*> desc;
  };
  const Row rows[] = {
      {"--host ADDR", {"bind address (default 0.0.0.0; QV_HOST)"}},
      {"--port N", {"port (default 8000; QV_PORT)"}},
      {"--workers N", {"prefork worker processes (default 1; QV_WORKERS)"}},
      {"--threads N",
       {"serving threads in ONE process, free-threaded",
        "CPython only; exclusive with --workers (QV_THREADS)"}},
      {"--blocking-threads N",
       {"handler threads per loop; isolates slow views",
        "(QV_BLOCKING_THREADS; auto when no topology",
        "flag or QV_* topology variable is set, 0 = off)"}},
      {"--protocol P",
       {"auto (default), wsgi, or asgi \xe2\x80\x94 force the",
        "application protocol instead of detecting it"}},
      {"--app-dir DIR", {"prepended to sys.path (default .)"}},
      {"--mount PREFIX=SPEC",
       {"mount an application at PREFIX instead of", "taking one positional spec; repeatable, and",
        "each application's protocol is detected on", "its own (longest prefix wins)"}},
      {"--static PREFIX=DIR", {"serve DIR at PREFIX from Velk, never entering", "Python; repeatable"}},
      {"--static-cache-control V", {"Cache-Control for static responses"}},
      {"--access-log", {"one log line per request (QV_ACCESS_LOG)"}},
      {"--max-body SIZE", {"request body cap: bytes, or 512k / 64m / 1g", "(default 4m)"}},
      {"--idle-timeout SECONDS",
       {"close a keep-alive connection left idle", "this long (default 60, 0 = never)"}},
      {"--metrics", {"serve Prometheus metrics at /__metrics"}},
      {"--realtime",
       {"hold SSE streams and WebSockets the app", "approves with QV-Hold; publish with qvpub.py"}},
      {"--health-path PATH",
       {"answer PATH in Velk with a liveness JSON,", "never entering the application"}},
      {"--reload",
       {"restart workers when a watched .py changes", "(development; forces a supervisor)"}},
      {"--reload-dir DIR", {"directory --reload watches; repeatable,", "defaults to --app-dir"}},
      {"--doctor",
       {"report this configuration as JSON and", "exit: platform, interpreter, resolved",
        "topology, and every startup check, with", "the exit code the server itself would use"}},
      {"-h, --help", {"show this help and exit"}},
      {"-V, --version", {"show the version and exit"}},
  };
  std::string want =
      "usage: qvserve [OPTIONS] MODULE[:ATTR]\n"
      "\n"
      "Serve a WSGI or ASGI application (Django, Flask, FastHTML, Starlette)\n"
      "with velk-http; the protocol is detected from the object. MODULE is\n"
      "importable from --app-dir; ATTR defaults to 'application', and a bare\n"
      "MODULE also tries MODULE.asgi, MODULE.wsgi, MODULE:app and\n"
      "MODULE.main:app. Flags override QV_* environment variables.\n"
      "\n";
  for (const auto& r : rows) {
    std::string first = std::string("  ") + r.left;
    // Each option gets a two-space indent and is padded to 30 columns; the longest left column,
    // `--static-cache-control V`, reaches 26. Continuation lines start with 30 spaces, so all
    // description text lines up.
    first.resize(30, ' ');
    want += first + r.desc[0] + "\n";
    for (size_t i = 1; i < r.desc.size(); ++i) want += std::string(30, ' ') + r.desc[i] + "\n";
  }
  want +=
      "\n"
      "The interpreter is VELK_PYTHON, else the first python3 on PATH (an\n"
      "active virtualenv's); VELK_PYTHON_LIBRARY overrides its libpython.\n";

  std::string_view got = qv_wsgi::cli::usage_text();
  EXPECT_EQ(got, want);
  // The length and line count pin the text as well. The 49 lines are 8 of header, 38 description
  // lines from the table and 3 of trailer, so changing the table means updating these numbers too.
  EXPECT_EQ(got.size(), 3096u);
  size_t lines = 0;
  for (char c : got) lines += c == '\n';
  EXPECT_EQ(lines, 49u);
  // Padding could only leave a trailing space if a description line were empty; this catches that.
  EXPECT_EQ(got.find(" \n"), std::string_view::npos);
}

}  // namespace

// Candidates are built by plain string joining, so a dotted module gets `.main:app` appended as
// is. The order matches the fallback list in the usage text.
TEST(DiscoverySpecs, FiveCandidatesByConcatenation) {
  EXPECT_EQ(qv_wsgi::cli::discovery_specs("shop"),
            (std::vector<std::string>{"shop:application", "shop.asgi:application",
                                      "shop.wsgi:application", "shop:app", "shop.main:app"}));
  EXPECT_EQ(qv_wsgi::cli::discovery_specs("a.b")[4], "a.b.main:app");
}
