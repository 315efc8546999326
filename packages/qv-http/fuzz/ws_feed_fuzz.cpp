// WSState::feed must give the same stream of messages, replies and close
// no matter how the bytes are cut into calls: the input is fed whole, one
// byte at a time and in random pieces, and the three are compared.
//
// Input: [mode][limit][seed] then either raw wire bytes (odd mode) or frame
// descriptions (even mode), each [b0][ctl][n][n payload bytes], turned into
// client frames so that most of them get past the mask check:
//   ctl bit 0: leave unmasked; bits 1-2: length form (auto, 16-bit, 64-bit);
//   ctl bits 3-7: masking key seed.
#include "vintra_http/websocket.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ws = vintra_http::websocket;

namespace {

#define CHECK(cond)               \
  do {                            \
    if (!(cond)) __builtin_trap(); \
  } while (0)

struct Call {
  std::vector<int64_t> opcodes;
  std::vector<ws::Bytes> payloads;
  ws::Bytes reply;
  bool closed;
};

struct Run {
  std::vector<Call> calls;
  ws::WSState state;
};

Run feed_cuts(const ws::Bytes& wire, int64_t limit, const std::vector<size_t>& cuts) {
  Run run{{}, ws::WSState(limit)};
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : wire.size();
    ws::WSFeedResult r = run.state.feed(ws::ByteSpan(wire.data() + from, to - from));
    from = to;
    CHECK(r.opcodes.size() == r.payloads.size());
    for (size_t i = 0; i < r.opcodes.size(); ++i) {
      CHECK(r.opcodes[i] == 1 || r.opcodes[i] == 2);
      CHECK(limit >= 0 && r.payloads[i].size() <= static_cast<uint64_t>(limit));
      if (r.opcodes[i] == 1) CHECK(ws::is_valid_utf8(r.payloads[i]));
    }
    if (!r.closed) CHECK(run.state.buffer.size() <= from);
    run.calls.push_back({std::move(r.opcodes), std::move(r.payloads), std::move(r.reply), r.closed});
    if (run.calls.back().closed) break;
  }
  return run;
}

struct Events {
  std::vector<int64_t> opcodes;
  std::vector<ws::Bytes> payloads;
  ws::Bytes reply;
};

Events concat(const std::vector<Call>& calls, size_t count) {
  Events e;
  for (size_t i = 0; i < count; ++i) {
    const Call& c = calls[i];
    e.opcodes.insert(e.opcodes.end(), c.opcodes.begin(), c.opcodes.end());
    e.payloads.insert(e.payloads.end(), c.payloads.begin(), c.payloads.end());
    e.reply.insert(e.reply.end(), c.reply.begin(), c.reply.end());
  }
  return e;
}

template <class T>
bool prefix_of(const std::vector<T>& p, const std::vector<T>& whole) {
  return p.size() <= whole.size() && std::equal(p.begin(), p.end(), whole.begin());
}

// `run` against the byte-at-a-time reference: the same events, or, when the
// stream ended in a protocol failure, a prefix of them and the same single
// failure close frame.
void compare(const Run& run, const Run& ref) {
  const Call& run_last = run.calls.back();
  const Call& ref_last = ref.calls.back();
  CHECK(run_last.closed == ref_last.closed);
  const Events all_ref = concat(ref.calls, ref.calls.size());
  const Events all_run = concat(run.calls, run.calls.size());
  if (all_run.opcodes == all_ref.opcodes && all_run.payloads == all_ref.payloads &&
      all_run.reply == all_ref.reply) {
    if (!run_last.closed) {
      CHECK(run.state.buffer == ref.state.buffer);
      CHECK(run.state.opcode == ref.state.opcode);
      CHECK(run.state.message == ref.state.message);
    }
    return;
  }
  // Only a failure may drop the events of its own call.
  CHECK(run_last.closed && run_last.opcodes.empty() && run_last.reply.size() == 4);
  CHECK(ref_last.opcodes.empty() && ref_last.reply == run_last.reply);
  const Events before_ref = concat(ref.calls, ref.calls.size() - 1);
  const Events before_run = concat(run.calls, run.calls.size() - 1);
  CHECK(prefix_of(before_run.opcodes, before_ref.opcodes));
  CHECK(prefix_of(before_run.payloads, before_ref.payloads));
  CHECK(prefix_of(before_run.reply, before_ref.reply));
  CHECK(run.state.buffer.empty() && run.state.message.empty() && run.state.opcode == -1);
}

ws::Bytes build_frames(const uint8_t* p, size_t n) {
  ws::Bytes out;
  size_t i = 0;
  while (i + 3 <= n) {
    const uint8_t b0 = p[i], ctl = p[i + 1];
    size_t len = p[i + 2];
    i += 3;
    if (len > n - i) len = n - i;
    const bool masked = !(ctl & 1);
    const int form = (ctl >> 1) & 3;
    const uint8_t m = masked ? 0x80 : 0;
    out.push_back(b0);
    if (form == 0 && len <= 125) {
      out.push_back(static_cast<uint8_t>(m | len));
    } else if (form <= 1 || form == 3) {
      out.push_back(m | 126);
      out.push_back(static_cast<uint8_t>(len >> 8));
      out.push_back(static_cast<uint8_t>(len));
    } else {
      out.push_back(m | 127);
      for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(uint64_t{len} >> s));
    }
    const uint8_t key[4] = {static_cast<uint8_t>(ctl * 7), static_cast<uint8_t>(ctl >> 3),
                            static_cast<uint8_t>(ctl ^ 0x5A), static_cast<uint8_t>(ctl + 13)};
    if (masked) out.insert(out.end(), key, key + 4);
    for (size_t k = 0; k < len; ++k) out.push_back(masked ? p[i + k] ^ key[k % 4] : p[i + k]);
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int64_t limits[] = {1 << 20, 0, 1, 10, 125, 126, 1000, 65536};
  const int64_t limit = limits[data[1] % (sizeof limits / sizeof limits[0])];
  std::minstd_rand rng(data[2] + 1u);
  const ws::Bytes wire = (data[0] & 1) ? ws::Bytes(data + 3, data + size) : build_frames(data + 3, size - 3);

  std::vector<size_t> each;
  for (size_t i = 1; i < wire.size(); ++i) each.push_back(i);
  const Run ref = feed_cuts(wire, limit, each);

  const Run whole = feed_cuts(wire, limit, {});
  compare(whole, ref);

  for (int round = 0; round < 4; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      at += rng() % (round == 0 ? 4 : 40);
      if (at > wire.size()) break;
      cuts.push_back(at);
    }
    compare(feed_cuts(wire, limit, cuts), ref);
  }
  return 0;
}
