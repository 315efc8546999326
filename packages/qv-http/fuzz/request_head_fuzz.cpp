// The request head parser on arbitrary bytes: no crash, over-read or hang;
// the vector and plain searches agree; a head found in two receives is the
// head found in one; a parsed head lies within its input; and every parsed
// head becomes a request record or a build error, never anything worse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vintra_http/header.hpp"
#include "vintra_http/http/request.hpp"

namespace hdr = vintra_http::header;
using vintra_http::io::bytes::ByteView;

namespace {

bool same(const hdr::ParseResult& a, const hdr::ParseResult& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  if (a->method != b->method || a->path != b->path || a->protocol != b->protocol ||
      a->head_length != b->head_length || a->cookies != b->cookies ||
      a->headers.count() != b->headers.count()) {
    return false;
  }
  for (int64_t i = 0; i < a->headers.count(); ++i) {
    if (!(a->headers.name_at(i) == b->headers.name_at(i)) ||
        !(a->headers.value_at(i) == b->headers.value_at(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks where the "first receive" ends.
  const size_t split = size > 1 ? data[0] % size : 0;
  std::vector<uint8_t> buf(data + 1, data + size);  // exact size: over-reads trip ASan
  ByteView all(buf.data(), static_cast<int64_t>(buf.size()));

  const auto end = hdr::find_header_end(all, 0);
  if (end != hdr::detail::find_header_end_using(all, 0, false)) std::abort();
  // As the read path does it: search the first receive, then resume from
  // its length over the grown buffer.
  const int64_t first = static_cast<int64_t>(split);  // <= all.size()
  const auto early = hdr::find_header_end(all.slice(0, first), 0);
  const auto resumed = early ? early : hdr::find_header_end(all, first);
  if (resumed != end) std::abort();

  // The head in a buffer of its own exact size, so that a read past its end
  // trips ASan instead of landing on the bytes that follow it.
  const std::vector<uint8_t> head_bytes(buf.begin(), buf.begin() + (end ? *end : all.size()));
  ByteView head(head_bytes.data(), static_cast<int64_t>(head_bytes.size()));
  const int64_t last_len = end && !early ? first : 0;
  hdr::ParseResult r = hdr::parse_request_headers(head, last_len);
  if (!same(r, hdr::detail::parse_request_headers_using(head, last_len, false))) std::abort();
  if (r.ok()) {
    if (r->head_length <= 0 || r->head_length > head.size()) std::abort();
    if (r->protocol.size() != 8) std::abort();
    if (r->is_chunked_body() && r->headers.get("content-length")) std::abort();
    const std::string method = r->method;
    const size_t cookie_lines = r->cookies.size();
    try {
      std::vector<uint8_t> body(buf.begin() + r->head_length, buf.end());
      const size_t body_len = body.size();
      auto req = vintra_http::http::request::HTTPRequest::from_parsed("127.0.0.1", std::move(*r),
                                                                   std::move(body), 8192);
      if (req.method != method || req.body.size() != body_len) std::abort();
      if (!req.headers.get("host") || !req.headers.get("connection")) std::abort();
      if (req.headers.content_length() != static_cast<int64_t>(body_len)) std::abort();
      if (cookie_lines == 0 && req.headers.get("cookie")) std::abort();
    } catch (const vintra_http::http::request::RequestBuildError&) {
      // Over-long target or an unusable port: the loop answers 400/414.
    }
  }
  return 0;
}
