// URI::parse on arbitrary text: it either succeeds or fails with the port
// message, and the decoded path never grows past the raw bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vintra_http/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vintra_http::uri::URI u = vintra_http::uri::URI::parse(text);
    if (u.source != text) std::abort();
    if (u.target.empty() || u.target[0] != '/') std::abort();
    if (u.path.size() > u.target.size()) std::abort();
    if (u.raw_query.size() >= u.target.size() && !u.raw_query.empty()) std::abort();
    for (const auto& kv : u.query_params) {
      if (kv.first.empty()) std::abort();
    }
  } catch (const vintra_http::uri::URIParseError& e) {
    static const std::string_view prefix =
        "URI.parse: Failed to convert port number from a String to Integer, received: ";
    if (std::string_view(e.what()).substr(0, prefix.size()) != prefix) std::abort();
  }
  return 0;
}
