/*
 * Starts qvserve. main reads settings from the environment and then from the flags, answers help,
 * version and doctor, validates, and binds an IPv4 listener with retries. Before any fork it
 * creates the broadcast bus and the shared page and exports both through environment variables, so
 * every worker inherits them. With several workers or reload, a WorkerSupervisor forks and each
 * child carries on. Each process then serves: it loads the Python application, chooses a thread
 * topology, builds the handler and runs either the offloaded loop or the inline event loop.
 * Start-up errors go through _fail, which prints a "qvserve: " line and calls _exit.
 */
#include "qv_wsgi/startup/qvserve.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv_core/bus_writer.hpp"
#include "qv_core/out.hpp"
#include "qv_core/shared_id.hpp"
#include "qv_http/process/multiworker.hpp"
#include "qv_http/process/signal.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/serving/detaching_backend.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/startup/load_failure.hpp"
#include "qv_wsgi/serving/offloaded.hpp"
#include "qv_wsgi/startup/qvserve_doctor.hpp"
#include "qv_wsgi/startup/serve_threaded.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/errno_text.hpp"
#include "vintra_http/utils/error.hpp"

namespace qvserve {

using qv_core::print_line;
using qv_core::print_raw;
using qv_wsgi::cli::AppSpec;
using qv_wsgi::cli::discovery_specs;
using qv_wsgi::cli::parse_app_spec;

namespace {

// Five attempts with a pause between each, so a busy port is waited on for about four seconds with
// sleep_one_second.
constexpr int kBindAttempts = 5;
constexpr int kBacklog = 128;
// The shared mapping is sized in whole multiples of this.
constexpr size_t kSharedPageBytes = 4096;
// Its presence in an error text means the module was found but raised while importing.
constexpr std::string_view kTracebackMarker = "Traceback (most recent call last)";

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pause that main passes to _bind_listener between bind attempts.
void sleep_one_second() { ::sleep(1); }

// One bind attempt on `fd`; fills the listener's address on success.
// Returns 0, or the errno of the failed call.
int try_bind(int fd, const in_addr& addr, int port, NoTLSListener& out) {
  // Port and address go in network byte order; a port of 0 lets the kernel choose one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return errno;
  // getsockname reports the port actually bound, so a requested port 0 comes back as the kernel's
  // choice.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return errno;
  char text[16];
  if (::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text) == nullptr) return errno;
  // `out` is written only after bind, getsockname and inet_ntop all succeed, so a failed attempt
  // leaves it as it was.
  out.fd = fd;
  out.local_address = text;
  out.local_port = ntohs(bound.sin_port);
  return 0;
}

constexpr std::string_view kUseIPv4 = "use an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for every interface)";

// Why `host` (as given, brackets and all) cannot be listened on, or
// nothing when it is an IPv4 address.
std::optional<std::string> host_refusal(std::string_view host) {
  // "localhost" is accepted as it stands; _split_address maps it to 127.0.0.1.
  std::string bare(host);
  if (bare == "localhost") return std::nullopt;
  // Stripping the brackets lets "[::1]" be recognised as IPv6 and get the IPv6 message rather than
  // "not an IPv4 address".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return std::nullopt;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return "IPv6 is not supported; " + std::string(kUseIPv4);
  return "not an IPv4 address; " + std::string(kUseIPv4);
}

// The reason a bind failed with `err`, other than the address being in use.
std::string bind_refusal(int err, const std::string& host) {
  const std::string text = vintra_http::c::errno_text::describe_errno(err);
  if (err == EADDRNOTAVAIL) return "address not available (" + text + "): " + host + " is not an address of this machine";
  if (err == EACCES) return text + " (ports below 1024 need privileges)";
  return text;
}

void print_usage() { print_line(qv_wsgi::cli::usage_text()); }

void close_listener(NoTLSListener& listener) {
  // Setting fd to -1 makes a second call a no-op, so several error paths may each close the same
  // listener.
  if (listener.fd >= 0) ::close(listener.fd);
  listener.fd = -1;
}

// Runs one candidate; true on success (module and attr set), else `error`.
bool try_candidate(const std::string& spec, const std::string& protocol, AppSpec& found,
                   bool& is_asgi, std::string& error) {
  // `found` is overwritten for every candidate; callers read it only when a candidate succeeded.
  found = parse_app_spec(spec);
  try {
    is_asgi = qv_wsgi::app::detect_protocol(found.module, found.attr, protocol);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// The candidate search of a bare module. `stop_on_traceback` is the single
// application's rule: a module that exists but fails to import ends it.
bool search_candidates(const std::string& module, const std::string& protocol,
                       bool stop_on_traceback, AppSpec& found) {
  // Candidates are tried in the order discovery_specs gives, and the first that loads wins.
  std::vector<std::string> specs = discovery_specs(module);
  std::string first_error;
  for (size_t i = 0; i < specs.size(); ++i) {
    bool is_asgi = false;
    std::string error;
    if (try_candidate(specs[i], protocol, found, is_asgi, error)) return is_asgi;
    // For the single application, a traceback stops the search, so its import error is reported
    // instead of a later "no module" from another name.
    if (stop_on_traceback && error.find(kTracebackMarker) != std::string::npos)
      throw std::runtime_error(error);
    // The reported error is the first candidate's, followed by every spec tried, e.g. "No module
    // named 'x' (tried x:application, x.asgi:application, ...)".
    if (i == 0) first_error = std::move(error);
  }
  throw std::runtime_error(first_error + " (tried " + _specs_tried(specs) + ")");
}

}  // namespace

// _exit skips exit handlers and static destructors, so the message is the process's last output.
void _fail(std::string_view message, int status) {
  std::string line = "qvserve: ";
  line += message;
  print_line(line);
  ::_exit(status);
}

// Realtime is refused when everything served is ASGI: without mounts when the one application is
// ASGI, with mounts only when every mount is (3 of 3 ASGI refused, 2 of 3 allowed).
bool _realtime_refused(const ServeOptions& opts, bool is_asgi) {
  if (!opts.realtime) return false;
  return opts.mount_prefixes.empty() ? is_asgi : opts.asgi_mounts.size() == opts.mount_prefixes.size();
}

namespace {

// Both cases make main fork through a WorkerSupervisor.
bool supervised(const ServeOptions& opts) { return opts.workers > 1 || opts.reload; }

}  // namespace

// Under a supervisor the status is always kConfigErrorStatus, whatever `alone` is.
int _refusal_status(const ServeOptions& opts, int alone) {
  return supervised(opts) ? qv_http::multiworker::kConfigErrorStatus : alone;
}

// A single process simply fails with `alone`; a supervised worker goes on below and leaves with
// kConfigErrorStatus.
void _refuse_after_load(const ServeOptions& opts, std::string_view message, int alone) {
  if (!supervised(opts)) _fail(message, alone);
  // The supervisor stops the other workers once one leaves with 78; that
  // stop must not cut off the one that tells why.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  // The page address is the decimal one main exported before forking; 0 when the variable is
  // unset.
  uint64_t page = 0;
  if (const char* text = ::getenv("QV_SHARED_ID_ADDR")) page = std::strtoull(text, nullptr, 10);
  // Without a usable page every worker prints; otherwise only the worker that gets 1 from the
  // shared refusal counter prints, so the workers print the line once between them.
  const bool first = page == 0 || qv_shared_page_owned(page) != 1 ||
                     qv_shared_fetch_add(page + qv_core::shared_page::kRefusalsAt, 1) == 1;
  if (first) print_line("qvserve: " + std::string(message));
  ::_exit(qv_http::multiworker::kConfigErrorStatus);
}

// Joins the specs with ", " for the search error.
std::string _specs_tried(const std::vector<std::string>& specs) {
  std::string out;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i) out += ", ";
    out += specs[i];
  }
  return out;
}

