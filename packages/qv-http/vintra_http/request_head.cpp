// The request head parser's entry points (declared in header.hpp): the
// byte scanning lives in http/parsing; this file turns its offsets into a
// ParsedRequestHeaders and applies the framing rules.
#include <climits>
#include <string>

#include "vintra_http/header.hpp"
#include "vintra_http/http/parsing.hpp"

namespace vintra_http::header {

namespace parsing = vintra_http::http::parsing;

struct HeadersAccess {
  static void append_new(Headers& h, ByteView name, ByteView value) { h.append_new(name, value); }
};

namespace {

inline uint8_t lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

// `name` is lower-case ASCII.
inline bool name_is(const uint8_t* p, int64_t len, std::string_view name) {
  if (len != static_cast<int64_t>(name.size())) return false;
  for (int64_t k = 0; k < len; ++k) {
    if (lower(p[k]) != static_cast<uint8_t>(name[static_cast<size_t>(k)])) return false;
  }
  return true;
}

inline bool is_ws(uint8_t b) { return b == ' ' || b == '\t'; }

ByteView trim(ByteView v) {
  int64_t a = 0, b = v.size();
  while (a < b && is_ws(v[a])) ++a;
  while (b > a && is_ws(v[b - 1])) --b;
  return v.slice(a, b);
}

// The last comma-separated coding of a Transfer-Encoding value must be
// "chunked" (ASCII case-insensitive, whitespace around it ignored).
bool ends_in_chunked(ByteView v) {
  int64_t start = 0;
  for (int64_t k = v.size(); k > 0; --k) {
    if (v[k - 1] == ',') {
      start = k;
      break;
    }
  }
  ByteView last = trim(v.slice(start, v.size()));
  return name_is(last.data(), last.size(), "chunked");
}

// How many non-empty comma-separated codings a Transfer-Encoding value lists.
int64_t coding_count(ByteView v) {
  int64_t count = 0, start = 0;
  for (int64_t k = 0; k <= v.size(); ++k) {
    if (k < v.size() && v[k] != ',') continue;
    if (trim(v.slice(start, k)).size() > 0) count += 1;
    start = k + 1;
  }
  return count;
}

constexpr std::string_view kProtocols[10] = {"HTTP/1.0", "HTTP/1.1", "HTTP/1.2", "HTTP/1.3",
                                             "HTTP/1.4", "HTTP/1.5", "HTTP/1.6", "HTTP/1.7",
                                             "HTTP/1.8", "HTTP/1.9"};

HeadError kind_of(int64_t r) {
  return r == parsing::kIncomplete ? HeadError::Incomplete : HeadError::Malformed;
}

}  // namespace

bool ParsedRequestHeaders::is_chunked_body() const {
  std::optional<ByteView> te = headers.get("transfer-encoding");
  if (!te) return false;
  static constexpr std::string_view kChunked = "chunked";
  const int64_t n = te->size();
  for (int64_t i = 0; i + 7 <= n; ++i) {
    if (name_is(te->data() + i, 7, kChunked)) return true;
  }
  return false;
}

std::optional<int64_t> find_header_end(ByteView buffer, int64_t scan_from) {
#if defined(__SSE2__)
  return detail::find_header_end_using(buffer, scan_from, true);
#else
  return detail::find_header_end_using(buffer, scan_from, false);
#endif
}

ParseResult parse_request_headers(ByteView head, int64_t last_len) {
#if defined(__SSE2__)
  return detail::parse_request_headers_using(head, last_len, true);
#else
  return detail::parse_request_headers_using(head, last_len, false);
#endif
}

namespace detail {

std::optional<int64_t> find_header_end_using(ByteView buffer, int64_t scan_from, bool simd) {
  const int64_t n = buffer.size();
  if (n < 4) return std::nullopt;
  const int64_t from = scan_from > 3 ? scan_from - 3 : 0;
  if (from > n - 4) return std::nullopt;
  const int64_t p = simd ? parsing::detail::find_crlfcrlf_sse2(buffer.data(), n, from)
                         : parsing::detail::find_crlfcrlf_scalar(buffer.data(), n, from);
  if (p < 0) return std::nullopt;
  return p + 4;
}

ParseResult parse_request_headers_using(ByteView head, int64_t last_len, bool simd) {
  if (head.size() == 0) return utils::Err{HeadError::Empty};
  // The table stores 32-bit offsets; the loop bounds heads far below this.
  if (head.size() > INT32_MAX / 2) return utils::Err{HeadError::Malformed};

  parsing::RequestLine line;
  parsing::HTTPHeader slots[parsing::kMaxHeaders];
  int64_t count = 0;
  const int64_t head_length =
      parsing::detail::scan_request_head_using(head, last_len, line, slots, count, simd);
  if (head_length < 0) return utils::Err{kind_of(head_length)};
  // The span ends at the first CR LF CR LF, but bare LF line ends can close
  // the head earlier. The bytes in between would belong to neither the head
  // nor the body, and could hide a second request from whoever framed the
  // stream before us: refused.
  if (head_length != head.size()) return utils::Err{HeadError::Malformed};

  const uint8_t* p = head.data();
  ParsedRequestHeaders out;
  out.head_length = head_length;

  // An absolute-form target is reduced to its path and query.
  ByteView target(p + line.target_offset, line.target_length);
  int64_t prefix = 0;
  if (target.sv().substr(0, 7) == "http://") {
    prefix = 7;
  } else if (target.sv().substr(0, 8) == "https://") {
    prefix = 8;
  }
  if (prefix > 0) {
    const size_t slash = target.sv().find('/', static_cast<size_t>(prefix));
    target = slash == std::string_view::npos ? ByteView("/")
                                             : target.slice(static_cast<int64_t>(slash), target.size());
  }

  Headers& headers = out.headers;
  // Room as well for the few headers the request record adds (length,
  // connection, host) without moving the table.
  headers.reserve(head_length + 64, count + 3);
  bool seen_host = false, seen_te = false, seen_cl = false;
  int64_t te_lines = 0;
  int64_t host_len = 0;
  uint64_t seen_names[4] = {0, 0, 0, 0};
  // Later lines of a name already in the table: {table index, line}.
  int64_t repeats[parsing::kMaxHeaders][2];
  int64_t repeat_count = 0;
  for (int64_t k = 0; k < count; ++k) {
    const parsing::HTTPHeader& h = slots[k];
    const uint8_t* name = p + h.name_offset;
    const int64_t nlen = h.name_length;
    // parse_headers already dropped the SP/HTAB around the value, and folded
    // lines (whose leading whitespace would remain) are refused.
    ByteView value(p + h.value_offset, h.value_length);
    ByteView name_view(name, nlen);
    switch (nlen) {
      case 4:
        if (name_is(name, nlen, "host")) {
          // Two Host lines leave the authority ambiguous between hops.
          if (seen_host) return utils::Err{HeadError::Malformed};
          seen_host = true;
          host_len = value.size();
        }
        break;
      case 6:
        if (name_is(name, nlen, "cookie")) {
          out.cookies.emplace_back(value.sv());
          continue;
        }
        break;
      case 14:
        if (name_is(name, nlen, "content-length")) {
          if (seen_cl || value.size() == 0 || value.size() >= 19) {
            return utils::Err{HeadError::Malformed};
          }
          for (int64_t d = 0; d < value.size(); ++d) {
            if (value[d] < '0' || value[d] > '9') return utils::Err{HeadError::Malformed};
          }
          seen_cl = true;
        }
        break;
      case 17:
        if (name_is(name, nlen, "transfer-encoding")) {
          seen_te = true;
          te_lines += 1;
        }
        break;
      default:
        break;
    }
    // Most names are new: a 256-bit filter over the length and three
    // bytes of the name skips the table search for those.
    const uint32_t hash = static_cast<uint32_t>(nlen) * 0x9E3779B1u ^ lower(name[0]) * 0x85EBCA77u ^
                          lower(name[nlen / 2]) * 0xC2B2AE3Du ^ lower(name[nlen - 1]) * 0x27D4EB2Fu;
    const uint32_t slot = hash >> 24;
    const uint64_t bit = uint64_t(1) << (slot & 63);
    const int64_t at = (seen_names[slot >> 6] & bit) ? headers.find(name_view) : -1;
    if (at >= 0) {
      repeats[repeat_count][0] = at;
      repeats[repeat_count][1] = k;
      ++repeat_count;
    } else {
      seen_names[slot >> 6] |= bit;
      HeadersAccess::append_new(headers, name_view, value);
    }
  }
  // Repeated lines become one field, their values joined in line order
  // with ", " (RFC 9110 5.3): the application sees every X-Forwarded-For
  // hop, not just the last. Empty values add nothing.
  for (int64_t r = 0; r < repeat_count; ++r) {
    const int64_t at = repeats[r][0];
    if (at < 0) continue;
    std::string joined(headers.value_at(at).sv());
    for (int64_t q = r; q < repeat_count; ++q) {
      if (repeats[q][0] != at) continue;
      repeats[q][0] = -1;
      const parsing::HTTPHeader& h = slots[repeats[q][1]];
      const std::string_view v(reinterpret_cast<const char*>(p + h.value_offset),
                               static_cast<size_t>(h.value_length));
      if (v.empty()) continue;
      if (!joined.empty()) joined.append(", ");
      joined.append(v);
    }
    const std::string name(headers.name_at(at).sv());
    headers.set(name, joined);
  }
  if (out.cookies.size() == 1) {
    HeadersAccess::append_new(headers, ByteView("cookie"), ByteView(out.cookies[0]));
  } else if (!out.cookies.empty()) {
    std::string joined;
    size_t total = 0;
    for (const std::string& c : out.cookies) total += c.size() + 2;
    joined.reserve(total);
    for (size_t k = 0; k < out.cookies.size(); ++k) {
      if (k > 0) joined.append("; ");
      joined.append(out.cookies[k]);
    }
    HeadersAccess::append_new(headers, ByteView("cookie"), ByteView(joined));
  }
  if (seen_te && seen_cl) return utils::Err{HeadError::Malformed};
  if (line.minor_version == 1 && (!seen_host || host_len < 1)) {
    return utils::Err{HeadError::Malformed};
  }
  if (seen_te) {
    const ByteView te = *headers.get("transfer-encoding");
    if (!ends_in_chunked(te)) return utils::Err{HeadError::Malformed};
    // Only chunked alone is decoded; a body with another coding under it
    // would reach the application still encoded.
    if (te_lines > 1 || coding_count(te) > 1) return utils::Err{HeadError::UnsupportedCoding};
  }
  out.protocol.assign(kProtocols[line.minor_version]);
  out.method.assign(reinterpret_cast<const char*>(p + line.method_offset),
                    static_cast<size_t>(line.method_length));
  out.path.assign(target.sv());
  return out;
}

}  // namespace detail

}  // namespace vintra_http::header
