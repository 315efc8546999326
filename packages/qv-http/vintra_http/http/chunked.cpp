#include "vintra_http/http/chunked.hpp"

#include <cstring>

#include "vintra_http/http/parsing.hpp"

namespace vintra_http::http::chunked {

namespace {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';
// Beyond this a further hex digit would overflow a signed 64-bit size.
constexpr int64_t kMaxBeforeDigit = 0x07FF'FFFF'FFFF'FFFF;

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class List>
void append_size(List& list, int64_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char tmp[18];
  int n = 0;
  auto v = static_cast<uint64_t>(size < 0 ? 0 : size);
  do {
    tmp[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) list.push_back(static_cast<typename List::value_type>(tmp[--n]));
  list.push_back(static_cast<typename List::value_type>(CR));
  list.push_back(static_cast<typename List::value_type>(LF));
}

}  // namespace

ChunkedResult HTTPChunkedDecoder::decode(uint8_t* buf, int64_t len) {
  constexpr ChunkedResult kInvalid{-1, 0};
  int64_t src = 0;
  int64_t dst = 0;
  int64_t result = -2;

  while (src < len && result == -2) {
    switch (phase) {
      case CHUNK_SIZE:
        while (src < len) {
          const uint8_t c = buf[src];
          const int v = hex_value(c);
          if (v >= 0) {
            if (significant_digits >= 16 || chunk_remaining > kMaxBeforeDigit) return kInvalid;
            chunk_remaining = chunk_remaining * 16 + v;
            ++size_digits;
            if (chunk_remaining > 0) ++significant_digits;
            ++src;
            continue;
          }
          // Behind the digits only white space, an extension or the line's
          // CR: "3 5" is not a size of 3 to every reader.
          if (size_digits == 0) return kInvalid;
          if (c == ' ' || c == '\t') {
            phase = SIZE_LINE_WS;
          } else if (c == ';') {
            phase = CHUNK_EXTENSION;
          } else if (c == CR) {
            phase = SIZE_LINE_LF;
          } else {
            return kInvalid;
          }
          ++src;
          size_digits = 0;
          significant_digits = 0;
          break;
        }
        break;

      case SIZE_LINE_WS:
        while (src < len) {
          const uint8_t c = buf[src];
          if (c == ' ' || c == '\t') {
            ++src;
            continue;
          }
          if (c == ';') {
            phase = CHUNK_EXTENSION;
          } else if (c == CR) {
            phase = SIZE_LINE_LF;
          } else {
            return kInvalid;
          }
          ++src;
          break;
        }
        break;

      case CHUNK_EXTENSION:
        while (src < len) {
          const uint8_t c = buf[src];
          if (c == CR) {
            ++src;
            phase = SIZE_LINE_LF;
            break;
          }
          if (c == LF) return kInvalid;  // a size line ends in CR LF
          ++src;
        }
        break;

      case SIZE_LINE_LF:
        if (buf[src] != LF) return kInvalid;
        ++src;
        if (chunk_remaining > 0) {
          phase = CHUNK_DATA;
        } else if (read_trailers) {
          phase = TRAILER_LINE_START;
        } else {
          result = len - src;
        }
        break;

      case CHUNK_DATA: {
        const int64_t avail = len - src;
        const int64_t take = avail < chunk_remaining ? avail : chunk_remaining;
        // dst never passes src, so a front-to-back move is safe.
        if (dst != src) std::memmove(buf + dst, buf + src, static_cast<size_t>(take));
        src += take;
        dst += take;
        chunk_remaining -= take;
        if (chunk_remaining == 0) phase = DATA_CR;
        break;
      }

      case DATA_CR:
        if (buf[src] != CR) return kInvalid;
        ++src;
        phase = DATA_LF;
        break;

      case DATA_LF:
        if (buf[src] != LF) return kInvalid;
        ++src;
        phase = CHUNK_SIZE;
        break;

      // Trailer fields are dropped, but their lines are held to the shape
      // every reader agrees on: a token name, a colon, a value, and no CR
      // but the one before the LF. A bare CR ends a line for some readers,
      // and a line without a colon may be a request to others.
      case TRAILER_LINE_START: {
        const uint8_t c = buf[src];
        if (c == CR) {
          ++src;
          phase = TRAILER_SECTION_LF;
        } else if (!parsing::is_token_char(c)) {
          return kInvalid;  // the section ends in CR LF; a field starts with its name
        } else {
          phase = TRAILER_LINE;
        }
        break;
      }

      case TRAILER_SECTION_LF:
        if (buf[src] != LF) return kInvalid;
        ++src;
        result = len - src;
        break;

      case TRAILER_LINE:
        while (src < len) {
          const uint8_t c = buf[src++];
          if (c == ':') {
            phase = TRAILER_VALUE;
            break;
          }
          if (!parsing::is_token_char(c)) return kInvalid;
        }
        break;

      case TRAILER_VALUE:
        while (src < len) {
          const uint8_t c = buf[src++];
          if (c == LF) {
            phase = TRAILER_LINE_START;  // a field line may end in LF alone
            break;
          }
          if (c == CR) {
            phase = TRAILER_VALUE_LF;
            break;
          }
        }
        break;

      case TRAILER_VALUE_LF:
        if (buf[src] != LF) return kInvalid;
        ++src;
        phase = TRAILER_LINE_START;
        break;

      default:
        return kInvalid;  // a phase no call could have left behind
    }
  }

  tail_length = len - src;
  if (tail_length > 0 && src != dst) std::memmove(buf + dst, buf + src, static_cast<size_t>(tail_length));
  consumed_total += src;
  overhead_total += src - dst;
  // Refuse bodies that are mostly framing (1-byte chunks, endless extensions
  // or trailers) before they finish; a body that completes is never refused.
  if (result == -2 && overhead_total >= kOverheadGuardBytes &&
      consumed_total - overhead_total < consumed_total / 4) {
    result = -1;
  }
  return {result, dst};
}

void append_chunk_size(std::vector<uint8_t>& list, int64_t size) { append_size(list, size); }
void append_chunk_size(std::string& list, int64_t size) { append_size(list, size); }

std::vector<uint8_t> chunked_terminator() { return {'0', '\r', '\n', '\r', '\n'}; }

}  // namespace vintra_http::http::chunked
