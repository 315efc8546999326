#pragma once
// Chunked transfer coding: an in-place, resumable decoder for request bodies
// and the two framing helpers for chunked response output.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vintra_http::http::chunked {

// Where the decoder stands between calls.
enum ChunkedPhase : uint8_t {
  CHUNK_SIZE = 0,           // hex digits of a chunk size
  CHUNK_EXTENSION = 1,      // a ';' extension, up to the CR ending the size line
  SIZE_LINE_LF = 2,         // the LF of the size line
  CHUNK_DATA = 3,           // chunk_remaining data bytes
  DATA_CR = 4,              // the CR after the data
  DATA_LF = 5,              // the LF after the data
  TRAILER_LINE_START = 6,   // start of a trailer line; CR LF alone ends the body
  TRAILER_LINE = 7,         // a trailer field's name, up to its colon
  SIZE_LINE_WS = 8,         // white space behind the digits: then ';' or CR
  TRAILER_VALUE = 9,        // a trailer field's value, up to the line's end
  TRAILER_VALUE_LF = 10,    // the LF after a CR inside a trailer line
  TRAILER_SECTION_LF = 11,  // the LF of the blank line ending the trailers
};

// result: -1 invalid (or the overhead guard tripped), -2 incomplete (every
// byte of the span consumed), n >= 0 complete with n bytes behind the body.
// decoded: body bytes this call produced, at the front of the span.
struct ChunkedResult {
  int64_t result;
  int64_t decoded;
};

// Framing may cost at most this much before the guard looks at the ratio.
inline constexpr int64_t kOverheadGuardBytes = 102400;

struct HTTPChunkedDecoder {
  int64_t chunk_remaining = 0;
  // true: read the trailer section up to its blank line; false: stop right
  // after the line of the last chunk.
  bool read_trailers = true;
  int64_t size_digits = 0;
  int64_t significant_digits = 0;
  uint8_t phase = CHUNK_SIZE;
  int64_t consumed_total = 0;
  int64_t overhead_total = 0;
  int64_t tail_length = 0;

  // Decodes `span` in place and continues where the previous call stopped;
  // give each call only the bytes that arrived since. After a call that did
  // not fail the span holds the decoded bytes, then tail_length unconsumed
  // bytes; whatever follows is garbage.
  ChunkedResult decode(std::span<uint8_t> span) { return decode(span.data(), static_cast<int64_t>(span.size())); }
  ChunkedResult decode(uint8_t* data, int64_t length);

  static ChunkedResult decode(HTTPChunkedDecoder& decoder, std::span<uint8_t> span) { return decoder.decode(span); }
};

// Appends the size line of a chunk of `size` bytes: lower-case hex without
// leading zeros, then CR LF.
void append_chunk_size(std::vector<uint8_t>& list, int64_t size);
void append_chunk_size(std::string& list, int64_t size);

// The last chunk and an empty trailer section: "0\r\n\r\n".
std::vector<uint8_t> chunked_terminator();

}  // namespace vintra_http::http::chunked
