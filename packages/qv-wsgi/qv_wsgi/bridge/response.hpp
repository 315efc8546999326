#pragma once
// build_response: what an application returned (status, header list, body)
// screened and turned into the response record the loop encodes. Nothing
// the application gives can split the status line or inject a header line.
#include <cstdint>
#include <string>
#include <string_view>

#include "qv_wsgi/bridge/bridge.hpp"
#include "vintra_http/http/response.hpp"

namespace qv_wsgi::response {

using vintra_http::http::response::HTTPResponse;

struct StatusLine {
  int64_t code;
  std::string text;
};

// "200 OK" -> {200, "OK"}. A code that does not parse as a base-10 integer,
// or lies outside 100..999, gives {500, "Internal Server Error"}; a reason
// holding NUL, CR or LF becomes empty.
StatusLine parse_status(std::string_view status);

// Whether `name` is an HTTP token (RFC 9110): one or more of the letters,
// digits and !#$%&'*+-.^_`|~. Other response header names are refused.
bool is_header_token(std::string_view name);

// Builds the response. `headers` is any iterable of pairs indexable by 0
// and 1 (str, or bytes taken as Latin-1); `body` must be bytes unless
// `streamed`. `head_request` keeps the application's own content-length
// (the body of a HEAD answer is dropped by the loop, its length is not).
// Throws capi::PyError with the Python text when the headers cannot be
// read, a name or value is not Latin-1, or a buffered body is not bytes,
// and with "response header name is not a token: " and the quoted name
// for a name that is no HTTP token. Names or values holding NUL, CR or LF
// are dropped. 1xx, 204 and 304 answers lose their body and any length.
// A large exact bytes body is not copied: the response holds the object.
HTTPResponse build_response(const bridge::PyBridge& bridge, std::string_view status,
                            capi::PyObject* headers, capi::PyObject* body, bool streamed,
                            bool head_request = false);

}  // namespace qv_wsgi::response
