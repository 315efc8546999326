/*
 * Builds and serialises the response record. Both constructors take over the headers and cookies,
 * either copy or take over the body, and then add the default headers. set_file_body swaps the
 * in-memory body for a file range. encode and encode_into write the status and server lines, a
 * date line when needed, the headers, the set-cookie lines, a blank line, then `body` and `held`.
 * Neither encoder reads the file range or the `streamed` flag, so those bodies must be sent by
 * whoever takes the response over.
 */
#include "vintra_http/http/response.hpp"

#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "vintra_http/http/date.hpp"

namespace vintra_http::http::response {

HTTPResponse::HTTPResponse(ByteView body_view, Headers headers_in, ResponseCookieJar cookies_in,
                           int64_t code, std::string text, std::string proto)
    : headers(std::move(headers_in)),
      cookies(std::move(cookies_in)),
      body(body_view.data(), body_view.data() + body_view.size()),
      status_code(code),
      status_text(std::move(text)),
      protocol(std::move(proto)) {
  add_default_headers();
}

HTTPResponse::HTTPResponse(std::vector<uint8_t>&& body_in, Headers headers_in,
                           ResponseCookieJar cookies_in, int64_t code, std::string text,
                           std::string proto)
    : headers(std::move(headers_in)),
      cookies(std::move(cookies_in)),
      body(std::move(body_in)),
      status_code(code),
      status_text(std::move(text)),
      protocol(std::move(proto)) {
  add_default_headers();
}

void HTTPResponse::add_default_headers() {
  // A cache merges a 304's headers into the stored response: a default
  // type or a zero length there would overwrite the real ones. A 204 has
  // no content to measure.
  const bool not_modified = status_code == 304;
  if (!not_modified && !headers.contains("content-type")) headers.set("content-type", "application/octet-stream");
  if (!headers.contains("connection")) headers.set("connection", "keep-alive");
  if (!not_modified && status_code != 204 && !headers.contains("content-length"))
    headers.set_int("content-length", static_cast<int64_t>(body.size()));
}

HTTPResponse HTTPResponse::set_file_body(HTTPResponse&& response, int64_t fd, int64_t offset, int64_t length) {
  HTTPResponse r = std::move(response);
  // Swapping with an empty list frees the body's memory; clear() would keep the capacity.
  std::vector<uint8_t>().swap(r.body);
  r.held.reset();
  r.file_fd = fd;
  r.file_offset = offset;
  r.file_length = length;
  // This replaces any length the constructor derived from the old body, which is now empty.
  r.headers.set_int("content-length", length);
  return r;
}

namespace {

// The status line and the server line, composed on the stack and copied
// once when they fit.
void write_status_lines(io::bytes::ByteWriter& w, const std::string& protocol, int64_t code,
                        const std::string& text) {
  static constexpr std::string_view server = "\r\nserver: vintra_http\r\n";
  char line[256];
  // The extra 24 bytes cover the two spaces and the longest decimal code: format_int64 writes at
  // most 20 characters, as for INT64_MIN. "HTTP/1.1", "OK" and the 23-byte server line need 8 + 2
  // + 23 + 24 = 57 bytes, which fits in 256. A status text of a couple of hundred bytes falls back
  // to the slower variadic write.
  if (protocol.size() + text.size() + server.size() + 24 > sizeof line) {
    w.write(protocol, " ", code, " ", text, server);
    return;
  }
  char* d = line;
  std::memcpy(d, protocol.data(), protocol.size());
  d += protocol.size();
  *d++ = ' ';
  d += io::bytes::format_int64(code, d);
  *d++ = ' ';
  if (!text.empty()) std::memcpy(d, text.data(), text.size());
  d += text.size();
  std::memcpy(d, server.data(), server.size());
  d += server.size();
  // The stack line is appended to the output in one call, so the output list grows at most once
  // for these lines.
  w.write_bytes(line, static_cast<size_t>(d - line));
}

}  // namespace

std::vector<uint8_t> HTTPResponse::encode(HTTPResponse&& response) {
  std::vector<uint8_t> buffer;
  // The 4096 bytes are only a starting size; encode_into reserves more when its estimate is
  // larger.
  buffer.reserve(4096);
  return encode_into(std::move(response), std::move(buffer));
}

std::vector<uint8_t> HTTPResponse::encode_into(HTTPResponse&& response, std::vector<uint8_t>&& buffer) {
  HTTPResponse r = std::move(response);
  std::vector<uint8_t> out = std::move(buffer);
  // clear() keeps the capacity of the buffer handed in, so a caller that reuses one list between
  // responses can skip reallocating it.
  out.clear();
  // One growth at most: status line, server and date lines, the header
  // arena with ": " and CRLF per header, the blank line and the body.
  const size_t estimate = r.protocol.size() + r.status_text.size() + 96 + r.headers.arena().size() +
                          static_cast<size_t>(r.headers.count()) * 4 + r.body.size() + r.held.size();
  // The buffer only grows here. A reused buffer that is already larger keeps its size, and
  // set-cookie lines are not part of the estimate.
  if (out.capacity() < estimate) out.reserve(estimate);

  io::bytes::ByteWriter w(out);
  write_status_lines(w, r.protocol, r.status_code, r.status_text);
  // The date is taken from the clock at each encode. A "date" the caller set is written with the
  // other headers instead.
  if (!r.headers.contains("date")) {
    w.write("date", ": ", date::http_date_from_unix(static_cast<int64_t>(::time(nullptr))), "\r\n");
  }
  r.headers.write_latin1_to(w);
  r.cookies.write_to(w);
  w.write("\r\n");
  w.write_bytes(r.body.data(), r.body.size());
  // The held body is copied in after `body`, so the result is one whole message.
  if (!r.held.empty()) w.write_bytes(r.held.data(), r.held.size());
  return out;
}

}  // namespace vintra_http::http::response
