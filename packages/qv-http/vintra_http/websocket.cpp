/*
 * Serves the WebSocket side of a connection. websocket_upgrade checks an upgrade request and
 * builds the 101 reply, with its accept key made by sha1 and base64_encode. WSState::feed then
 * decodes the client's frames, keeping a partial frame in buffer and a fragmented message in
 * opcode and message across calls. feed answers pings and closes through the reply bytes and ends
 * every protocol failure through _fail.
 */
#include "vintra_http/websocket.hpp"

#include <algorithm>
#include <cstring>

namespace vintra_http::websocket {

namespace {

constexpr uint8_t OP_CONTINUATION = 0;
constexpr uint8_t OP_TEXT = 1;
constexpr uint8_t OP_BINARY = 2;
constexpr uint8_t OP_CLOSE = 8;
constexpr uint8_t OP_PING = 9;
constexpr uint8_t OP_PONG = 10;

// An emptied receive buffer gives its memory back above this, so one large
// frame does not pin megabytes on an idle connection.
constexpr size_t KEEP_BUFFER_CAPACITY = 64 * 1024;

// A negative limit makes every length too large, zero included.
bool exceeds(uint64_t length, int64_t limit) {
  return limit < 0 || length > static_cast<uint64_t>(limit);
}

// 64 bytes at a time with the key repeated across a 16-byte vector; the
// blocks start at multiples of 4, so the key phase never shifts.
void unmask(const uint8_t* src, size_t n, const uint8_t* key, uint8_t* dst) {
  typedef uint8_t v16 __attribute__((vector_size(16)));
  v16 k;
  // Lane j holds key byte j mod 4, so a 16-byte XOR matches the per-byte rule as long as each
  // block starts at a multiple of 4.
  for (int i = 0; i < 16; ++i) k[i] = key[i & 3];
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (size_t j = 0; j < 64; j += 16) {
      v16 x;
      std::memcpy(&x, src + i + j, 16);
      x ^= k;
      std::memcpy(dst + i + j, &x, 16);
    }
  }
  // The tail, under 64 bytes, goes byte by byte; i & 3 picks the same key phase the vector lanes
  // used.
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// ORs eight 8-byte words; any byte with its high bit set leaves a bit under the mask, so zero
// means all 64 bytes are ASCII.
bool ascii_block64(const uint8_t* p) {
  uint64_t acc = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    acc |= w;
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Codes outside these ranges, 1004 to 1006 and 1015 among them, are answered with a protocol
// error.
bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// An unmasked final close frame with a two-byte body holding the code high byte first: 1002 gives
// 88 02 03 EA.
void append_close(Bytes& out, unsigned code) {
  out.push_back(0x88);
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(code >> 8));
  out.push_back(static_cast<uint8_t>(code & 0xFF));
}

}  // namespace

// Frames written here are final and never masked; the length takes one byte up to 125, 126 plus
// two bytes up to 65535, else 127 plus eight bytes, so a 300-byte text payload gets header 81 7E
// 01 2C.
Bytes encode_ws_frame(int64_t opcode, ByteSpan payload) {
  const size_t n = payload.size();
  Bytes out;
  out.reserve(n + 10);
  out.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0F)));
  if (n <= 125) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
  } else {
    out.push_back(127);
    const uint64_t len = n;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(len >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Skips whole 64-byte ASCII blocks, else checks one block byte by byte; a sequence may carry i
// past the block end, and the outer loop resumes there.
bool is_valid_utf8(ByteSpan data) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 64 && ascii_block64(p + i)) {
      i += 64;
      continue;
    }
    // Byte by byte through this block (a sequence may run past its end).
    const size_t stop = std::min(n, i + 64);
    while (i < stop) {
      const uint8_t c = p[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t need;
      uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
      // Leading bytes 80 to C1 and F5 to FF fall to the final else and fail; E0 80 80 fails on the
      // A0 floor and ED A0 80 on the 9F ceiling.
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
      } else {
        return false;
      }
      // A sequence cut off by the end fails: data ending in a lone C3 gives false.
      if (n - i - 1 < need) return false;
      if (p[i + 1] < lo || p[i + 1] > hi) return false;
      for (size_t k = 2; k <= need; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
      }
      i += need + 1;
    }
  }
  return true;
}

void WSState::reset() {
  buffer.clear();
  opcode = -1;
  message.clear();
  close_sent = false;
  read_paused = false;
}

// Drops buffered bytes and any partial message so nothing of the failed stream is parsed again;
// the reply is a close frame with the code, and closed is set.
WSFeedResult WSState::_fail(int64_t code) {
  buffer.clear();
  message.clear();
  opcode = -1;
  WSFeedResult out;
  append_close(out.reply, static_cast<unsigned>(code));
  out.closed = true;
  out.close_code = code;
  return out;
}

