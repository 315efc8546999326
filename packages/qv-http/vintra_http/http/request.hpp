#pragma once
// The request record: one parsed request with its whole (de-chunked) body.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vintra_http/cookie/request_cookie_jar.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/uri.hpp"

namespace vintra_http::http::request {

using cookie::request_cookie_jar::RequestCookieJar;
using header::Headers;
using header::ParsedRequestHeaders;
using uri::URI;

// Why HTTPRequest::from_parsed built nothing; the loop answers 400.
class RequestBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HTTPRequest {
  // Always holds "content-length" (the body length), "connection", "host".
  Headers headers;
  RequestCookieJar cookies;
  URI uri;
  std::vector<uint8_t> body;
  std::string method;
  std::string protocol;
  int64_t slot = -1;  // connection slot of the loop; -1 for none
  std::string peer_address;
  int64_t peer_port = 0;

  // Takes every argument over, then sets "content-length" to the body
  // length, and "connection" ("keep-alive" for exactly "HTTP/1.1", else
  // "close") and "host" (the URI's host[:port]) when absent.
  HTTPRequest(URI uri, Headers headers, RequestCookieJar cookies, std::string method,
              std::string protocol, std::vector<uint8_t> body);

  // Builds the request the loop received; a chunked body's
  // "transfer-encoding" is dropped, as the body is already decoded. `address` is the text the loop
  // was started with ("127.0.0.1", or host:port); it only feeds the URI.
  // Throws RequestBuildError when the target is longer than
  // `max_uri_length` bytes or the URI cannot be parsed.
  static HTTPRequest from_parsed(const std::string& address, ParsedRequestHeaders&& parsed,
                                 std::vector<uint8_t>&& body, int64_t max_uri_length);
};

}  // namespace vintra_http::http::request
