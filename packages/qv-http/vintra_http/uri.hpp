#pragma once
// Request targets: split into scheme, host, port, path and query, with the
// path and the query parameters percent-decoded.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vintra_http::uri {

// The one failure of URI::parse: a port that is not a number.
class URIParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct URI {
  std::string parsed_path = "/";
  std::string scheme = "http";
  std::string path = "/";
  std::string raw_query;
  std::unordered_map<std::string, std::string> query_params;
  std::string host;
  std::optional<uint16_t> port;
  std::string source;
  std::string target = "/";

  // Parses scheme "://" userinfo "@" host ":" port path "?" query. Throws
  // URIParseError when the port text is empty or does not fit 64 bits.
  static URI parse(std::string_view text);
};

// Percent-decoding. `expand_plus` turns "+" into a space first (query
// form). Decoded bytes equal to a one-byte entry of `keep_encoded` are
// written back as "%XX" in upper case. Malformed escapes stay as they are.
std::string unquote(std::string_view text, const std::vector<std::string>& keep_encoded,
                    bool expand_plus);

}  // namespace vintra_http::uri