// Without --reload-dir the application directory is watched.
std::vector<std::string> _reload_dirs(const ServeOptions& opts) {
  if (!opts.reload_dirs.empty()) return opts.reload_dirs;
  return {opts.app_dir};
}

bool _resolve_spec(ServeOptions& opts) {
  // With an explicit attribute no search is made and the spec is kept as given.
  if (opts.attr_explicit) return qv_wsgi::app::detect_protocol(opts.module, opts.attr, opts.protocol);
  AppSpec found;
  bool is_asgi = search_candidates(opts.module, opts.protocol, true, found);
  opts.module = std::move(found.module);
  opts.attr = std::move(found.attr);
  return is_asgi;
}

// Each ASGI mount's index is appended to asgi_mounts, which is expected to be empty on entry; the
// result is true when any mount is ASGI.
bool _resolve_mounts(ServeOptions& opts) {
  bool any_asgi = false;
  for (size_t i = 0; i < opts.mount_modules.size(); ++i) {
    bool is_asgi;
    if (opts.mount_attr_explicit[i]) {
      is_asgi = qv_wsgi::app::detect_protocol(opts.mount_modules[i], opts.mount_attrs[i],
                                              opts.protocol);
    } else {
      AppSpec found;
      // A mount does not stop on a traceback: its search moves on to the next candidate.
      is_asgi = search_candidates(opts.mount_modules[i], opts.protocol, false, found);
      opts.mount_modules[i] = std::move(found.module);
      opts.mount_attrs[i] = std::move(found.attr);
    }
    if (is_asgi) {
      opts.asgi_mounts.push_back(static_cast<int64_t>(i));
      any_asgi = true;
    }
  }
  return any_asgi;
}

