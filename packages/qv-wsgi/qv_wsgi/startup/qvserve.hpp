#pragma once
// startup/: flags and environment, the start-up sequence and the doctor report.
//
// The start-up of one qvserve process: environment and flags, directory and
// flag checks, the listening socket, the bus lanes and the shared event-id
// page (all before any fork), application resolution, the topology choice,
// the banner, the shutdown pipe and the hand-off to a serving loop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_http/config.hpp"
#include "qv_wsgi/startup/cli.hpp"
#include "vintra_http/server_config.hpp"

namespace qvserve {

using qv_wsgi::cli::ServeOptions;

inline constexpr std::string_view kVersionLine = "qvserve 0.16.0";

// Why --realtime is refused for ASGI applications (212 characters).
inline constexpr std::string_view kRealtimeRefusal =
    "--realtime requires a WSGI application: the QV-Hold contract is a response-header protocol "
    "for buffered WSGI responses, and an ASGI application streams through its own send() "
    "instead. Serve it without --realtime.";

// The bound, listening socket every loop of the process accepts on.
struct NoTLSListener {
  int fd = -1;
  std::string local_address;  // dotted quad read back from the socket
  int local_port = 0;         // host order
};

// The whole start-up; argv[0] is the program's path. Returns 0 after --help,
// --version and a normal end; every other end is an _exit with its status.
int main(int argc, char** argv);

// "qvserve: " + message as one line, then _exit(status): no clean-up runs.
[[noreturn]] void _fail(std::string_view message, int status);

// Whether --realtime is refused for the resolved applications: none of
// them is WSGI.
bool _realtime_refused(const ServeOptions& opts, bool is_asgi);

// The status of a refusal met once the applications are resolved: 78 in a
// supervised worker (every worker, and every respawn, would meet it
// again), else `alone`.
int _refusal_status(const ServeOptions& opts, int alone);

// _fail with _refusal_status; of the supervised workers that meet the
// refusal, only the first tells it.
[[noreturn]] void _refuse_after_load(const ServeOptions& opts, std::string_view message, int alone);

// The specs joined with ", ".
std::string _specs_tried(const std::vector<std::string>& specs);

// The --reload-dir list, or app_dir alone when it is empty.
std::vector<std::string> _reload_dirs(const ServeOptions& opts);

// Resolves the positional application (imports it); true when it is ASGI.
// A bare module tries its candidate specs and stores the one that worked.
// Throws std::runtime_error with the text to report.
bool _resolve_spec(ServeOptions& opts);

// Resolves every mount and fills asgi_mounts; true when one is ASGI.
bool _resolve_mounts(ServeOptions& opts);

// The first message of the directory checks ("app dir does not exist: ..."),
// or nothing when every directory exists.
std::optional<std::string> _check_dirs(const ServeOptions& opts);

struct HostPort {
  std::string host;  // brackets dropped, "localhost" as 127.0.0.1
  int port = 0;
};

// "host:port" split at its last ":"; nothing for an address error.
std::optional<HostPort> _split_address(std::string_view address);

// The failure line of a port that stayed in use (without "qvserve: ").
std::string _address_in_use(const ServeOptions& opts);
// "cannot listen on host:port: " and `reason`: every other listener failure.
std::string _cannot_listen(const ServeOptions& opts, std::string_view reason);

// The listener, or the line that says why there is none.
struct BindOutcome {
  std::optional<NoTLSListener> listener;
  std::string error;
};

// One socket, then listening with backlog 128. A port in use is retried,
// at most 5 attempts in all (the retry lines and dots are printed; `pause`
// runs between attempts). Any other failure (a host that is no IPv4
// address, an address not on this machine, no permission ...) ends it at
// once with the reason; the socket is closed.
using PauseFn = void (*)();
BindOutcome _bind_listener(const ServeOptions& opts, PauseFn pause);

// Maps and marks the shared page (the counter at 0) and returns its address:
// the event-id counter first, the workers' refusal count at byte 32, and
// from byte 64 the drop count of each of `lanes` bus lanes (more than one
// page when they need it).
// Throws utils::Error "mmap(MAP_SHARED|MAP_ANON) failed, errno: ...".
uint64_t _map_shared_page(int64_t lanes = 0);

// The first regular file among libqvcore.so beside the program (when argv0
// holds a "/") and packages/qv-core/libqvcore.so under the working directory.
std::optional<std::string> _core_lib_candidate(std::string_view argv0);

// Online processors clamped to 1..8.
int64_t _online_cpus();

struct Topology {
  int64_t blocking_threads = 0;
  bool asgi_executor = false;
};

// The automatic or configured choice between blocking threads, the ASGI
// executor and the plain loop.
Topology _choose_topology(const ServeOptions& opts, bool is_asgi, int64_t cpus);

// Writes blocking_threads, asgi_inline and offloaded back into the options.
void _apply_topology(ServeOptions& opts, const Topology& topology);

// The banner line, beginning "🔥 qvserve: ".
std::string _banner(const ServeOptions& opts, bool is_asgi, const Topology& topology);

// The loop's settings; `env` gives access_log, heartbeat and tick.
vintra_http::server_config::ServerConfig _loop_settings(const ServeOptions& opts,
                                                        const qv_http::config::AppConfig& env);

}  // namespace qvserve
