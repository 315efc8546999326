/*
 * Keeps a table of HTTP headers in one byte arena plus an index of four int32 per header: name
 * offset, name length, value offset, value length. Names are stored lower-cased, so a lookup
 * lowers only the query and scans entries in order. Setting an existing name appends the new value
 * and repoints its index entry. Pop drops only the index entry, so old bytes stay in the arena
 * until the table goes. Output writes "name: value\r\n" lines, copied directly when every value is
 * ASCII, otherwise with UTF-8 sequences folded to single Latin-1 bytes where they fit.
 */
#include "vintra_http/header.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vintra_http::header {

namespace {

inline uint8_t lower(uint8_t b) {
  // The unsigned subtraction wraps for bytes below 'A', so only 'A'..'Z' land in 0..25 and gain
  // 32; '@' (0x40) gives 0xFF and stays.
  return static_cast<uint8_t>(b + (static_cast<uint8_t>(b - 'A') < 26 ? 32 : 0));
}

// ASCII "A".."Z" to lower case, eight bytes at a time; other bytes,
// including those of 0x80 and above, stay.
inline uint64_t lower8(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  // Clearing each byte's high bit keeps the sums below 0x100, so no carry crosses into the next
  // byte: 0x7F + 0x7F is 0xFE.
  const uint64_t low7 = x & (0x7F * k01);
  const uint64_t above_z = low7 + (0x7F - 'Z') * k01;  // high bit set when > 'Z'
  const uint64_t from_a = low7 + (0x80 - 'A') * k01;   // high bit set when >= 'A'
  // Example: 'Z' (0x5A) plus 0x25 is 0x7F, high bit clear, while '[' (0x5B) gives 0x80. The ~x
  // term drops bytes whose own high bit was set, and shifting 0x80 right by two gives the 0x20
  // that lower-cases.
  const uint64_t upper = from_a & ~above_z & ~x & (0x80 * k01);
  return x | (upper >> 2);
}

inline void lower_in_place(uint8_t* p, size_t n) {
  size_t k = 0;
  // Whole words go through memcpy because the bytes need not be aligned; the tail of fewer than
  // eight bytes goes one at a time.
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    x = lower8(x);
    std::memcpy(p + k, &x, 8);
  }
  for (; k < n; ++k) p[k] = lower(p[k]);
}

inline bool is_cont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

Headers::Headers(std::initializer_list<Header> pairs) {
  // Each pair goes through set, so a repeated name leaves one entry holding its last value.
  for (const Header& h : pairs) set(h.name, h.value);
}

Headers::Headers(std::vector<Header> pairs) {
  for (Header& h : pairs) {
    set(h.name, h.value);
    // The pair's strings are swapped with empty ones, which frees their memory as soon as they are
    // copied.
    std::string().swap(h.name);
    std::string().swap(h.value);
  }
}

void Headers::reserve(int64_t arena_bytes, int64_t header_count) {
  if (arena_bytes > 0) arena_.reserve(static_cast<size_t>(arena_bytes));
  if (header_count > 0) index_.reserve(static_cast<size_t>(header_count) * 4);
}

bool Headers::_name_matches(int64_t i, ByteView name) const {
  const size_t base = static_cast<size_t>(i) * 4;
  assert(i >= 0 && base + 3 < index_.size());
  const int32_t len = index_[base + 1];
  // Stored names are already lower case, so only the query's bytes are lowered.
  if (len != name.size()) return false;
  const uint8_t* stored = arena_.data() + index_[base];
  for (int32_t k = 0; k < len; ++k) {
    if (stored[k] != lower(name.data()[k])) return false;
  }
  return true;
}

int64_t Headers::find(ByteView name) const {
  const int64_t n = count();
  for (int64_t i = 0; i < n; ++i) {
    if (_name_matches(i, name)) return i;
  }
  return -1;
}

void Headers::set_bytes(ByteView name, ByteView value) {
  // A name or value that points into our own arena would dangle once the
  // arena grows: copy it out first.
  const uint8_t* lo = arena_.data();
  const uint8_t* hi = lo + arena_.size();
  auto inside = [&](ByteView v) { return v.size() > 0 && v.data() >= lo && v.data() < hi; };
  // The copies live outside the arena, so the recursive call passes this check and goes on to the
  // normal path.
  if (inside(name) || inside(value)) {
    std::string n(name.sv()), v(value.sv());
    set_bytes(ByteView(n), ByteView(v));
    return;
  }
  const int64_t i = find(name);
  if (i < 0) {
    append_new(name, value);
    return;
  }
  // The old value's bytes stay in the arena unused; only the index entry's value offset and length
  // change.
  make_room(static_cast<size_t>(value.size()), 0);
  const int32_t value_start = static_cast<int32_t>(arena_.size());
  arena_.insert(arena_.end(), value.data(), value.data() + value.size());
  index_[static_cast<size_t>(i) * 4 + 2] = value_start;
  index_[static_cast<size_t>(i) * 4 + 3] = static_cast<int32_t>(value.size());
}

