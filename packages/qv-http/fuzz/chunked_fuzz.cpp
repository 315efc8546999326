// Feeds a chunked body to the decoder in random pieces, the way the read path
// does, and checks the outcome against decoding the same bytes in one call.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vintra_http/http/chunked.hpp"

using vintra_http::http::chunked::ChunkedResult;
using vintra_http::http::chunked::HTTPChunkedDecoder;
using vintra_http::http::chunked::kOverheadGuardBytes;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool guard_holds(const HTTPChunkedDecoder& d) {
  return d.overhead_total >= kOverheadGuardBytes &&
         d.consumed_total - d.overhead_total < d.consumed_total / 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool read_trailers = fdp.ConsumeBool();
  const int n_cuts = fdp.ConsumeIntegralInRange<int>(0, 16);
  std::vector<uint16_t> raw_cuts;
  for (int i = 0; i < n_cuts; ++i) raw_cuts.push_back(fdp.ConsumeIntegral<uint16_t>());
  const std::vector<uint8_t> input = fdp.ConsumeRemainingBytes<uint8_t>();

  // One call over everything.
  HTTPChunkedDecoder whole;
  whole.read_trailers = read_trailers;
  std::vector<uint8_t> one = input;
  const ChunkedResult r1 = whole.decode(one);
  check(r1.result >= -2);
  if (r1.result != -1) {
    check(r1.decoded >= 0 && r1.decoded + whole.tail_length <= static_cast<int64_t>(input.size()));
    check(r1.result == -2 ? whole.tail_length == 0 : r1.result == whole.tail_length);
    one.resize(static_cast<size_t>(r1.decoded + whole.tail_length));
  }

  // The same bytes in pieces; each call sees only the new bytes.
  std::vector<size_t> ends;
  for (uint16_t c : raw_cuts) ends.push_back(c % (input.size() + 1));
  std::sort(ends.begin(), ends.end());
  ends.push_back(input.size());

  HTTPChunkedDecoder d;
  d.read_trailers = read_trailers;
  std::vector<uint8_t> buf;
  size_t body_end = 0;
  size_t prev = 0;
  int64_t result = -2;
  for (size_t end : ends) {
    buf.insert(buf.end(), input.begin() + static_cast<long>(prev), input.begin() + static_cast<long>(end));
    prev = end;
    if (result != -2) continue;  // done: the rest is the next request's bytes
    const size_t span = buf.size() - body_end;
    const ChunkedResult r = d.decode(buf.data() + body_end, static_cast<int64_t>(span));
    result = r.result;
    if (result == -1) break;
    check(r.decoded >= 0 && r.decoded + d.tail_length <= static_cast<int64_t>(span));
    check(result == -2 ? d.tail_length == 0 : result == d.tail_length);
    buf.resize(body_end + static_cast<size_t>(r.decoded + d.tail_length));
    body_end += static_cast<size_t>(r.decoded);
  }

  if (result == -1 && r1.result != -1) {
    // Only the overhead guard may refuse a prefix that one call accepts.
    check(guard_holds(d));
    return 0;
  }
  check((result == -1) == (r1.result == -1));
  if (r1.result == -1) return 0;
  check((result >= 0) == (r1.result >= 0));
  check(buf == one);
  check(d.consumed_total == whole.consumed_total);
  check(d.overhead_total == whole.overhead_total);
  return 0;
}