// Directories are checked in the order app, static, reload, and only the first one absent is
// reported.
std::optional<std::string> _check_dirs(const ServeOptions& opts) {
  if (!is_dir(opts.app_dir)) return "app dir does not exist: " + opts.app_dir;
  for (const auto& d : opts.static_dirs)
    if (!is_dir(d)) return "static dir does not exist: " + d;
  for (const auto& d : opts.reload_dirs)
    if (!is_dir(d)) return "reload dir does not exist: " + d;
  return std::nullopt;
}

std::optional<HostPort> _split_address(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A bracketed literal passes here and fails at the IPv4 conversion of
    // every bind attempt; only a bare host with ":" is an address error.
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.empty()) return std::nullopt;
  int value = 0;
  // The check inside the loop stops before the int can overflow: "70000" is refused at its last
  // digit. Port 0 is accepted.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value > 65535) return std::nullopt;
  HostPort hp;
  // Mapping localhost here lets inet_pton in _bind_listener convert it.
  hp.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  hp.port = value;
  return hp;
}

std::string _address_in_use(const ServeOptions& opts) {
  return "address already in use: " + opts.address() +
         " -- is another server running? (pick another --port, or stop it)";
}

std::string _cannot_listen(const ServeOptions& opts, std::string_view reason) {
  return "cannot listen on " + opts.address() + ": " + std::string(reason);
}

// Steps, each ending the call with an error on failure: host check, address split, socket,
// SO_REUSEADDR, bind with retries, listen. On any failure after the socket exists, the fd is
// closed and only `error` is set.
BindOutcome _bind_listener(const ServeOptions& opts, PauseFn pause) {
  BindOutcome out;
  if (auto refused = host_refusal(opts.host)) {
    out.error = _cannot_listen(opts, *refused);
    return out;
  }
  std::optional<HostPort> hp = _split_address(opts.address());
  if (!hp) {
    out.error = _cannot_listen(opts, "the port must be 0 to 65535");
    return out;
  }
  in_addr addr{};
  (void)::inet_pton(AF_INET, hp->host.c_str(), &addr);
  // SOCK_CLOEXEC closes the fd on exec, but forked workers still inherit it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = _cannot_listen(opts, vintra_http::c::errno_text::describe_errno(errno));
    return out;
  }
  // SO_REUSEADDR allows rebinding a port whose earlier connections are still in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  NoTLSListener listener;
  int err = 0;
  // Every attempt reuses the same socket.
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    err = try_bind(fd, addr, hp->port, listener);
    // Only a busy port may come free; any other failure stays.
    if (err != EADDRINUSE || attempt == kBindAttempts) break;
    // The explanation is printed once, on the first busy attempt, and each retry after it prints a
    // dot.
    if (attempt == 1) {
      print_line("Bind failed on " + hp->host + ":" + std::to_string(hp->port) +
                 " (address in use? another server on the port, or a previous one still draining)");
      print_line("Retrying (max " + std::to_string(kBindAttempts) + " attempts, 1s apart)...");
    }
    print_raw(".");
    // No shutdown() between attempts: on Linux it marks even an unbound
    // socket as shut down, and every connection accepted later inherits that
    // and is answered with nothing.
    pause();
  }
  // A listen failure takes the same error path as a bind failure.
  if (err == 0 && ::listen(fd, kBacklog) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    // A port still busy after every attempt gets the "another server" message; other errors get
    // bind_refusal's reason.
    out.error = err == EADDRINUSE ? _address_in_use(opts) : _cannot_listen(opts, bind_refusal(err, hp->host));
    return out;
  }
  out.listener = std::move(listener);
  return out;
}

