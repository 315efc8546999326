/*
 * Turns the parser's output into the request record the application sees. from_parsed checks the
 * target length, builds the cookie jar from the raw cookie header values, drops
 * "transfer-encoding" for a chunked body and builds the URI, either directly for a plain path or
 * through URI::parse. The constructor then fills in "content-length", "connection" and "host", so
 * every request leaves here with all three.
 */
#include "vintra_http/http/request.hpp"

#include <utility>

namespace vintra_http::http::request {

HTTPRequest::HTTPRequest(URI uri_in, Headers headers_in, RequestCookieJar cookies_in,
                         std::string method_in, std::string protocol_in, std::vector<uint8_t> body_in)
    : headers(std::move(headers_in)),
      cookies(std::move(cookies_in)),
      uri(std::move(uri_in)),
      body(std::move(body_in)),
      method(std::move(method_in)),
      protocol(std::move(protocol_in)) {
  // The length of the body actually read, whatever the client claimed.
  headers.set_int("content-length", static_cast<int64_t>(body.size()));
  // The match is on the exact string, so "HTTP/1.0" or any other protocol text gets "close".
  if (!headers.contains("connection")) headers.set("connection", protocol == "HTTP/1.1" ? "keep-alive" : "close");
  if (!headers.contains("host")) {
    if (uri.port) {
      headers.set("host", uri.host + ":" + std::to_string(*uri.port));
    } else {
      headers.set("host", uri.host);
    }
  }
}

HTTPRequest HTTPRequest::from_parsed(const std::string& address, ParsedRequestHeaders&& parsed_in,
                                     std::vector<uint8_t>&& body_in, int64_t max_uri_length) {
  // Both arguments are taken over before any check, so the caller's objects are consumed even when
  // this throws.
  ParsedRequestHeaders parsed = std::move(parsed_in);
  std::vector<uint8_t> body = std::move(body_in);
  const std::string& target = parsed.path;
  // A target exactly max_uri_length bytes long still passes; one more byte is rejected.
  if (static_cast<int64_t>(target.size()) > max_uri_length) throw RequestBuildError("URI too long");

  RequestCookieJar jar = RequestCookieJar::from_header_values(parsed.cookies);
  // The body arrives de-chunked: the application sees one framing, the
  // content-length set below, and no chunked coding to undo a second time.
  if (parsed.is_chunked_body()) parsed.headers.pop("transfer-encoding");

  URI uri;
  // "/index.html" takes the shortcut, while "/a?b=1", "/a%20b", "*" or an empty target go through
  // URI::parse. Without '%' or '?' there is nothing to decode or split off.
  if (!target.empty() && target.front() == '/' && target.find_first_of("%?") == std::string::npos) {
    // A plain path needs no parsing.
    uri.scheme = "http";
    uri.host = address;
    uri.port.reset();
    uri.parsed_path = target;
    uri.path = target;
    uri.source = target;
    uri.target = target;
    uri.raw_query.clear();
    uri.query_params.clear();
  } else {
    try {
      uri = URI::parse(address + target);
    } catch (const uri::URIParseError& e) {
      throw RequestBuildError(e.what());
    }
  }
  return HTTPRequest(std::move(uri), std::move(parsed.headers), std::move(jar), std::move(parsed.method),
                     std::move(parsed.protocol), std::move(body));
}

}  // namespace vintra_http::http::request
