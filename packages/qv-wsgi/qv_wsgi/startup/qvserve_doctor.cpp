// qvserve --doctor: the start-up checks, the interpreter, resolution and the
// topology start-up would choose, reported as one JSON line instead of
// serving. Every failure becomes a check; the report always prints.
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "qv_core/json_escape.hpp"
#include "qv_core/out.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/startup/doctor.hpp"
#include "qv_wsgi/startup/load_failure.hpp"
#include "qv_wsgi/startup/qvserve.hpp"
#include "qv_wsgi/startup/qvserve_doctor.hpp"
#include "qv_wsgi/startup/serve_threaded.hpp"
#include "qv_wsgi/bridge/threaded.hpp"

namespace qvserve {

namespace {

using qv_core::json_escape::escape_json_string_into;
using qv_wsgi::doctor::Report;

#if defined(__APPLE__)
// Build facts come from the compiler's target macros, so they describe the binary rather than the
// machine it runs on; any other platform reports "unknown".
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif

// One fix text for both realtime refusals: the flag check, which fires only when --protocol asgi
// is forced, and the realtime-vs-asgi check, which fires once resolution finds no WSGI
// application.
constexpr const char* kRealtimeFix = "drop --realtime; an ASGI app streams natively";

// Where the interpreter lives, each item "" when empty or None.
constexpr const char* kWhere = R"(import sys
import platform

def where():
    def s(v):
        return "" if v is None or v == "" else v
    return (s(sys.executable), s(sys.prefix), s(platform.machine()),
            s(platform.python_implementation()))
)";

// A bare JSON literal for add_raw, which takes ready-made JSON (booleans, numbers and the arrays
// built below), whereas add_fact is given plain strings.
const char* json_bool(bool b) { return b ? "true" : "false"; }

// True only when stat succeeds and the path is a directory, so a missing path, a regular file and
// a stat error all count as absent; stat follows symlinks, so a link to a directory passes.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The four where() facts, as far as each step succeeds.
void add_where_facts(Report& r) {
  namespace capi = qv_wsgi::capi;
  namespace bridge = qv_wsgi::bridge;
  // The order matches the tuple that where() returns, so key i names item i.
  static constexpr const char* kKeys[] = {"executable", "prefix", "machine", "implementation"};
  // Runs the snippet in a fresh namespace, looks up where by name, calls it and reads the items by
  // integer index; a throw at any step drops that fact and all later ones, while facts already
  // added stay in the report.
  try {
    const capi::Api& a = capi::api();
    capi::Ref ns = bridge::exec_in_new_namespace(kWhere);
    capi::Ref key = bridge::_py_str("where");
    capi::Ref fn = capi::Ref::check(a.PyObject_GetItem(ns.get(), key.get()));
    capi::Ref items = capi::Ref::check(a.PyObject_CallObject(fn.get(), nullptr));
    for (int i = 0; i < 4; ++i) {
      capi::Ref item = capi::Ref::check(a.PyObject_GetItem(items.get(), bridge::_py_int(i).get()));
      r.add_fact("python", kKeys[i], capi::str_of(item.get()));
    }
  } catch (const std::exception&) {
    // Left out without a word: these facts only describe the interpreter.
  }
}

// The indices of mount_prefixes, mount_modules and mount_attrs go together, so the three must have
// the same length. The protocol comes from asgi_mounts, the indices that resolved as ASGI: with
// two mounts and asgi_mounts {1}, the output is wsgi, then asgi. An empty prefix is shown as "/".
std::string mounts_json(const ServeOptions& opts) {
  std::string out = "[";
  for (size_t i = 0; i < opts.mount_prefixes.size(); ++i) {
    bool asgi = false;
    for (int64_t m : opts.asgi_mounts) asgi = asgi || m == static_cast<int64_t>(i);
    if (i) out += ',';
    out += "{\"prefix\":";
    escape_json_string_into(out, opts.mount_prefixes[i].empty() ? "/" : opts.mount_prefixes[i]);
    out += ",\"spec\":";
    escape_json_string_into(out, opts.mount_modules[i] + ":" + opts.mount_attrs[i]);
    out += ",\"protocol\":";
    escape_json_string_into(out, asgi ? "asgi" : "wsgi");
    out += '}';
  }
  return out + "]";
}

// The indices of static_prefixes and static_dirs go together in the same way.
std::string static_json(const ServeOptions& opts) {
  std::string out = "[";
  for (size_t i = 0; i < opts.static_prefixes.size(); ++i) {
    if (i) out += ',';
    out += "{\"prefix\":";
    escape_json_string_into(out, opts.static_prefixes[i]);
    out += ",\"dir\":";
    escape_json_string_into(out, opts.static_dirs[i]);
    out += '}';
  }
  return out + "]";
}

}  // namespace

