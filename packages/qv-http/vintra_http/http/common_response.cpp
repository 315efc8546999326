/*
 * Builds the fixed plain-text error responses. Each public function passes plain its status code,
 * reason phrase and body text, so only the 500 response has a body that differs from its reason
 * phrase.
 */
#include "vintra_http/http/common_response.hpp"

namespace vintra_http::http::common_response {

namespace {

HTTPResponse plain(int64_t code, const char* status_text, const char* body) {
  return HTTPResponse(io::bytes::ByteView(body), header::Headers{{"content-type", "text/plain"}},
                      response::ResponseCookieJar(), code, status_text, "HTTP/1.1");
}

}  // namespace

HTTPResponse BadRequest() { return plain(400, "Bad Request", "Bad Request"); }
HTTPResponse PayloadTooLarge() { return plain(413, "Payload Too Large", "Payload Too Large"); }
HTTPResponse URITooLong() { return plain(414, "URI Too Long", "URI Too Long"); }
HTTPResponse RequestTimeout() { return plain(408, "Request Timeout", "Request Timeout"); }
HTTPResponse NotImplemented() { return plain(501, "Not Implemented", "Not Implemented"); }
HTTPResponse InternalError() { return plain(500, "Internal Server Error", "Failed to process request"); }

}  // namespace vintra_http::http::common_response
