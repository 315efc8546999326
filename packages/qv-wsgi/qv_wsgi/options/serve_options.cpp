/*
 * Fills serve options from the application config and derives from them the listen address, a
 * label of what is served, the mount indices that stay WSGI lanes, and the labels of the ASGI
 * mounts.
 */
#include "qv_wsgi/options/serve_options.hpp"

namespace qv_wsgi::cli {

namespace {

// The root mount is stored as an empty string and shown as "/".
std::string prefix_label(const std::string& stored) { return stored.empty() ? "/" : stored; }

}  // namespace

ServeOptions ServeOptions::from_config(const qv_http::config::AppConfig& cfg) {
  ServeOptions o;
  o.host = cfg.host;
  o.port = cfg.port;
  o.workers = cfg.workers;
  o.threads = cfg.threads;
  o.blocking_threads = cfg.blocking_threads;
  o.workers_set = cfg.workers_set;
  o.threads_set = cfg.threads_set;
  o.blocking_threads_set = cfg.blocking_threads_set;
  o.access_log = cfg.access_log;
  return o;
}

std::string ServeOptions::address() const { return host + ":" + std::to_string(port); }

std::string ServeOptions::served() const {
  // With no mounts the result is module:attr. Otherwise mount_modules and mount_attrs are read at
  // the same indices as mount_prefixes, so they need at least as many entries, giving for example
  // "/=m:a,/api=n:b".
  if (mount_prefixes.empty()) return module + ":" + attr;
  std::string out;
  for (size_t i = 0; i < mount_prefixes.size(); ++i) {
    if (i) out += ",";
    out += prefix_label(mount_prefixes[i]) + "=" + mount_modules[i] + ":" + mount_attrs[i];
  }
  return out;
}

// These are the mount indices not named in asgi_mounts. For example, with three mounts and
// asgi_mounts {1} the result is {0, 2}.
std::vector<int64_t> wsgi_lanes(const ServeOptions& opts) {
  std::vector<int64_t> lanes;
  for (size_t i = 0; i < opts.mount_prefixes.size(); ++i) {
    bool asgi = false;
    for (int64_t a : opts.asgi_mounts)
      if (a == static_cast<int64_t>(i)) asgi = true;
    if (!asgi) lanes.push_back(static_cast<int64_t>(i));
  }
  return lanes;
}

std::string asgi_mount_names(const ServeOptions& opts) {
  std::string out;
  bool first = true;
  for (int64_t a : opts.asgi_mounts) {
    // Indices outside the mount list are skipped, and the comma is placed only between names that
    // are kept.
    if (a < 0 || static_cast<size_t>(a) >= opts.mount_prefixes.size()) continue;
    if (!first) out += ",";
    first = false;
    out += prefix_label(opts.mount_prefixes[static_cast<size_t>(a)]);
  }
  return out;
}

}  // namespace qv_wsgi::cli
