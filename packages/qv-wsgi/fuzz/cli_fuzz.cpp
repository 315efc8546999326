// Arbitrary command lines (arguments split on NUL bytes): the parser either
// accepts them with consistent lists, or refuses them with a message and
// leaves the options as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_wsgi/startup/cli.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The argument list starts with one empty string, so bytes before the first NUL form the first
  // argument and each NUL starts another. For example, "a\0b" gives {"a", "b"}, "a\0" gives {"a",
  // ""}, and empty input gives {""}.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  qv_wsgi::cli::ServeOptions o;
  try {
    qv_wsgi::cli::parse_args(args, o);
  } catch (const qv_wsgi::cli::UsageError& e) {
    check(std::string(e.what()).size() > 0);
    check(o.mount_prefixes.empty() && o.static_prefixes.empty() && o.module.empty());
    check(o.port == 8000 && o.host == "0.0.0.0" && !o.help);
    return 0;
  }
  size_t n = o.mount_prefixes.size();
  // Each mount is held as four parallel lists, and an accepted parse keeps them the same length.
  check(o.mount_modules.size() == n && o.mount_attrs.size() == n &&
        o.mount_attr_explicit.size() == n);
  check(o.static_prefixes.size() == o.static_dirs.size());
  // There must be something to serve unless help, version or doctor was asked for. Mounts and a
  // single module never come together.
  check(n > 0 || !o.module.empty() || o.help || o.version || o.doctor);
  check(n == 0 || o.module.empty());
  check(o.port >= 1 && o.port <= 65535 && o.workers >= 1 && o.threads >= 1);
  check(o.protocol == "auto" || o.protocol == "wsgi" || o.protocol == "asgi");
  check(!o.host.empty() && !o.app_dir.empty());
  check(o.max_body >= -1 && o.idle_timeout >= -1 && o.blocking_threads >= 0);
  for (size_t i = 0; i < n; ++i) {
    // A mount prefix may be empty but never ends in '/', and no two mounts share a prefix.
    check(o.mount_prefixes[i].empty() || o.mount_prefixes[i].back() != '/');
    check(!o.mount_modules[i].empty() && !o.mount_attrs[i].empty());
    for (size_t j = 0; j < i; ++j) check(o.mount_prefixes[i] != o.mount_prefixes[j]);
  }
  for (const auto& p : o.static_prefixes) check(!p.empty() && p[0] == '/');
  check(o.health_path.empty() || o.health_path[0] == '/');
  (void)o.served();
  (void)o.address();
  return 0;
}
