#pragma once
// Borrowed byte spans and cursors between the wire and the parsers/encoders.
// Nothing here owns what it reads: a ByteReader or ByteView must not outlive
// the buffer it points into.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vintra_http/utils/result.hpp"

namespace vintra_http::io::bytes {

// A borrowed, indexable, immutable byte span.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, int64_t len) : data_(data), len_(len) {}
  ByteView(const char* data, int64_t len)
      : data_(reinterpret_cast<const uint8_t*>(data)), len_(len) {}
  ByteView(std::string_view s) : ByteView(s.data(), static_cast<int64_t>(s.size())) {}
  ByteView(const char* cstr) : ByteView(std::string_view(cstr)) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const std::vector<uint8_t>& v) : data_(v.data()), len_(static_cast<int64_t>(v.size())) {}

  const uint8_t* data() const { return data_; }
  int64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // The index must lie in [0, size()); callers bound their loops by size().
  uint8_t operator[](int64_t i) const {
    assert(i >= 0 && i < len_);
    return data_[i];
  }

  // Bytes [start, end); both must lie in [0, size()] with start <= end.
  ByteView slice(int64_t start, int64_t end) const {
    assert(start >= 0 && start <= end && end <= len_);
    return ByteView(data_ + start, end - start);
  }

  std::string_view sv() const {
    return std::string_view(reinterpret_cast<const char*>(data_), static_cast<size_t>(len_));
  }
  std::string to_string() const { return std::string(sv()); }
  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(data_, data_ + len_); }

  friend bool operator==(const ByteView& a, const ByteView& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
  }

 private:
  const uint8_t* data_ = nullptr;
  int64_t len_ = 0;
};

// The one failure of ByteReader::peek.
struct NoMoreBytes {
  static constexpr std::string_view message() { return "No more bytes to read."; }
};

// A forward-only read cursor over a borrowed span.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView span) : data_(span.data()), len_(span.size()) {}

  int64_t position() const { return pos_; }
  int64_t length() const { return len_; }
  const uint8_t* data() const { return data_; }
  bool exhausted() const { return pos_ >= len_; }
  // Bytes from the read position to the end (0 when exhausted).
  int64_t remaining_count() const { return pos_ >= len_ ? 0 : len_ - pos_; }

  // The byte at the read position; the position does not move.
  utils::Result<uint8_t, NoMoreBytes> peek() const {
    if (pos_ >= len_) return utils::Err{NoMoreBytes{}};
    return data_[pos_];
  }

  // The bytes from the read position up to (not including) the first
  // `delimiter`; the position is left on the delimiter, or at the end when
  // there is none.
  ByteView read_until(uint8_t delimiter) {
    if (pos_ >= len_) return ByteView(data_ + len_, 0);
    const uint8_t* start = data_ + pos_;
    const void* hit = std::memchr(start, delimiter, static_cast<size_t>(len_ - pos_));
    int64_t end = hit ? static_cast<const uint8_t*>(hit) - data_ : len_;
    pos_ = end;
    return ByteView(start, end - (start - data_));
  }

  // The steps below are taken only after the caller compared against the
  // end; they assert it.
  ByteView remaining() const {
    return pos_ >= len_ ? ByteView(data_ + len_, 0) : ByteView(data_ + pos_, len_ - pos_);
  }
  ByteView read_bytes(int64_t n) {
    assert(n >= 0 && pos_ + n <= len_);
    ByteView v(data_ + pos_, n);
    pos_ += n;
    return v;
  }
  void skip(int64_t n) {
    assert(n >= 0 && pos_ + n <= len_);
    pos_ += n;
  }

 private:
  const uint8_t* data_ = nullptr;
  int64_t len_ = 0;
  int64_t pos_ = 0;
};

// Append-only writer over a growable byte list owned by the caller: the
// caller hands its list in, writes, and keeps or sends the grown list.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out) {}

  std::vector<uint8_t>& buffer() { return *out_; }
  int64_t size() const { return static_cast<int64_t>(out_->size()); }

  // Appends each argument in order, no separator: text and byte spans as
  // stored, integers in decimal ("-" when negative, no leading zeros).
  template <class... Ts>
  void write(const Ts&... values) {
    (put(values), ...);
  }

  void write_bytes(const void* data, size_t n) {
    if (n == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), p, p + n);
  }
  void write_byte(uint8_t b) { out_->push_back(b); }
  void write_int(int64_t v);

 private:
  void put(ByteView v) { write_bytes(v.data(), static_cast<size_t>(v.size())); }
  void put(std::string_view s) { write_bytes(s.data(), s.size()); }
  void put(const std::string& s) { write_bytes(s.data(), s.size()); }
  void put(const char* s) { put(std::string_view(s)); }
  void put(const std::vector<uint8_t>& v) { write_bytes(v.data(), v.size()); }
  template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                              !std::is_same_v<T, char>>>
  void put(T v) {
    write_int(static_cast<int64_t>(v));
  }
  void put(char c) { write_byte(static_cast<uint8_t>(c)); }

  std::vector<uint8_t>* out_;
};

// Decimal text of v into buf (at least 20 bytes); returns the length.
int format_int64(int64_t v, char* buf);

}  // namespace vintra_http::io::bytes
