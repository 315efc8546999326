#include "qv_core/out.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace qv_core {

namespace {
void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void print_line(std::string_view text) {
  // Build the line first so it leaves in one write.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_all(line.data(), line.size());
}

void print_raw(std::string_view text) { write_all(text.data(), text.size()); }

}  // namespace qv_core