// Parses as many whole frames as buffer holds, in order, collecting finished messages into opcodes
// and payloads and control answers into reply; a frame cut off partway waits in buffer for the
// next call.
WSFeedResult WSState::feed(ByteSpan data) {
  WSFeedResult out;
  buffer.insert(buffer.end(), data.begin(), data.end());
  if (buffer.size() < 2) return out;

  const uint8_t* buf = buffer.data();
  const size_t n = buffer.size();
  size_t pos = 0;
  while (n - pos >= 2) {
    const uint8_t b0 = buf[pos];
    const uint8_t b1 = buf[pos + 1];
    if (b0 & 0x70) return _fail(CLOSE_PROTOCOL_ERROR);  // RSV bits
    if (!(b1 & 0x80)) return _fail(CLOSE_PROTOCOL_ERROR);  // client frames are masked

    // Lengths 126 and 127 mean the real length follows in two or eight bytes, high byte first; a
    // short header breaks out to wait for more bytes.
    uint64_t len = b1 & 0x7F;
    size_t header = 2;
    if (len == 126) {
      if (n - pos < 4) break;
      len = (uint64_t{buf[pos + 2]} << 8) | buf[pos + 3];
      header = 4;
    } else if (len == 127) {
      if (n - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | buf[pos + 2 + i];
      header = 10;
    }
    // Before the payload is there: a peer must not make us buffer it.
    if (exceeds(len, max_message)) return _fail(CLOSE_MESSAGE_TOO_BIG);

    const size_t avail = n - pos - header;
    // The four-byte mask key must be there too; testing avail < 4 first keeps avail - 4 from
    // wrapping.
    if (avail < 4 || avail - 4 < len) break;

    const uint8_t* key = buf + pos + header;
    const size_t plen = static_cast<size_t>(len);
    // The payload is unmasked into its own vector, since buffer is compacted after the loop.
    Bytes payload(plen);
    unmask(key + 4, plen, key, payload.data());
    const size_t frame_end = pos + header + 4 + plen;

    const bool fin = b0 & 0x80;
    const uint8_t op = b0 & 0x0F;
    // Opcodes 8 to 15 are control frames, which must be final and at most 125 bytes.
    if (op >= OP_CLOSE) {
      if (!fin || plen > 125) return _fail(CLOSE_PROTOCOL_ERROR);
      if (op == OP_PING) {
        Bytes pong = encode_ws_frame(OP_PONG, payload);
        out.reply.insert(out.reply.end(), pong.begin(), pong.end());
      } else if (op == OP_PONG) {
        // unsolicited or heartbeat answer: nothing to do
      } else if (op == OP_CLOSE) {
        if (plen == 1) return _fail(CLOSE_PROTOCOL_ERROR);
        // An empty close is echoed empty and reported with 1005.
        if (plen == 0) {
          out.reply.push_back(0x88);
          out.reply.push_back(0x00);
          out.close_code = 1005;
        } else {
          // The code is read high byte first; the reason after it must be UTF-8, and the echo
          // carries the code without the reason.
          const unsigned code = (unsigned{payload[0]} << 8) | payload[1];
          if (!valid_close_code(code)) return _fail(CLOSE_PROTOCOL_ERROR);
          if (!is_valid_utf8(ByteSpan(payload).subspan(2))) return _fail(CLOSE_INVALID_PAYLOAD);
          append_close(out.reply, code);
          out.close_code = code;
        }
        out.closed = true;
        buffer.clear();  // whatever followed the close is dropped
        return out;
      } else {
        return _fail(CLOSE_PROTOCOL_ERROR);
      }
    } else if (op == OP_TEXT || op == OP_BINARY) {
      // A new text or binary frame while a fragmented message is open is a protocol error.
      if (opcode != -1) return _fail(CLOSE_PROTOCOL_ERROR);
      if (fin) {
        if (op == OP_TEXT && !is_valid_utf8(payload)) return _fail(CLOSE_INVALID_PAYLOAD);
        out.opcodes.push_back(op);
        out.payloads.push_back(std::move(payload));
      } else {
        // A first fragment: opcode is remembered and message holds its payload until a final
        // continuation arrives.
        opcode = op;
        message = std::move(payload);
      }
    } else if (op == OP_CONTINUATION) {
      if (opcode == -1) return _fail(CLOSE_PROTOCOL_ERROR);
      // The limit applies to the sum of all fragments, not only to each frame.
      if (exceeds(uint64_t{message.size()} + plen, max_message)) {
        return _fail(CLOSE_MESSAGE_TOO_BIG);
      }
      message.insert(message.end(), payload.begin(), payload.end());
      if (fin) {
        // UTF-8 is checked on the whole message: a code point may straddle fragments.
        if (opcode == OP_TEXT && !is_valid_utf8(message)) return _fail(CLOSE_INVALID_PAYLOAD);
        out.opcodes.push_back(opcode);
        out.payloads.emplace_back(message.begin(), message.end());
        message.clear();
        opcode = -1;
      }
    } else {
      return _fail(CLOSE_PROTOCOL_ERROR);  // reserved data opcodes 3-7
    }
    pos = frame_end;
  }

  // All bytes were used; a buffer grown past KEEP_BUFFER_CAPACITY is swapped for an empty one to
  // free it.
  if (pos == n) {
    buffer.clear();
    if (buffer.capacity() > KEEP_BUFFER_CAPACITY) Bytes().swap(buffer);
  } else if (pos > 0) {
    // Bytes of an unfinished frame are copied to the front of a fresh buffer.
    Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(pos), buffer.end()).swap(buffer);
  }
  return out;
}