// Size is kLanesAt plus kLaneBytes per lane, rounded up to 4096: a used size of 4100 maps 8192
// bytes. Negative lanes count as 0. The MAP_SHARED mapping is made before any fork, so every
// worker sees the same memory at the same address.
uint64_t _map_shared_page(int64_t lanes) {
  namespace sp = qv_core::shared_page;
  if (lanes < 0) lanes = 0;
  const size_t used = sp::kLanesAt + sp::kLaneBytes * static_cast<size_t>(lanes);
  const size_t bytes = (used + kSharedPageBytes - 1) / kSharedPageBytes * kSharedPageBytes;
  void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || page == nullptr)
    throw vintra_http::utils::Error(std::string("mmap(MAP_SHARED|MAP_ANON) failed, errno: ") +
                                    std::strerror(errno));
  std::memset(page, 0, bytes);
  // The address is exported: a process checks the mark before it uses it.
  (void)qv_shared_page_mark(reinterpret_cast<uint64_t>(page));
  // Publishers touch only the lane records the page holds.
  *reinterpret_cast<int64_t*>(static_cast<char*>(page) + sp::kLaneCountAt) = lanes;
  // The address as an integer, which main exports in decimal through QV_SHARED_ID_ADDR.
  return reinterpret_cast<uint64_t>(page);
}

// Looks beside the executable first, using argv0's directory, then at a path relative to the
// working directory; an argv0 without a slash skips the first look.
std::optional<std::string> _core_lib_candidate(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) {
    std::string beside = std::string(argv0.substr(0, slash)) + "/libqvcore.so";
    if (is_regular_file(beside)) return beside;
  }
  std::string local = "packages/qv-core/libqvcore.so";
  if (is_regular_file(local)) return local;
  return std::nullopt;
}

// Clamped to 1 through 8: 16 online CPUs give 8, and a failing sysconf gives 1.
int64_t _online_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  if (n > 8) return 8;
  return n;
}

// Automatic only when no worker, thread or blocking-thread setting was given. Then a realtime
// single application gets no blocking threads; a single WSGI application gets `cpus` threads; a
// single ASGI application gets none and an ASGI executor unless realtime; with mounts, any WSGI
// mount brings `cpus` threads and any ASGI mount brings the executor. Otherwise the configured
// blocking thread count is used.
Topology _choose_topology(const ServeOptions& opts, bool is_asgi, int64_t cpus) {
  Topology t;
  bool mounts = !opts.mount_prefixes.empty();
  size_t asgi_count = opts.asgi_mounts.size();
  bool automatic = !opts.workers_set && !opts.threads_set && !opts.blocking_threads_set;
  if (automatic) {
    if (!mounts && opts.realtime) {
      t.blocking_threads = 0;
    } else if (!mounts) {
      t.blocking_threads = is_asgi ? 0 : cpus;
      t.asgi_executor = is_asgi && !opts.realtime;
    } else {
      t.blocking_threads = asgi_count < opts.mount_prefixes.size() ? cpus : 0;
      t.asgi_executor = asgi_count > 0;
    }
  } else {
    t.blocking_threads = opts.blocking_threads;
    if (mounts)
      t.asgi_executor = asgi_count > 0;
    else
      t.asgi_executor = is_asgi && !opts.realtime && opts.blocking_threads == 0;
  }
  // Threads go to the WSGI mounts' lanes in turn: with fewer threads than
  // lanes, a lane would take requests that no thread ever reads.
  const auto wsgi = static_cast<int64_t>(qv_wsgi::cli::wsgi_lanes(opts).size());
  // Example: 2 blocking threads and 3 WSGI lanes become 3 threads; a count of 0 stays 0.
  if (t.blocking_threads >= 1 && wsgi > t.blocking_threads) t.blocking_threads = wsgi;
  return t;
}

