// Arbitrary listen addresses ("host:port" as QV_HOST/--host and the port
// make them): the split either refuses them or gives a port of 0..65535 and a
// host that round-trips into the same address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv_wsgi/startup/qvserve.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  auto hp = qvserve::_split_address(address);
  if (!hp) return 0;
  check(hp->port >= 0 && hp->port <= 65535);
  size_t colon = address.rfind(':');
  check(colon != std::string_view::npos);
  std::string_view host = address.substr(0, colon);
  bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    check(host.back() == ']');
    check(hp->host == host.substr(1, host.size() - 2) ||
          (host == "[localhost]" && hp->host == "127.0.0.1"));
  } else {
    check(hp->host.find(':') == std::string::npos);
    check(hp->host == host || (host == "localhost" && hp->host == "127.0.0.1"));
  }
  // The port text is nothing but digits of that value.
  std::string_view port = address.substr(colon + 1);
  int64_t value = 0;
  for (char c : port) {
    check(c >= '0' && c <= '9');
    value = value * 10 + (c - '0');
    check(value <= 65535);
  }
  check(!port.empty() && value == hp->port);
  return 0;
}