// ---- SHA-1 (FIPS 180-4) ----

namespace {

uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Processes one 64-byte block: expands 16 big-endian words to 80, runs 80 rounds in four groups of
// 20, each with its own function and constant, and adds the result into h.
void sha1_block(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
           (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
  }
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = tmp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<uint8_t, 20> sha1(ByteSpan data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) sha1_block(h, data.data() + i);

  // Tail, the 0x80 marker and the bit length: one or two final blocks.
  uint8_t last[128] = {};
  const size_t rest = n - i;
  if (rest) std::memcpy(last, data.data() + i, rest);
  last[rest] = 0x80;
  // The 0x80 marker and the 8-byte length must fit: 55 leftover bytes use one final block, 56 need
  // two.
  const size_t total = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(n) * 8;
  // The bit length goes high byte first into the last eight bytes of the final block.
  for (int k = 0; k < 8; ++k) last[total - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
  sha1_block(h, last);
  if (total == 128) sha1_block(h, last + 64);

  std::array<uint8_t, 20> out;
  for (int k = 0; k < 5; ++k) {
    out[4 * k] = static_cast<uint8_t>(h[k] >> 24);
    out[4 * k + 1] = static_cast<uint8_t>(h[k] >> 16);
    out[4 * k + 2] = static_cast<uint8_t>(h[k] >> 8);
    out[4 * k + 3] = static_cast<uint8_t>(h[k]);
  }
  return out;
}

// ---- Base64 (RFC 4648) ----

std::string base64_encode(ByteSpan data) {
  // Each 3 bytes become 4 characters; a 1- or 2-byte tail gives 2 or 3 characters padded with "=="
  // or "=", so a 20-byte digest gives 28 characters ending in one "=".
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = data.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Appends the protocol's fixed GUID to the client key as text, hashes that with SHA-1 and returns
// the digest in Base64.
std::string compute_accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(key.size() + guid.size());
  text.append(key);
  text.append(guid);
  const auto digest = sha1(as_bytes(text));
  return base64_encode(digest);
}

// ---- Opening handshake ----

namespace {

// Only hay is lower-cased, so needle must be lower case; it is a plain substring test, so
// "keep-alive, Upgrade" matches.
bool ascii_contains_ignore_case(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size()) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

// A plain-text reply carrying the rejection reason as its body.
HTTPResponse _handshake_reject(int64_t status_code, std::string status_text, std::string_view body) {
  header::Headers headers;
  headers.set("content-type", "text/plain");
  return HTTPResponse(io::bytes::ByteView(body), std::move(headers), {}, status_code,
                      std::move(status_text), "HTTP/1.1");
}

// nullopt means the request is not a WebSocket upgrade and stays ordinary HTTP; otherwise the
// checks run in the order method, Connection, version, key, and the first one that fails picks the
// reject.
std::optional<HTTPResponse> websocket_upgrade(const HTTPRequest& request) {
  const header::Headers& h = request.headers;
  if (!h.value_equals_ignore_case("upgrade", "websocket")) return std::nullopt;

  if (request.method != "GET") {
    return _handshake_reject(400, "Bad Request", "WebSocket upgrade requires GET");
  }
  const auto connection = h.get("connection");
  if (!connection || !ascii_contains_ignore_case(connection->sv(), "upgrade")) {
    return _handshake_reject(400, "Bad Request", "Connection header must include upgrade");
  }
  const auto version = h.get("sec-websocket-version");
  if (!version || version->sv() != "13") {
    HTTPResponse r = _handshake_reject(426, "Upgrade Required", "Unsupported WebSocket version");
    // A 426 names the protocol to upgrade to.
    r.headers.set("upgrade", "websocket");
    r.headers.set("Sec-WebSocket-Version", "13");
    return r;
  }
  const auto key = h.get("sec-websocket-key");
  // Only the length of the key is checked: 24 Base64 characters, the encoding of 16 bytes.
  if (!key || key->size() != 24) {
    return _handshake_reject(400, "Bad Request", "Missing or malformed Sec-WebSocket-Key");
  }

  const std::string accept = compute_accept_key(key->sv());
  HTTPResponse r(std::vector<uint8_t>{}, header::Headers{}, {}, 101, "Switching Protocols", "HTTP/1.1");
  r.headers.set("upgrade", "websocket");
  r.headers.set("connection", "Upgrade");
  r.headers.set("Sec-WebSocket-Accept", accept);
  return r;
}

// True for a 101 whose upgrade header says websocket in any case.
bool is_ws_upgrade_response(const HTTPResponse& response) {
  return response.status_code == 101 && response.headers.value_equals_ignore_case("upgrade", "websocket");
}

}  // namespace vintra_http::websocket