// Facts and checks go into one Report, and each failing check carries the status given as its last
// argument. Here that is 2 for contradictory flags, 78 for a GIL interpreter under --threads and 1
// for what is missing or fails to load.
qv_wsgi::doctor::Report _doctor_report(ServeOptions& opts) {
  Report r;
  r.add_fact("build", "version", r.version);
  r.add_fact("build", "os", kOs);
  r.add_fact("build", "arch", kArch);

  bool started = false;
  std::string interpreter_error;
  qv_wsgi::threaded::FreeThreadingInfo info;
  // Probing starts the interpreter. If it throws, started stays false, which adds the failed
  // interpreter check, leaves out the python facts and skips resolution.
  try {
    info = qv_wsgi::threaded::probe_free_threading();
    started = true;
  } catch (const std::exception& e) {
    interpreter_error = e.what();
  }
  if (started) {
    r.add_fact("python", "version", info.version);
    r.add_raw("python", "free_threaded_build", json_bool(info.free_threaded));
    r.add_raw("python", "gil_enabled", json_bool(info.gil_enabled));
    add_where_facts(r);
  }

  // Unlike start-up's directory check, which stops at the first message, every missing static or
  // reload directory gets its own failed check; only app-dir also records a pass.
  if (is_dir(opts.app_dir))
    r.pass_check("app-dir", opts.app_dir + " exists");
  else
    r.fail_check("app-dir", "app dir does not exist: " + opts.app_dir,
                 "create it, or pass --app-dir with the directory holding " + opts.module, 1);
  for (size_t i = 0; i < opts.static_dirs.size(); ++i)
    if (!is_dir(opts.static_dirs[i]))
      r.fail_check("static-dir", "static dir does not exist: " + opts.static_dirs[i],
                   "create it, or drop --static " + opts.static_prefixes[i], 1);
  for (const auto& d : opts.reload_dirs)
    if (!is_dir(d))
      r.fail_check("reload-dir", "reload dir does not exist: " + d,
                   "create it, or drop --reload-dir " + d, 1);
  if (auto conflict = qv_http::config::threads_conflict(opts.workers, opts.threads))
    r.fail_check("threads-vs-workers", *conflict, "give one of --workers or --threads, not both", 2);
  else
    r.pass_check("threads-vs-workers", "topology flags are consistent");
  // This matches only a forced --protocol asgi; with auto, whether the app is ASGI is known only
  // after resolution, where realtime-vs-asgi decides it.
  if (opts.protocol == "asgi" && opts.realtime)
    r.fail_check("protocol-vs-realtime", kRealtimeRefusal, kRealtimeFix, 2);

  if (!started)
    r.fail_check("interpreter", "could not initialize CPython: " + interpreter_error,
                 "run qvserve from a virtualenv whose python3 is on PATH, or set "
                 "VELK_PYTHON_LIBRARY to the libpython to load",
                 1);
  else
    r.pass_check("interpreter", "CPython " + info.version + " resolved");

  // Asked only for --threads 2 or more. A GIL interpreter fails with 78, the same status
  // _serve_threaded exits with in that case.
  if (started && opts.threads >= 2) {
    if (!info.gil_enabled)
      r.pass_check("free-threading", "interpreter is free-threaded and the GIL is off");
    else
      r.fail_check("free-threading",
                   "--threads " + std::to_string(opts.threads) +
                       " requires free-threaded CPython with the GIL disabled; " +
                       _free_threading_reason(info),
                   "use --workers N instead, or run on 3.14t with PYTHON_GIL=0", 78);
  }

  bool mounts = !opts.mount_prefixes.empty();
  bool resolved = false;
  bool is_asgi = false;
  // requested is false only when neither a positional module nor a mount was given; when mounts
  // exist they are resolved instead of the module.
  if (opts.module.empty() && !mounts) {
    r.add_raw("application", "requested", "false");
  } else {
    r.add_raw("application", "requested", "true");
    if (!started) {
      // The one "resolved" of this object: it says why nothing was tried.
      r.add_fact("application", "resolved", "skipped");
    } else {
      try {
        // As in start-up, app_dir goes onto the import path so the module is found there; a
        // missing app_dir is not added, since its check has already failed.
        if (!opts.app_dir.empty() && is_dir(opts.app_dir))
          qv_wsgi::app::prepend_to_path(opts.app_dir);
        // Resolution imports the application, so its top-level code runs. It also writes the
        // working spec and asgi_mounts back into opts, and the facts below read them.
        is_asgi = mounts ? _resolve_mounts(opts) : _resolve_spec(opts);
        resolved = true;
      } catch (const std::exception& e) {
        // _load_failure splits the exception text into detail, advice and fix; the advice becomes
        // a second line of the same check's message.
        LoadFailure failure = _load_failure(opts, e.what());
        std::string detail = failure.detail;
        if (!failure.advice.empty()) detail += "\n" + failure.advice;
        r.fail_check("application", detail, failure.fix, 1);
      }
      if (resolved) {
        r.add_fact("application", "spec", opts.served());
        r.add_fact("application", "protocol", is_asgi ? "asgi" : "wsgi");
        r.add_raw("application", "protocol_forced", json_bool(opts.protocol != "auto"));
        if (mounts) r.add_raw("application", "mounts", mounts_json(opts));
        r.pass_check("application",
                     opts.served() + " imports and classifies as " + (is_asgi ? "asgi" : "wsgi"));
        // _refusal_status gives 78 when opts describe a supervised worker and 1 otherwise.
        if (_realtime_refused(opts, is_asgi))
          r.fail_check("realtime-vs-asgi", kRealtimeRefusal, kRealtimeFix, _refusal_status(opts, 1));
      }
    }
  }

  // sysconf returns -1 on failure, so the value is floored at 1. It is not capped at 8 as
  // _online_cpus is: on 16 processors this fact shows 16, while the topology choice below sees 8.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  r.add_raw("topology", "cpus", std::to_string(cpus < 1 ? 1 : cpus));
  r.add_raw("topology", "workers", std::to_string(opts.workers));
  r.add_raw("topology", "threads", std::to_string(opts.threads));
  // Without a resolved application the configured blocking_threads is reported unchanged. resolved
  // becomes false when nothing was requested or resolution threw, but stays "skipped" when the
  // interpreter never started.
  if (!resolved) {
    r.add_raw("topology", "blocking_threads", std::to_string(opts.blocking_threads));
    bool skipped = (!opts.module.empty() || mounts) && !started;
    if (!skipped) r.add_raw("application", "resolved", "false");
  } else {
    // automatic holds only when none of the three topology flags was given. With more than one
    // thread the same rule as _serve_threaded applies; otherwise _choose_topology is used.
    bool automatic = !opts.workers_set && !opts.threads_set && !opts.blocking_threads_set;
    Topology t = opts.threads > 1 ? _threaded_topology(opts, is_asgi)
                                  : _choose_topology(opts, is_asgi, _online_cpus());
    r.add_raw("topology", "blocking_threads", std::to_string(t.blocking_threads));
    r.add_fact("topology", "blocking_threads_source", automatic ? "default" : "configured");
    r.add_raw("topology", "asgi_executor", json_bool(t.asgi_executor));
    // threads when threads > 1, else prefork when workers > 1, else single.
    r.add_fact("topology", "mode",
               opts.threads > 1 ? "threads" : opts.workers > 1 ? "prefork" : "single");
  }

  // The server facts echo opts after resolution, whether or not any check failed.
  r.add_fact("server", "host", opts.host);
  r.add_raw("server", "port", std::to_string(opts.port));
  r.add_fact("server", "app_dir", opts.app_dir);
  r.add_raw("server", "access_log", json_bool(opts.access_log));
  r.add_raw("server", "metrics", json_bool(opts.metrics));
  r.add_raw("server", "realtime", json_bool(opts.realtime));
  r.add_raw("server", "reload", json_bool(opts.reload));
  r.add_fact("server", "health_path", opts.health_path);
  r.add_raw("server", "max_body", std::to_string(opts.max_body));
  r.add_raw("server", "idle_timeout", std::to_string(opts.idle_timeout));
  r.add_raw("server", "static", static_json(opts));
  return r;
}

// The line is printed even when checks fail; the status returned comes from the report's own
// exit_code.
int _run_doctor(ServeOptions& opts) {
  Report r = _doctor_report(opts);
  qv_core::print_line(r.render());
  return static_cast<int>(r.exit_code());
}

}  // namespace qvserve
