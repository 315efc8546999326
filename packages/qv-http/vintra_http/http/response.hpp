#pragma once
// The response record every answer travels in, and its encoder.
#include <cstdint>
#include <string>
#include <vector>

#include "vintra_http/cookie/response_cookie_jar.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/http/held_body.hpp"
#include "vintra_http/io/bytes.hpp"

namespace vintra_http::http::response {

using cookie::response_cookie_jar::ResponseCookieJar;
using header::Headers;
using io::bytes::ByteView;

struct HTTPResponse {
  Headers headers;            // names lower-case, insertion order
  ResponseCookieJar cookies;  // written as set-cookie lines
  std::vector<uint8_t> body;  // empty for file and streamed bodies
  // A large body its producer keeps, sent behind `body` without a copy;
  // the encoder copies it only into a whole-message encoding.
  held_body::HeldBody held;
  int64_t status_code = 200;
  std::string status_text;
  std::string protocol;
  // The body follows as chunks; no body, no content-length.
  bool streamed = false;
  // A file range forms the body; -1 when there is none. The record does not
  // close it: whoever takes the response over for sending does.
  int64_t file_fd = -1;
  int64_t file_offset = 0;
  int64_t file_length = 0;
  int64_t stream_id = 0;

  // Both forms add, when the headers lack them, "content-type:
  // application/octet-stream", "connection: keep-alive" and "content-length"
  // with the body length, in that order; a 304 gains neither the type nor
  // the length, a 204 no length. This one copies the body.
  HTTPResponse(ByteView body, Headers headers, ResponseCookieJar cookies, int64_t status_code,
               std::string status_text, std::string protocol);
  // This one takes the body list over.
  HTTPResponse(std::vector<uint8_t>&& body, Headers headers, ResponseCookieJar cookies,
               int64_t status_code, std::string status_text, std::string protocol);

  // Turns the response into a file response: body freed, the file range
  // recorded, "content-length" set to `length`.
  static HTTPResponse set_file_body(HTTPResponse&& response, int64_t fd, int64_t offset, int64_t length);

  // The wire bytes of the response: status line, "server: vintra_http",
  // a date line only when the headers hold no "date", the headers, the
  // set-cookie lines, a blank line, the body. Both consume the response.
  static std::vector<uint8_t> encode(HTTPResponse&& response);
  // Writes into `buffer` from length 0, reusing its capacity; returns it
  // holding exactly the encoded response.
  static std::vector<uint8_t> encode_into(HTTPResponse&& response, std::vector<uint8_t>&& buffer);

 private:
  void add_default_headers();
};

}  // namespace vintra_http::http::response
