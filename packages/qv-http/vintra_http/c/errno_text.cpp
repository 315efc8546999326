#include "vintra_http/c/errno_text.hpp"

#include <string.h>

namespace vintra_http::c::errno_text {

namespace {
// strerror_r comes in two shapes (XSI returns int, GNU returns the text).
[[maybe_unused]] const char* picked(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* picked(const char* text, const char*) { return text; }
}  // namespace

std::string describe_errno(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = picked(::strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return std::string(text);
}

utils::Error errno_error(std::string_view prefix, int err) {
  std::string msg(prefix);
  msg += describe_errno(err);
  return utils::Error(std::move(msg));
}

}  // namespace vintra_http::c::errno_text