void Headers::make_room(size_t arena_bytes, size_t index_entries) {
  // A table starts with room for a typical response's headers and then
  // doubles: growing by each header's own size would reallocate (and copy)
  // the arena for almost every header set.
  if (arena_.capacity() - arena_.size() < arena_bytes)
    arena_.reserve(std::max({arena_.size() + arena_bytes, 2 * arena_.capacity(), kFirstArena}));
  if (index_.capacity() - index_.size() < index_entries)
    index_.reserve(std::max({index_.size() + index_entries, 2 * index_.capacity(), kFirstIndex}));
}

void Headers::append_new(ByteView name, ByteView value) {
  const size_t value_start = arena_.size();
  const size_t vlen = static_cast<size_t>(value.size());
  const size_t nlen = static_cast<size_t>(name.size());
  make_room(vlen + nlen, 4);
  // The value goes in before the name, and only the name's copy is lower-cased in place.
  arena_.insert(arena_.end(), value.data(), value.data() + vlen);
  arena_.insert(arena_.end(), name.data(), name.data() + nlen);
  uint8_t* dst = arena_.data() + value_start + vlen;
  lower_in_place(dst, nlen);
  const int32_t entry[4] = {static_cast<int32_t>(value_start + vlen), static_cast<int32_t>(nlen),
                            static_cast<int32_t>(value_start), static_cast<int32_t>(vlen)};
  index_.insert(index_.end(), entry, entry + 4);
}

void Headers::set_int(std::string_view name, int64_t value) {
  char buf[24];
  int n = 1;
  // Zero and every negative value are written as "0".
  if (value <= 0) {
    buf[0] = '0';
  } else {
    n = io::bytes::format_int64(value, buf);
  }
  set_bytes(ByteView(name), ByteView(buf, n));
}

void Headers::pop(std::string_view name) {
  const int64_t i = find(ByteView(name));
  if (i < 0) return;
  // Later entries shift down one place, so indices taken before a pop no longer point at the same
  // headers.
  auto at = index_.begin() + i * 4;
  index_.erase(at, at + 4);
}

ByteView Headers::name_at(int64_t i) const {
  const size_t base = static_cast<size_t>(i) * 4;
  assert(i >= 0 && base + 3 < index_.size());
  return ByteView(arena_.data() + index_[base], index_[base + 1]);
}

ByteView Headers::value_at(int64_t i) const {
  const size_t base = static_cast<size_t>(i) * 4;
  assert(i >= 0 && base + 3 < index_.size());
  return ByteView(arena_.data() + index_[base + 2], index_[base + 3]);
}

std::optional<ByteView> Headers::get(std::string_view name) const {
  const int64_t i = find(ByteView(name));
  if (i < 0) return std::nullopt;
  return value_at(i);
}

bool Headers::value_equals_ignore_case(std::string_view name, std::string_view value) const {
  const int64_t i = find(ByteView(name));
  if (i < 0) return false;
  ByteView v = value_at(i);
  if (v.size() != static_cast<int64_t>(value.size())) return false;
  for (int64_t k = 0; k < v.size(); ++k) {
    if (lower(v[k]) != lower(static_cast<uint8_t>(value[static_cast<size_t>(k)]))) return false;
  }
  return true;
}

bool Headers::lists_token(std::string_view name, std::string_view token) const {
  const int64_t i = find(ByteView(name));
  if (i < 0) return false;
  ByteView v = value_at(i);
  int64_t start = 0;
  // Because k runs up to v.size(), the element after the last comma is also checked. Example:
  // "keep-alive, Close" lists "close" once its space is trimmed and case folded.
  for (int64_t k = 0; k <= v.size(); ++k) {
    if (k < v.size() && v[k] != ',') continue;
    int64_t a = start, b = k;
    while (a < b && (v[a] == ' ' || v[a] == '\t')) ++a;
    while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t')) --b;
    start = k + 1;
    if (b - a != static_cast<int64_t>(token.size())) continue;
    bool same = true;
    for (int64_t j = 0; j < b - a && same; ++j)
      same = lower(v[a + j]) == lower(static_cast<uint8_t>(token[static_cast<size_t>(j)]));
    if (same) return true;
  }
  return false;
}

