/*
 * WSGIHandler builds one or more mounted WSGI apps from the serve options. It answers static
 * files, the health path and blocked internal paths itself, and hands every other request to the
 * app whose prefix matches the path; realtime handlers then pass the response through apply_hold.
 * The SSE and WebSocket registries and the per-slot vectors get kSlotTableSize slots only when
 * realtime or offload is on, and are empty otherwise. Notify fds per lane and per WebSocket pool
 * live in vectors grown on demand, with -1 for an unset entry.
 */
#include "qv_wsgi/handler/handler.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "qv_core/out.hpp"
#include "qv_wsgi/handler/hold.hpp"
#include "vintra_http/offload/match.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::handler {

using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;
using vintra_http::header::Headers;

namespace {

// Each JSON answer carries an empty cookie jar and HTTP/1.1.
HTTPResponse json_answer(std::string_view body, int64_t status, std::string text) {
  Headers headers;
  headers.set("content-type", "application/json");
  return HTTPResponse(vintra_http::io::bytes::ByteView(body), std::move(headers), ResponseCookieJar{}, status,
                      std::move(text), "HTTP/1.1");
}

std::unique_ptr<app::WSGIApp> make_app(const cli::ServeOptions& opts, const std::string& module,
                                       const std::string& attr, const std::string& script_name,
                                       bool multiprocess, bool multithread, bool lifespan,
                                       const std::string& project_path) {
  // The port is passed as decimal text.
  return std::make_unique<app::WSGIApp>(module, opts.host, std::to_string(opts.port), attr, project_path,
                                        multiprocess, multithread, opts.protocol, lifespan, script_name);
}

}  // namespace

WSGIHandler::WSGIHandler(std::unique_ptr<app::WSGIApp> app, std::vector<StaticFiles> statics_in, bool realtime_in,
                         std::string health_path_in, bool offload, std::string prefix)
    : statics(std::move(statics_in)),
      sse_registry((realtime_in || offload) ? kSlotTableSize : 0),
      ws_registry((realtime_in || offload) ? kSlotTableSize : 0),
      realtime(realtime_in),
      health_path(std::move(health_path_in)) {
  apps.push_back(std::move(app));
  prefixes.push_back(std::move(prefix));
  // Every per-slot vector shares the registries' size. ws_lane starts at -2 and ws_mount at -1 for
  // each slot.
  const auto n = static_cast<size_t>((realtime_in || offload) ? kSlotTableSize : 0);
  close_after_drain.assign(n, 0);
  stream_id.assign(n, 0);
  ws_lane.assign(n, -2);
  claim_lost.assign(n, 0);
  ws_in_charged.assign(n, 0);
  ws_in_acked.assign(n, 0);
  ws_parked.resize(n);
  ws_mount.assign(n, -1);
}

std::vector<StaticFiles> WSGIHandler::mounts_for(const cli::ServeOptions& opts) {
  std::vector<StaticFiles> mounts;
  mounts.reserve(opts.static_prefixes.size());
  // Prefixes and directories pair by index; extra entries on the longer list are ignored.
  for (size_t i = 0; i < opts.static_prefixes.size() && i < opts.static_dirs.size(); ++i) {
    mounts.emplace_back(opts.static_prefixes[i], opts.static_dirs[i], opts.static_cache_control);
  }
  return mounts;
}

