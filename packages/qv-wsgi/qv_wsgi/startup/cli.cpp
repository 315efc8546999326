/*
 * Turns qvserve's argument list into ServeOptions and validates each value. parse_args walks the
 * arguments, sorting them into flags, value options (given inline after '=' or as the next
 * argument) and at most one positional spec. _apply checks each value through parse_int,
 * parse_size and parse_app_spec, and raises UsageError with the reason on bad input. Parsing works
 * on a copy, so when it throws, the caller's options, which may already hold environment defaults,
 * stay unchanged. The file also supplies the usage text and the module names tried for a bare
 * MODULE.
 */
#include "qv_wsgi/startup/cli.hpp"

#include <cstdint>

namespace qv_wsgi::cli {

namespace {

// The raw literal begins with a newline, which usage_text skips.
constexpr std::string_view kUsage = R"USAGE(
usage: qvserve [OPTIONS] MODULE[:ATTR]

Serve a WSGI or ASGI application (Django, Flask, FastHTML, Starlette)
with velk-http; the protocol is detected from the object. MODULE is
importable from --app-dir; ATTR defaults to 'application', and a bare
MODULE also tries MODULE.asgi, MODULE.wsgi, MODULE:app and
MODULE.main:app. Flags override QV_* environment variables.

  --host ADDR                 bind address (default 0.0.0.0; QV_HOST)
  --port N                    port (default 8000; QV_PORT)
  --workers N                 prefork worker processes (default 1; QV_WORKERS)
  --threads N                 serving threads in ONE process, free-threaded
                              CPython only; exclusive with --workers (QV_THREADS)
  --blocking-threads N        handler threads per loop; isolates slow views
                              (QV_BLOCKING_THREADS; auto when no topology
                              flag or QV_* topology variable is set, 0 = off)
  --protocol P                auto (default), wsgi, or asgi — force the
                              application protocol instead of detecting it
  --app-dir DIR               prepended to sys.path (default .)
  --mount PREFIX=SPEC         mount an application at PREFIX instead of
                              taking one positional spec; repeatable, and
                              each application's protocol is detected on
                              its own (longest prefix wins)
  --static PREFIX=DIR         serve DIR at PREFIX from Velk, never entering
                              Python; repeatable
  --static-cache-control V    Cache-Control for static responses
  --access-log                one log line per request (QV_ACCESS_LOG)
  --max-body SIZE             request body cap: bytes, or 512k / 64m / 1g
                              (default 4m)
  --idle-timeout SECONDS      close a keep-alive connection left idle
                              this long (default 60, 0 = never)
  --metrics                   serve Prometheus metrics at /__metrics
  --realtime                  hold SSE streams and WebSockets the app
                              approves with QV-Hold; publish with qvpub.py
  --health-path PATH          answer PATH in Velk with a liveness JSON,
                              never entering the application
  --reload                    restart workers when a watched .py changes
                              (development; forces a supervisor)
  --reload-dir DIR            directory --reload watches; repeatable,
                              defaults to --app-dir
  --doctor                    report this configuration as JSON and
                              exit: platform, interpreter, resolved
                              topology, and every startup check, with
                              the exit code the server itself would use
  -h, --help                  show this help and exit
  -V, --version               show the version and exit

The interpreter is VELK_PYTHON, else the first python3 on PATH (an
active virtualenv's); VELK_PYTHON_LIBRARY overrides its libpython.
)USAGE";

using qv_http::config::strip;

// substr clamps at the string's end, so a string shorter than the prefix compares unequal and
// gives false.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// An option is accepted only if its name appears in one of these tables. A new flag also needs a
// branch in set_flag, and a new value option a branch in _apply.
constexpr std::string_view kFlags[] = {"--access-log", "--metrics", "--realtime", "--reload",
                                       "--help",       "--version", "--doctor"};
constexpr std::string_view kValueOptions[] = {
    "--host",     "--port",   "--workers",  "--threads",
    "--blocking-threads", "--protocol", "--app-dir", "--mount",
    "--static",   "--static-cache-control", "--max-body", "--idle-timeout",
    "--health-path", "--reload-dir"};

template <size_t N>
bool one_of(std::string_view name, const std::string_view (&set)[N]) {
  for (auto s : set)
    if (s == name) return true;
  return false;
}

// Only names from kFlags reach here; -h and -V are matched directly in parse_args.
void set_flag(ServeOptions& o, std::string_view name) {
  if (name == "--access-log") o.access_log = true;
  else if (name == "--metrics") o.metrics = true;
  else if (name == "--realtime") o.realtime = true;
  else if (name == "--reload") o.reload = true;
  else if (name == "--help") o.help = true;
  else if (name == "--version") o.version = true;
  else if (name == "--doctor") o.doctor = true;
}

std::string size_error(std::string_view raw) {
  return "--max-body must be a size like 4m or 4194304, got '" + std::string(raw) + "'";
}

// Trailing slashes are removed before the duplicate check and before storage, so "/api/" and
// "/api" count as the same mount. Example: "/api//=pkg.app" stores prefix "/api", module "pkg.app"
// and attr "application". The four mount vectors are appended together only after every check
// passes, so their indices stay aligned.
void apply_mount(ServeOptions& o, std::string_view value) {
  size_t eq = value.find('=');
  if (eq == std::string_view::npos)
    throw UsageError("--mount expects PREFIX=MODULE[:ATTR], got " + quoted(value));
  std::string_view prefix = value.substr(0, eq);
  std::string_view spec = value.substr(eq + 1);
  if (!starts_with(prefix, "/"))
    throw UsageError("--mount prefix must start with '/', got " + quoted(prefix));
  std::string_view stored = prefix;
  while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  for (const auto& p : o.mount_prefixes)
    if (p == stored) throw UsageError("--mount prefix " + quoted(prefix) + " is mounted twice");
  AppSpec app = parse_app_spec(spec);
  o.mount_prefixes.emplace_back(stored);
  o.mount_modules.push_back(std::move(app.module));
  o.mount_attrs.push_back(std::move(app.attr));
  // Explicitness is judged from the raw spec, so any ':' counts.
  o.mount_attr_explicit.push_back(spec.find(':') != std::string_view::npos);
}

// Unlike --mount, the prefix is stored as given: trailing slashes are kept and repeated prefixes
// are not rejected. An empty DIR is refused.
void apply_static(ServeOptions& o, std::string_view value) {
  size_t eq = value.find('=');
  if (eq == std::string_view::npos)
    throw UsageError("--static expects PREFIX=DIR, got " + quoted(value));
  std::string_view prefix = value.substr(0, eq);
  std::string_view dir = value.substr(eq + 1);
  if (!starts_with(prefix, "/"))
    throw UsageError("--static prefix must start with '/', got " + quoted(prefix));
  if (dir.empty()) throw UsageError("--static expects PREFIX=DIR, got " + quoted(value));
  o.static_prefixes.emplace_back(prefix);
  o.static_dirs.emplace_back(dir);
}

}  // namespace

std::string_view usage_text() { return kUsage.substr(1); }  // past the literal's first "\n"

// Accepts only decimal digits after strip, so a sign is refused: "-1" fails and " 42 " gives 42.
// At most 18 digits means at most 999,999,999,999,999,999, below INT64_MAX, so n * 10 + digit
// cannot overflow. The error message quotes the raw value, not the stripped one.
int64_t parse_int(std::string_view value, std::string_view option) {
  std::string_view s = strip(value);
  bool ok = !s.empty() && s.size() <= 18;
  int64_t n = 0;
  // Refused lengths are never accumulated: past 19 digits the value would
  // overflow before the refusal.
  for (size_t i = 0; ok && i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (!ok)
    throw UsageError(std::string(option) + " must be a number, got " + quoted(value));
  return n;
}

// A single trailing k, m or g, in either case, picks a binary multiplier: "64m" gives 64 * 1048576
// = 67108864. A bare "m" leaves an empty number, which parse_int refuses, and the message then
// quotes the whole raw value.
int64_t parse_size(std::string_view value) {
  std::string_view s = strip(value);
  if (s.empty()) throw UsageError(size_error(""));
  int64_t mult = 1;
  switch (s.back()) {
    case 'k': case 'K': mult = 1024; break;
    case 'm': case 'M': mult = 1048576; break;
    case 'g': case 'G': mult = 1073741824; break;
    default: break;
  }
  std::string_view num = mult == 1 ? s : s.substr(0, s.size() - 1);
  int64_t n;
  try {
    n = parse_int(num, "--max-body");
  } catch (const UsageError&) {
    throw UsageError(size_error(value));
  }
  // A product past 64 bits is refused like any other bad size.
  if (n > INT64_MAX / mult) throw UsageError(size_error(value));
  return n * mult;
}

// Splits at the first colon, so "pkg:mod:app" gives module "pkg" and attr "mod:app". Only the
// whole spec is stripped: "pkg : app" keeps the spaces on both sides of the colon.
AppSpec parse_app_spec(std::string_view spec) {
  std::string_view s = strip(spec);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    if (s.empty()) throw UsageError("missing MODULE[:ATTR]");
    return {std::string(s), "application"};
  }
  std::string_view module = s.substr(0, colon);
  std::string_view attr = s.substr(colon + 1);
  if (module.empty()) throw UsageError("missing module before ':' in " + quoted(s));
  if (attr.empty()) throw UsageError("missing attribute after ':' in " + quoted(s));
  return {std::string(module), std::string(attr)};
}

// Only names listed in kValueOptions reach this function from parse_args. The *_set fields record
// that a topology option was given explicitly.
void _apply(ServeOptions& o, std::string_view name, std::string_view value) {
  if (name == "--host") {
    std::string_view h = strip(value);
    if (h.empty()) throw UsageError("--host must not be empty");
    // Only the exact text "localhost" is rewritten; any other name is kept as written.
    o.host = h == "localhost" ? "127.0.0.1" : std::string(h);
  } else if (name == "--port") {
    int64_t p = parse_int(value, name);
    if (p < 1 || p > 65535)
      throw UsageError("--port must be between 1 and 65535, got " + std::string(value));
    o.port = p;
  } else if (name == "--workers") {
    int64_t n = parse_int(value, name);
    if (n < 1) throw UsageError("--workers must be at least 1, got " + std::string(value));
    o.workers = n;
    o.workers_set = true;
  } else if (name == "--threads") {
    int64_t n = parse_int(value, name);
    if (n < 1) throw UsageError("--threads must be at least 1, got " + std::string(value));
    o.threads = n;
    o.threads_set = true;
  } else if (name == "--blocking-threads") {
    // Any value of zero or more is accepted; 0 turns the blocking threads off.
    o.blocking_threads = parse_int(value, name);
    o.blocking_threads_set = true;
  } else if (name == "--protocol") {
    std::string_view p = strip(value);
    if (p != "auto" && p != "wsgi" && p != "asgi")
      throw UsageError("--protocol must be auto, wsgi or asgi, got " + quoted(value));
    o.protocol = std::string(p);
  } else if (name == "--app-dir") {
    // --app-dir, like --static-cache-control, is not stripped, so a value that is only spaces
    // passes this check.
    if (value.empty()) throw UsageError("--app-dir must not be empty");
    o.app_dir = std::string(value);
  } else if (name == "--mount") {
    apply_mount(o, value);
  } else if (name == "--static") {
    apply_static(o, value);
  } else if (name == "--static-cache-control") {
    o.static_cache_control = std::string(value);
  } else if (name == "--max-body") {
    o.max_body = parse_size(value);
  } else if (name == "--idle-timeout") {
    // No range check beyond parse_int's, so 0 is accepted.
    o.idle_timeout = parse_int(value, name);
  } else if (name == "--health-path") {
    std::string_view p = strip(value);
    if (!starts_with(p, "/"))
      throw UsageError("--health-path must start with '/', got " + quoted(value));
    o.health_path = std::string(p);
  } else if (name == "--reload-dir") {
    std::string_view d = strip(value);
    if (d.empty()) throw UsageError("--reload-dir must not be empty");
    o.reload_dirs.emplace_back(d);
  } else {
    throw UsageError("unknown option " + std::string(name));
  }
}

// Later options overwrite earlier ones, except --mount, --static and --reload-dir, which add to
// lists.
void parse_args(const std::vector<std::string>& args, ServeOptions& opts) {
  ServeOptions o = opts;
  bool positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h") {
      o.help = true;
    } else if (a == "-V") {
      o.version = true;
    } else if (starts_with(a, "--") && a.size() >= 3) {
      size_t eq = a.find('=');
      bool inline_value = eq != std::string_view::npos;
      // Example: "--port=8080" gives name "--port" and value "8080", while "--access-log=1" is
      // refused because flags take no value.
      std::string_view name = inline_value ? a.substr(0, eq) : a;
      if (one_of(name, kFlags)) {
        if (inline_value) throw UsageError(std::string(name) + " takes no value");
        set_flag(o, name);
      } else if (one_of(name, kValueOptions)) {
        std::string_view value;
        if (inline_value) {
          value = a.substr(eq + 1);
        } else {
          if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
          // The next argument is taken as it stands, even if it starts with a dash: "--host
          // --port" sets the host to "--port".
          value = args[++i];
        }
        _apply(o, name, value);
      } else {
        throw UsageError("unknown option " + std::string(name));
      }
    } else if (starts_with(a, "-") && a.size() >= 2) {
      throw UsageError("unknown option " + std::string(a));
    } else {
      // Only one positional spec is allowed; the second one is refused.
      if (positional) throw UsageError("unexpected argument " + quoted(a));
      AppSpec app = parse_app_spec(a);
      o.module = std::move(app.module);
      o.attr = std::move(app.attr);
      o.attr_explicit = a.find(':') != std::string_view::npos;
      positional = true;
    }
  }
  // These checks run only after every argument is read, so --mount and a positional spec clash in
  // either order.
  if (!o.mount_prefixes.empty() && positional)
    throw UsageError(
        "--mount and a positional MODULE[:ATTR] are exclusive; give one --mount per application");
  // --help, --version and --doctor may be given without any application.
  if (o.mount_prefixes.empty() && !positional && !o.help && !o.version && !o.doctor)
    throw UsageError("missing MODULE[:ATTR]");
  opts = std::move(o);
}

// Example: "myproj" gives, in this order, "myproj:application", "myproj.asgi:application",
// "myproj.wsgi:application", "myproj:app" and "myproj.main:app".
std::vector<std::string> discovery_specs(const std::string& module) {
  return {module + ":application", module + ".asgi:application", module + ".wsgi:application",
          module + ":app", module + ".main:app"};
}

}  // namespace qv_wsgi::cli
