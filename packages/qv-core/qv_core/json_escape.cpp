#include "qv_core/json_escape.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv_core::json_escape {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[pos] (a byte >= 0x80),
// or 0 when none does (stray continuation byte, overlong form, surrogate,
// above U+10FFFF, or cut short).
size_t utf8_sequence_length(const unsigned char* s, size_t pos, size_t n) {
  const unsigned char c = s[pos];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n - pos < len) return 0;
  if (s[pos + 1] < lo || s[pos + 1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if ((s[pos + i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// A byte that needs a look: below 0x20, '"', '\\', or 0x80 and above.
inline bool needs_look(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Index of the first byte at or after `pos` that needs a look, or n.
size_t find_next(const unsigned char* s, size_t pos, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (n - pos >= 64) {
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos + 16 * k));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_and_si128(v, top3), zero));  // below 0x20
      hit = _mm_or_si128(hit, v);  // top bit set: 0x80 and above
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctzll(mask));
    pos += 64;
  }
#endif
  while (pos < n && !needs_look(s[pos])) ++pos;
  return pos;
}

template <class Out>
void escape_into(Out& out, std::string_view str) {
  using V = typename Out::value_type;
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  const auto* chars = reinterpret_cast<const V*>(str.data());
  auto put = [&out](char c) { out.push_back(static_cast<V>(c)); };
  auto put_u00 = [&](unsigned char c) {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.insert(out.end(), reinterpret_cast<const V*>(esc), reinterpret_cast<const V*>(esc) + 6);
  };

  put('"');
  size_t run = 0;  // start of the plain bytes not yet copied
  size_t pos = 0;
  while (pos < n) {
    pos = find_next(s, pos, n);
    if (pos >= n) break;
    const unsigned char c = s[pos];
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(s, pos, n);
      if (len != 0) {  // valid UTF-8 stays part of the run
        pos += len;
        continue;
      }
    }
    out.insert(out.end(), chars + run, chars + pos);
    switch (c) {
      case '"': put('\\'); put('"'); break;
      case '\\': put('\\'); put('\\'); break;
      case '\n': put('\\'); put('n'); break;
      case '\r': put('\\'); put('r'); break;
      case '\t': put('\\'); put('t'); break;
      default: put_u00(c); break;  // other control bytes and invalid UTF-8
    }
    run = ++pos;
  }
  out.insert(out.end(), chars + run, chars + n);
  put('"');
}

}  // namespace

void escape_json_string_into(std::string& out, std::string_view s) { escape_into(out, s); }
void escape_json_string_into(std::vector<uint8_t>& out, std::string_view s) { escape_into(out, s); }

}  // namespace qv_core::json_escape
