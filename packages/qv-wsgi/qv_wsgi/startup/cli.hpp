#pragma once
// The command-line parser that applies the flags on top of the settings.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_wsgi/options/serve_options.hpp"

namespace qv_wsgi::cli {

// A usage error; what() is the message start-up prints after "qvserve: ".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The full usage text, every line ended by "\n".
std::string_view usage_text();

// Applies `args` (without the program name) on top of `opts`. Throws
// UsageError at the first fault and then leaves `opts` unchanged.
void parse_args(const std::vector<std::string>& args, ServeOptions& opts);

// Validates and stores one value option (name with its leading "--").
void _apply(ServeOptions& opts, std::string_view name, std::string_view value);

// 1 to 18 ASCII digits after stripping, else UsageError
// "<option> must be a number, got '<value>'".
int64_t parse_int(std::string_view value, std::string_view option);
// Bytes, with an optional k/m/g suffix (either case).
int64_t parse_size(std::string_view value);

struct AppSpec {
  std::string module;
  std::string attr;
};
// MODULE[:ATTR]; the attribute defaults to "application".
AppSpec parse_app_spec(std::string_view spec);

// What a bare MODULE also tries, in order: M:application, M.asgi:application,
// M.wsgi:application, M:app, M.main:app.
std::vector<std::string> discovery_specs(const std::string& module);

}  // namespace qv_wsgi::cli