int64_t Headers::content_length() const {
  const int64_t i = find(ByteView("content-length"));
  if (i < 0) return 0;
  ByteView v = value_at(i);
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (int64_t k = 0; k < v.size(); ++k) {
    const uint8_t b = v[k];
    // An empty value, or any byte that is not a digit, gives 0, the same as a missing header.
    if (b < '0' || b > '9') return 0;
    // Values longer than the parser admits saturate instead of wrapping.
    if (n > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return INT64_MAX;
    n = n * 10 + (b - '0');
  }
  return static_cast<int64_t>(n);
}

void write_latin1_value(ByteWriter& writer, ByteView value) {
  const uint8_t* p = value.data();
  const int64_t n = value.size();
  int64_t k = 0;
  while (k < n && p[k] < 0x80) ++k;
  if (k == n) {
    writer.write_bytes(p, static_cast<size_t>(n));
    return;
  }
  std::vector<uint8_t>& out = writer.buffer();
  out.insert(out.end(), p, p + k);
  while (k < n) {
    const uint8_t b = p[k];
    int need = 0;
    uint32_t cp = 0;
    // Leads 0xC0 and 0xC1 are left out; they could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
      need = 3;
      cp = b & 0x07;
    }
    // A lead byte counts only with all its continuation bytes present.
    bool seq = need > 0 && k + need < n;
    for (int j = 1; seq && j <= need; ++j) {
      if (!is_cont(p[k + j])) seq = false;
      cp = (cp << 6) | (p[k + j] & 0x3F);
    }
    if (!seq) {
      out.push_back(b);
      ++k;
      continue;
    }
    // Overlong 3- and 4-byte forms would smuggle bytes such as CR or LF
    // into the head; they are copied as they are, like any non-sequence.
    const bool overlong = (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
    // Example: C3 A9 gives code point 0xE9 and is written as the single byte 0xE9, while E2 82 AC
    // gives 0x20AC and is copied as its three bytes.
    if (cp < 256 && !overlong) {
      out.push_back(static_cast<uint8_t>(cp));
    } else {
      out.insert(out.end(), p + k, p + k + need + 1);
    }
    k += need + 1;
  }
}

namespace {

// Whether every byte is below 0x80, eight at a time.
bool all_ascii(const uint8_t* p, size_t n) {
  // OR-ing every byte together leaves a lane's high bit set if any byte had it.
  uint64_t seen = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    seen |= x;
  }
  for (; k < n; ++k) seen |= p[k];
  return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

void Headers::write_latin1_to(ByteWriter& writer) const {
  const int64_t n = count();
  // The usual table holds only ASCII values: its lines are copied into
  // room made once, with nothing to fold.
  size_t total = 0;
  bool ascii = true;
  for (int64_t i = 0; i < n && ascii; ++i) {
    const ByteView value = value_at(i);
    ascii = all_ascii(value.data(), static_cast<size_t>(value.size()));
    // The 4 covers ": " and "\r\n".
    total += static_cast<size_t>(name_at(i).size() + value.size()) + 4;
  }
  if (ascii) {
    std::vector<uint8_t>& out = writer.buffer();
    const size_t at = out.size();
    // One resize makes room for all lines; the loop then copies into it with no further growth.
    out.resize(at + total);
    uint8_t* d = out.data() + at;
    for (int64_t i = 0; i < n; ++i) {
      const ByteView name = name_at(i);
      const ByteView value = value_at(i);
      std::memcpy(d, name.data(), static_cast<size_t>(name.size()));
      d += name.size();
      *d++ = ':';
      *d++ = ' ';
      if (value.size() > 0) std::memcpy(d, value.data(), static_cast<size_t>(value.size()));
      d += value.size();
      *d++ = '\r';
      *d++ = '\n';
    }
    return;
  }
  // When any value has a byte of 0x80 or above, every value goes through the Latin-1 fold.
  for (int64_t i = 0; i < n; ++i) {
    writer.write(name_at(i), ": ");
    write_latin1_value(writer, value_at(i));
    writer.write("\r\n");
  }
}

}  // namespace vintra_http::header