std::unique_ptr<WSGIHandler> WSGIHandler::build(const cli::ServeOptions& opts, bool multiprocess, bool multithread,
                                                bool lifespan, const std::string& project_path,
                                                int64_t mount_index) {
  const auto n_mounts = static_cast<int64_t>(opts.mount_prefixes.size());
  // Without mounts, the single app comes from module and attr, with an empty script name and
  // prefix.
  if (n_mounts == 0) {
    auto app = make_app(opts, opts.module, opts.attr, "", multiprocess, multithread, lifespan, project_path);
    return std::make_unique<WSGIHandler>(std::move(app), mounts_for(opts), opts.realtime, opts.health_path,
                                         opts.offloaded, "");
  }
  // A negative mount_index builds every mount into one handler, starting at index 0. A
  // non-negative index builds only that mount.
  const int64_t first = mount_index >= 0 ? mount_index : 0;
  if (first >= n_mounts) {
    throw std::out_of_range("mount index " + std::to_string(first) + " out of range for " +
                            std::to_string(n_mounts) + " mounts");
  }
  auto mount_app = [&](int64_t i) {
    const auto k = static_cast<size_t>(i);
    // at() throws std::out_of_range when mount_modules or mount_attrs is shorter than
    // mount_prefixes.
    return make_app(opts, opts.mount_modules.at(k), opts.mount_attrs.at(k), opts.mount_prefixes[k], multiprocess,
                    multithread, lifespan, project_path);
  };
  auto handler = std::make_unique<WSGIHandler>(mount_app(first), mounts_for(opts), opts.realtime,
                                               opts.health_path, opts.offloaded,
                                               opts.mount_prefixes[static_cast<size_t>(first)]);
  if (mount_index < 0) {
    for (int64_t i = 1; i < n_mounts; ++i) {
      handler->apps.push_back(mount_app(i));
      handler->prefixes.push_back(opts.mount_prefixes[static_cast<size_t>(i)]);
    }
  }
  return handler;
}

std::unique_ptr<WSGIHandler> WSGIHandler::make(const ThreadContext& ctx) {
  // multiprocess is set when more than one worker runs, multithread is always true, and lifespan
  // follows asgi_inline. The lane is passed as the mount index, so a negative lane loads every
  // mount.
  auto handler = build(ctx.opts, ctx.opts.workers > 1, true, ctx.opts.asgi_inline, "", ctx.lane);
  handler->thread_index = ctx.index;
  handler->stream_fd = ctx.stream_fd;
  handler->local_routes_first_flag = !ctx.offloaded;
  handler->lane = ctx.lane;
  handler->hold_fd = ctx.hold_fd;
  // Apps become stream-capable only when offloaded and given a stream fd.
  if (ctx.offloaded && ctx.stream_fd >= 0) {
    for (auto& app : handler->apps) app->bridge.set_stream_capable(true);
  }
  return handler;
}

HTTPResponse WSGIHandler::health_response() const {
  // Example: realtime with 3 subscribers and 1 socket gives
  // {"status":"ok","subscribers":3,"sockets":1}; without realtime only {"status":"ok"}.
  std::string body = "{\"status\":\"ok\"";
  if (realtime) {
    body += ",\"subscribers\":" + std::to_string(sse_registry.active_count());
    body += ",\"sockets\":" + std::to_string(ws_registry.active_count());
  }
  body += '}';
  return json_answer(body, 200, "OK");
}

std::optional<HTTPResponse> WSGIHandler::serve_local(const HTTPRequest& request) {
  // Static mounts are tried in order before the health path, so a mount that serves the health
  // path wins. Internal message paths get a 404 only when realtime is on.
  for (const StaticFiles& mount : statics) {
    if (auto resp = mount.serve(request)) return resp;
  }
  const std::string& path = request.uri.path;
  if (!health_path.empty() && path == health_path) return health_response();
  if (realtime && hold::is_internal_message_path(path, prefixes))
    return json_answer("{\"error\":\"not found\"}", 404, "Not Found");
  return std::nullopt;
}

bool WSGIHandler::direct_job(int64_t slot) {
  // Returns true whenever a hook is set, even if it threw: exceptions are printed and swallowed,
  // so a job never unwinds into the loop.
  if (!direct_job_hook) return false;
  try {
    direct_job_hook(*this, slot);
  } catch (const std::exception& e) {
    qv_core::print_line(std::string("inverted executor: direct job raised: ") + e.what());
  } catch (...) {
    qv_core::print_line("inverted executor: direct job raised: unknown error");
  }
  return true;
}

