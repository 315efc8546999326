#include "vintra_http/io/bytes.hpp"

namespace vintra_http::io::bytes {

int format_int64(int64_t v, char* buf) {
  // Work on the unsigned magnitude so INT64_MIN has no overflow.
  uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  int len = 0;
  if (v < 0) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  return len;
}

void ByteWriter::write_int(int64_t v) {
  char buf[24];
  int n = format_int64(v, buf);
  write_bytes(buf, static_cast<size_t>(n));
}

}  // namespace vintra_http::io::bytes