// asgi_inline is the opposite of the executor choice, and either an executor or blocking threads
// make the serving offloaded.
void _apply_topology(ServeOptions& opts, const Topology& topology) {
  opts.blocking_threads = topology.blocking_threads;
  opts.asgi_inline = !topology.asgi_executor;
  opts.offloaded = topology.asgi_executor || topology.blocking_threads > 0;
}

// "(auto)" marks a thread count chosen by _choose_topology's automatic case.
std::string _banner(const ServeOptions& opts, bool is_asgi, const Topology& topology) {
  std::string line = "\xF0\x9F\x94\xA5 qvserve: " + opts.served() + " on http://" + opts.address() +
                     " (protocol=" + (is_asgi ? "asgi" : "wsgi") +
                     " workers=" + std::to_string(opts.workers) + ")";
  if (topology.asgi_executor) {
    if (!opts.asgi_mounts.empty())
      line += " asgi-loop@" + qv_wsgi::cli::asgi_mount_names(opts);
    else
      line += " asgi-loop";
  }
  if (topology.blocking_threads >= 1) {
    line += " blocking-threads=" + std::to_string(topology.blocking_threads);
    if (!opts.workers_set && !opts.threads_set && !opts.blocking_threads_set) line += " (auto)";
  }
  if (opts.realtime) line += " realtime";
  if (opts.reload) line += " reload";
  return line;
}

// Fixed loop limits; a negative max_body or idle_timeout means unset and falls back to 4 MiB and
// 60 seconds. The access log is on when either the flag or the environment asks for it.
vintra_http::server_config::ServerConfig _loop_settings(const ServeOptions& opts,
                                                        const qv_http::config::AppConfig& env) {
  vintra_http::server_config::ServerConfig c;
  c.max_connections = 1024;
  c.max_requests_per_connection = 100;
  c.buffer_size = 4096;
  c.max_buffered_bytes = 2097152;
  c.max_body = opts.max_body < 0 ? 4194304 : opts.max_body;
  c.max_uri_length = 8192;
  c.max_header_bytes = 32768;
  c.header_timeout = 10;
  c.body_timeout = 30;
  c.idle_timeout = opts.idle_timeout < 0 ? 60 : opts.idle_timeout;
  c.max_unsent_bytes = 256 * 1024 * 1024;
  c.access_log = opts.access_log || env.access_log;
  c.metrics = opts.metrics;
  c.heartbeat_ms = env.sse_heartbeat_ms;
  c.tick_ms = env.app_tick_ms;
  return c;
}