HTTPResponse WSGIHandler::func(const HTTPRequest& request) {
  if (auto local = serve_local(request)) return std::move(*local);
  const int64_t idx = vintra_http::offload::match_path_prefix(prefixes, request.uri.path);
  // A path that matches no mounted prefix is answered here with 404 and never reaches an app.
  if (idx < 0) return json_answer("{\"error\":\"no application mounted at this path\"}", 404, "Not Found");
  current_mount = idx;
  app::WSGIApp& app = *apps[static_cast<size_t>(idx)];
  // Only the server sets the message headers; a client's copies would let
  // it pass an ordinary request off as a WebSocket message of any slot.
  bool spoofed = false;
  const auto& headers = request.headers;
  for (int64_t i = 0; i < headers.count() && !spoofed; ++i) {
    // Names are stored lower-case, and every message header starts "qv-":
    // one look at each name instead of a search per message header.
    const std::string_view name = headers.name_at(i).sv();
    if (name.size() < 3 || name[0] != 'q' || name[1] != 'v' || name[2] != '-') continue;
    for (std::string_view m : hold::kMessageHeaders) spoofed = spoofed || name == m;
  }
  HTTPResponse response = [&] {
    if (!spoofed) return app.serve(request);
    // Only a spoofed request is copied. Every occurrence of each message header is popped, since a
    // name may appear more than once.
    HTTPRequest cleaned = request;
    for (std::string_view name : hold::kMessageHeaders) {
      while (cleaned.headers.contains(name)) cleaned.headers.pop(name);
    }
    return app.serve(cleaned);
  }();
  if (!realtime) return response;
  return apply_hold(request, std::move(response));
}

HTTPResponse WSGIHandler::after_response(std::string_view, std::string_view, HTTPResponse response) {
  // x-thread is added only when the handler has a non-negative thread index.
  if (thread_index >= 0) response.headers.set("x-thread", std::to_string(thread_index));
  return response;
}

bool WSGIHandler::is_slot_streaming(int64_t slot) {
  return sse_registry.is_slot_streaming(slot) || ws_registry.is_slot_streaming(slot);
}

void WSGIHandler::set_lane_notify(int64_t lane_index, int64_t fd) {
  // A negative lane throws here, while set_ws_pool_notify folds a negative index to 0.
  if (lane_index < 0) throw std::invalid_argument("set_lane_notify: negative lane " + std::to_string(lane_index));
  const auto i = static_cast<size_t>(lane_index);
  if (lane_notify_fds.size() <= i) lane_notify_fds.resize(i + 1, -1);
  lane_notify_fds[i] = fd;
  if (default_notify_fd < 0) default_notify_fd = fd;
}

void WSGIHandler::set_ws_pool_notify(int64_t index, int64_t fd) {
  const auto i = static_cast<size_t>(index >= 0 ? index : 0);
  if (ws_pool_notify_fds.size() <= i) ws_pool_notify_fds.resize(i + 1, -1);
  ws_pool_notify_fds[i] = fd;
}

// Returns the decimal field after the (n+1)-th '/', or -1 when that slash is missing or ends the
// url, a non-digit appears, or the value overflows. A field ended at once by another '/' reads as
// 0. Example: "/x/7/y" with n=1 finds slashes at 0 and 2, then reads digits up to the next '/',
// giving 7.
int64_t WSGIHandler::_parse_url_number(std::string_view url, int64_t n) {
  size_t pos = 0;
  for (int64_t seen = 0; seen <= n; ++seen) {
    pos = url.find('/', seen == 0 ? 0 : pos + 1);
    if (pos == std::string_view::npos) return -1;
  }
  if (pos + 1 >= url.size()) return -1;
  int64_t value = 0;
  for (size_t i = pos + 1; i < url.size() && url[i] != '/'; ++i) {
    const char c = url[i];
    if (c < '0' || c > '9') return -1;
    // A field too long for 64 bits names nothing.
    if (value > (INT64_MAX - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int64_t WSGIHandler::_notify_fd_for(std::string_view url) const {
  const int64_t n = _parse_url_number(url, 1);
  // Falls back to default_notify_fd (the fd set by set_lane_notify while it was still negative)
  // when the second url field is absent, out of range or unset.
  if (n >= 0 && n < static_cast<int64_t>(lane_notify_fds.size()) && lane_notify_fds[static_cast<size_t>(n)] >= 0) {
    return lane_notify_fds[static_cast<size_t>(n)];
  }
  return default_notify_fd;
}

void WSGIHandler::loop_ended() {
  // A release store, so a thread that reads loop_ended with acquire also sees what this thread
  // wrote before it.
  if (offload_pool != nullptr) offload_pool->loop_ended.store(true, std::memory_order_release);
  outbox.loop_ended();
}

void WSGIHandler::shutdown_apps() noexcept {
  // Apps shut down in reverse of the order they were built, so the first mount goes last.
  for (auto it = apps.rbegin(); it != apps.rend(); ++it) (*it)->shutdown();
}

}  // namespace qv_wsgi::handler
