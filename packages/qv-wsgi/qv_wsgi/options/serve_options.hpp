#pragma once
// options/: the merged start-up settings of one process (defaults, then QV_*
// variables, then flags). Start-up fills them; the handler and the serving
// topologies only read them, so they sit below both.
#include <cstdint>
#include <string>
#include <vector>

#include "qv_http/config.hpp"

namespace qv_wsgi::cli {

struct ServeOptions {
  std::string module;
  std::string attr = "application";
  bool attr_explicit = false;
  // The four mount lists always have the same length; entry i is mount i,
  // served on lane i. Prefixes are stored without trailing "/".
  std::vector<std::string> mount_prefixes;
  std::vector<std::string> mount_modules;
  std::vector<std::string> mount_attrs;
  std::vector<int64_t> asgi_mounts;
  std::vector<bool> mount_attr_explicit;
  std::string protocol = "auto";
  std::string host = "0.0.0.0";
  int64_t port = 8000;
  int64_t workers = 1;
  int64_t threads = 1;
  int64_t blocking_threads = 0;
  bool workers_set = false;
  bool threads_set = false;
  bool blocking_threads_set = false;
  bool asgi_inline = true;
  bool offloaded = false;
  std::string app_dir = ".";
  std::vector<std::string> static_prefixes;
  std::vector<std::string> static_dirs;
  std::string static_cache_control;
  bool access_log = false;
  int64_t max_body = -1;      // -1 = not given (start-up uses 4194304)
  int64_t idle_timeout = -1;  // -1 = not given (start-up uses 60)
  bool metrics = false;
  bool realtime = false;
  bool reload = false;
  std::vector<std::string> reload_dirs;
  std::string health_path;
  bool help = false;
  bool version = false;
  bool doctor = false;

  // Defaults with the environment's fields (host to blocking_threads_set,
  // access_log) copied from `cfg`.
  static ServeOptions from_config(const qv_http::config::AppConfig& cfg);

  // "host:port", never bracketed.
  std::string address() const;
  // "module:attr", or "prefix=module:attr,..." with "/" for the empty prefix.
  std::string served() const;
};

// Indices of the mounts that are not ASGI, ascending; empty without mounts.
std::vector<int64_t> wsgi_lanes(const ServeOptions& opts);
// Prefixes of the ASGI mounts ("/" for the empty one), joined with ",".
std::string asgi_mount_names(const ServeOptions& opts);

}  // namespace qv_wsgi::cli