namespace {

// Steps after the fork (or in the single process): Python, resolution, the
// topology and the hand-off. Returns the process's exit status.
int serve(ServeOptions& opts, NoTLSListener& listener, const vintra_http::broadcast::BroadcastBus& bus,
          int64_t lane) {
  bool is_asgi = false;
  try {
    // The application directory goes to the front of the Python path before any candidate is
    // imported.
    if (!opts.app_dir.empty()) qv_wsgi::app::prepend_to_path(opts.app_dir);
    is_asgi = opts.mount_prefixes.empty() ? _resolve_spec(opts) : _resolve_mounts(opts);
  } catch (const std::exception& e) {
    close_listener(listener);
    _fail_to_load(opts, e.what());
  }
  // Realtime can only be judged once the protocol is known, so this refusal comes after loading:
  // status 1 alone, kConfigErrorStatus under a supervisor.
  if (_realtime_refused(opts, is_asgi)) _refuse_after_load(opts, kRealtimeRefusal, 1);
  Topology topology = _choose_topology(opts, is_asgi, _online_cpus());
  _apply_topology(opts, topology);
  std::unique_ptr<qv_wsgi::handler::WSGIHandler> handler;
  try {
    handler = qv_wsgi::handler::WSGIHandler::build(opts, opts.workers > 1, false,
                                                   !topology.asgi_executor, "", -1);
  } catch (const std::exception& e) {
    close_listener(listener);
    _fail_to_load(opts, e.what());
  }
  print_line(_banner(opts, is_asgi, topology));

  vintra_http::server_config::ServerConfig settings =
      _loop_settings(opts, qv_http::config::AppConfig(8000));
  int shutdown_fd = -1;
  try {
    // On failure the listener is closed and the exception reaches main's handler, which prints it
    // and exits with 1.
    shutdown_fd = qv_http::signal::install_shutdown_signals();
  } catch (...) {
    close_listener(listener);
    throw;
  }
  int64_t lanes = static_cast<int64_t>(bus.read_ends.size());
  // A lane outside the bus gets no read end (-1); a write end is handed over only in realtime
  // mode.
  int bus_read = lane >= 0 && lane < lanes ? bus.read_ends[static_cast<size_t>(lane)] : -1;
  int bus_write = opts.realtime && lane >= 0 && lane < lanes ? bus.write_ends[static_cast<size_t>(lane)] : -1;
  // Any executor, blocking thread or ASGI mount needs the offloaded loop; otherwise the handler
  // runs on the loop's own thread.
  const bool worker_threads =
      topology.asgi_executor || topology.blocking_threads > 0 || !opts.asgi_mounts.empty();
  if (worker_threads) {
    // From here the loop owns the listener and closes it when it stops accepting.
    int listen_fd = listener.fd;
    listener.fd = -1;
    _serve_offloaded(opts, listen_fd, *handler, settings, shutdown_fd, topology.asgi_executor,
                     opts.asgi_mounts, qv_wsgi::cli::wsgi_lanes(opts), bus_read, bus_write);
  } else {
    // The inline path runs one event loop on a kqueue backend, wrapped so the interpreter is
    // released while waiting.
    auto backend = vintra_http::c::kqueue_backend::KqueueBackend::create();
    if (!backend) {
      close_listener(listener);
      throw vintra_http::utils::Error(backend.error().message());
    }
    int listen_fd = listener.fd;
    listener.fd = -1;
    // The interpreter is released while the loop waits in the kernel, so
    // an application's own threads run whenever the server is idle.
    qv_wsgi::threaded::DetachingBackend detaching(std::move(backend.value()));
    vintra_http::event_loop::run_event_loop(listen_fd, *handler, detaching, settings, "127.0.0.1", true,
                                            shutdown_fd, bus_read, nullptr, -1);
  }
  // Reached once the loop returns after shutdown; the applications are shut down and the status is
  // 0.
  handler->shutdown_apps();
  return 0;
}

}  // namespace

