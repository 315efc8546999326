/*
 * Splits a request target into its parts and percent-decodes the path and the query. parse finds
 * the scheme and authority and reads host and port, then passes the path to unquote with "/" kept
 * encoded. It splits the query on "&", and add_param decodes each key and value with "+" expanded.
 * Fields that are not present keep the defaults of URI.
 */
#include "vintra_http/uri.hpp"

#include "vintra_http/strings.hpp"

namespace vintra_http::uri {

namespace {

// Value of one hex digit in either case, or -1, which makes unquote leave the escape undecoded.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A piece without "=" becomes a key with an empty value; an empty decoded key, as from "&&" or
// "=v", is dropped, and a repeated key keeps its last value.
void add_param(URI& uri, std::string_view piece) {
  const size_t eq = piece.find('=');
  std::string_view key = piece.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  static const std::vector<std::string> kNone;
  std::string k = unquote(key, kNone, true);
  if (k.empty()) return;
  uri.query_params.insert_or_assign(std::move(k), unquote(value, kNone, true));
}

}  // namespace

// Plus expansion runs before decoding, so in a query "a+b" gives "a b" while "a%2Bb" gives "a+b".
std::string unquote(std::string_view text, const std::vector<std::string>& keep_encoded,
                    bool expand_plus) {
  std::string plus_expanded;
  if (expand_plus && text.find('+') != std::string_view::npos) {
    plus_expanded.assign(text);
    for (char& c : plus_expanded) {
      if (c == '+') c = ' ';
    }
    text = plus_expanded;
  }
  const std::vector<int64_t> percents = strings::find_all(text, "%");
  // Without any "%" the text comes back as it is, or as the plus-expanded copy.
  if (percents.empty()) return plus_expanded.empty() ? std::string(text) : plus_expanded;

  // Only one-byte entries count; with "/" kept, "%2f" comes back as "%2F".
  bool keep[256] = {};
  for (const std::string& k : keep_encoded) {
    if (k.size() == 1) keep[static_cast<unsigned char>(k[0])] = true;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[copied, ...) not yet written
  for (int64_t p64 : percents) {
    const size_t p = static_cast<size_t>(p64);
    if (p < copied) continue;  // the "%" was a digit of the previous escape
    if (p + 2 >= text.size()) continue;  // needs two bytes after it
    const int hi = hex_value(text[p + 1]);
    const int lo = hex_value(text[p + 2]);
    if (hi < 0 || lo < 0) continue;
    out.append(text.substr(copied, p - copied));
    const unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (keep[b]) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
    // Decoding is one pass: "%2541" gives "%41", not "A", since copied moves past each decoded
    // escape.
    copied = p + 3;
  }
  out.append(text.substr(copied));
  return out;
}

URI URI::parse(std::string_view text) {
  URI uri;
  uri.source.assign(text);
  size_t cur = 0;
  const size_t sep = text.find("://");
  if (sep != std::string_view::npos && sep >= 1 && is_scheme(text.substr(0, sep))) {
    uri.scheme.assign(text.substr(0, sep));
    cur = sep + 3;
  }
  const size_t slash = text.find('/', cur);
  const size_t auth_end = slash == std::string_view::npos ? text.size() : slash;
  std::string_view authority = text.substr(cur, auth_end - cur);
  const size_t at = authority.find('@');
  // Userinfo before "@" is dropped.
  if (at != std::string_view::npos) authority = authority.substr(at + 1);

  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    uri.host.assign(authority);
  } else {
    uri.host.assign(authority.substr(0, colon));
    size_t d = colon + 1;
    while (d < authority.size() && is_digit(authority[d])) ++d;
    // Digits run up to the first non-digit, so "host:80x" reads port 80; "host:" leaves digits
    // empty and throws.
    std::string_view digits = authority.substr(colon + 1, d - colon - 1);
    uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // Rejects a digit that would push value past INT64_MAX before it is added.
      if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) {
      throw URIParseError(
          "URI.parse: Failed to convert port number from a String to Integer, received: " +
          std::string(digits));
    }
    uri.port = static_cast<uint16_t>(value % 65536);
  }

  if (slash == std::string_view::npos) return uri;  // path and target stay "/"

  const size_t q = text.find('?', slash);
  std::string_view path_bytes = text.substr(slash, q == std::string_view::npos ? q : q - slash);
  static const std::vector<std::string> kKeepSlash{"/"};
  // The path stops before "?"; target keeps the raw path and query undecoded.
  uri.parsed_path = unquote(path_bytes, kKeepSlash, false);
  uri.path = uri.parsed_path;
  uri.target.assign(text.substr(slash));
  if (q != std::string_view::npos) {
    std::string_view raw = text.substr(q + 1);
    uri.raw_query.assign(raw);
    size_t start = 0;
    // Every piece between "&" separators, the last included, goes to add_param; "a=1&&b" adds a
    // and b.
    while (true) {
      const size_t amp = raw.find('&', start);
      add_param(uri, raw.substr(start, amp == std::string_view::npos ? amp : amp - start));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return uri;
}

}  // namespace vintra_http::uri