// Order: settings and flags, help, version and doctor, validation, bind, bus and shared page,
// environment exports, optional fork, then serving. Usage errors exit 2, start-up errors exit 1.
int main(int argc, char** argv) {
  // The program name is dropped; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string_view argv0 = argc > 0 && argv[0] ? argv[0] : "";
  NoTLSListener listener;
  try {
    qv_http::config::AppConfig env(8000);
    // Environment settings come first, and parse_args then lays the flags over them.
    ServeOptions opts = ServeOptions::from_config(env);
    try {
      qv_wsgi::cli::parse_args(args, opts);
    } catch (const qv_wsgi::cli::UsageError& e) {
      print_usage();
      // A flag error prints the usage and exits with status 2.
      _fail(e.what(), 2);
    }
    if (opts.help) {
      print_usage();
      return 0;
    }
    if (opts.version) {
      print_line(kVersionLine);
      return 0;
    }
    // The report goes out in one write, so nothing is lost to the _exit.
    if (opts.doctor) ::_exit(_run_doctor(opts));

    // A mistyped variable is said, never silently replaced: deployments may
    // rely on the default, so it still stands in.
    for (const auto& [name, value] : env.not_numbers) print_line(qv_http::config::not_a_number_line(name, value));
    // Unlike a mistyped number, an out-of-range QV_PORT stops start-up.
    if (!env.port_out_of_range.empty()) {
      print_usage();
      _fail("QV_PORT must be between 1 and 65535, got " + env.port_out_of_range, 2);
    }
    // An absent directory exits with 1, without the usage text.
    if (auto missing = _check_dirs(opts)) _fail(*missing, 1);
    // A conflict between workers and threads is a usage error, status 2.
    if (auto conflict = qv_http::config::threads_conflict(opts.workers, opts.threads)) {
      print_usage();
      _fail(*conflict, 2);
    }
    // A forced asgi protocol can be refused before binding; a detected one is refused only after
    // loading, in serve.
    if (opts.protocol == "asgi" && opts.realtime) {
      print_usage();
      _fail(kRealtimeRefusal, 2);
    }

    // On failure the bind error is the whole message, with status 1.
    BindOutcome bound = _bind_listener(opts, sleep_one_second);
    if (!bound.listener) _fail(bound.error, 1);
    listener = std::move(*bound.listener);

    // One lane per thread when threads is 2 or more, otherwise one per worker, and never fewer
    // than 1.
    int64_t lanes = opts.threads >= 2 ? opts.threads : opts.workers;
    vintra_http::broadcast::BroadcastBus bus;
    uint64_t page = 0;
    try {
      // The bus and its exported write fds exist before the fork, so every worker inherits them.
      bus = vintra_http::broadcast::BroadcastBus::create(lanes < 1 ? 1 : lanes);
      ::setenv("QV_BUS_WRITE_FDS", bus.write_fds_text().c_str(), 1);
      page = _map_shared_page(static_cast<int64_t>(bus.read_ends.size()));
    } catch (...) {
      close_listener(listener);
      throw;
    }
    ::setenv("QV_SHARED_ID_ADDR", std::to_string(page).c_str(), 1);
    // Publishers count in lane i's record what the lane could not take;
    // each lane's loop watches its own record, and names its thread there.
    for (size_t i = 0; i < bus.read_ends.size(); ++i) {
      // Lane i's record lies at kLanesAt + i * kLaneBytes into the page, the layout
      // _map_shared_page sized: lane 2 starts at kLanesAt + 2 * kLaneBytes.
      auto* record = reinterpret_cast<int64_t*>(page + qv_core::shared_page::kLanesAt +
                                                i * qv_core::shared_page::kLaneBytes);
      vintra_http::broadcast::watch_lane_drops(bus.read_ends[i], static_cast<int64_t>(i), record);
    }
    // QV_CORE_LIB is filled in only when it is unset or empty.
    const char* core_lib = ::getenv("QV_CORE_LIB");
    if (core_lib == nullptr || *core_lib == '\0') {
      if (auto lib = _core_lib_candidate(argv0)) ::setenv("QV_CORE_LIB", lib->c_str(), 1);
    }

    // PYTHONDONTWRITEBYTECODE stops Python writing .pyc files, so reloading leaves no compiled
    // files among the watched sources.
    if (opts.reload) ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    int64_t lane = 0;
    // The same rule as the supervised() helper.
    bool supervised = opts.workers > 1 || opts.reload;
    if (supervised) {
      // In each child fork_all returns that worker's lane, and serve uses it to pick the bus ends.
      qv_http::multiworker::WorkerSupervisor supervisor(opts.workers);
      if (opts.reload) supervisor.enable_reload(_reload_dirs(opts), ".py");
      try {
        lane = supervisor.fork_all();  // the parent never comes back
      } catch (...) {
        close_listener(listener);
        throw;
      }
    }
    // This process runs the loops: its publishers that must not wait never
    // do. A process forked or started from it has another pid, and waits
    // for its frames, since it may leave with them queued.
    ::setenv(qv_core::bus_writer::kServerPidVariable, std::to_string(::getpid()).c_str(), 1);
    int status = 0;
    // The threaded path serves every lane itself and leaves status at 0.
    if (opts.threads >= 2) {
      _serve_threaded(opts, listener, bus);
      close_listener(listener);
    } else {
      status = serve(opts, listener, bus, lane);
    }
    // A worker leaves at once: its parent's exit handlers are not its own.
    // What its publishers still queue is sent on or counted first.
    if (supervised) {
      // A forked worker leaves through _exit after the bus is left.
      qv_core::bus_writer::leave_published_bus();
      ::_exit(status);
    }
    // A single process returns from main, so normal exit handlers run.
    return status;
  } catch (const std::exception& e) {
    // Any escaping exception closes the listener, prints its bare message and exits with 1.
    close_listener(listener);
    print_line(e.what());
    ::_exit(1);
  }
}

}  // namespace qvserve
