// Frame encoder, frame decoder and UTF-8 check. Every decoder case is fed
// whole, split at every byte, one byte at a time and (when short) in three
// pieces at every pair of cuts: framing must not depend on how the bytes
// happen to arrive.
#include "vintra_http/websocket.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ws = vintra_http::websocket;
using ws::Bytes;
using ws::WSFeedResult;
using ws::WSState;

namespace {

// The final-fragment bit of a frame's first byte; the low four bits hold the opcode.
constexpr uint8_t FIN = 0x80;
// The default message limit, 1 MiB, is large enough that only the SizeLimit cases reach it.
constexpr int64_t BIG = 1 << 20;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Prints bytes as upper-case hex pairs separated by spaces, so mismatched replies read clearly in
// failure output: "\x88\x00" prints as "88 00".
std::string hexs(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Auto picks the shortest length encoding. Ext16 and Ext64 force a longer one, so the decoder is
// shown to accept non-minimal lengths.
enum class Len { Auto, Ext16, Ext64 };

// A client frame: first byte b0 (FIN, RSV, opcode), masked unless told not to.
std::string frame(uint8_t b0, std::string_view payload, bool masked = true, Len form = Len::Auto,
                  std::array<uint8_t, 4> key = {0x37, 0xfa, 0x21, 0x3d}) {
  std::string f;
  f.push_back(static_cast<char>(b0));
  const uint8_t m = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // A length of up to 125 fits in the second byte. Otherwise the marker 126 is followed by a
  // 16-bit big-endian length, or 127 by a 64-bit one. A masked 300-byte payload gets 0xFE, 0x01,
  // 0x2C.
  if (form == Len::Auto && n <= 125) {
    f.push_back(static_cast<char>(m | n));
  } else if (form == Len::Ext16 || (form == Len::Auto && n <= 65535)) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  if (masked) {
    for (uint8_t k : key) f.push_back(static_cast<char>(k));
    // Each payload byte i is XORed with key byte i % 4, the same rule that unmasks it.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f.append(payload);
  }
  return f;
}

// The close code is written big-endian ahead of the reason: 1000 becomes 0x03 0xE8.
std::string close_payload(unsigned code, std::string_view reason = "") {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

// Builds the frame the decoder sends back: a final close frame whose two-byte payload holds only
// the code, never the peer's reason.
std::string close_reply(unsigned code) {
  return std::string("\x88\x02", 2) + close_payload(code);
}

using Msg = std::pair<int64_t, std::string>;

// The whole stream of events a sequence of bytes produces. With `fail` set,
// the events are those before the failing frame, and the failure close
// frame comes on top.
struct Expect {
  // Each message is an (opcode, payload) pair, in the order delivered across all calls.
  std::vector<Msg> messages;
  // All reply bytes (pongs and close frames) joined across calls, not counting a failure's own
  // close frame.
  std::string reply;
  // Set only for a clean close by the peer, not for a failure.
  bool closed = false;
  // The close code the decoder must send on a protocol failure; 0 means the bytes are valid.
  int64_t fail = 0;
};

struct Case {
  const char* name;
  std::string wire;
  Expect expect;
  // Passed to WSState as its per-message size limit.
  int64_t max = BIG;
};

// Pairs each opcode with its payload. The EXPECT catches results whose two lists differ in length,
// and the bound on both keeps the loop in range anyway.
std::vector<Msg> msgs(const WSFeedResult& r) {
  EXPECT_EQ(r.opcodes.size(), r.payloads.size());
  std::vector<Msg> out;
  for (size_t i = 0; i < r.opcodes.size() && i < r.payloads.size(); ++i) {
    out.emplace_back(r.opcodes[i], str(r.payloads[i]));
  }
  return out;
}

// Used when a coarse split lets the failing call swallow some earlier events, so only the first
// part of the expected stream can be required.
template <class T>
bool is_prefix(const std::vector<T>& p, const std::vector<T>& whole) {
  return p.size() <= whole.size() && std::equal(p.begin(), p.end(), whole.begin());
}

// The decoder state after the last call: unconsumed bytes, the open message's opcode and its
// partial payload. Every split of a case must leave the same state as the whole feed.
struct Leftover {
  std::string buffer;
  int64_t opcode;
  std::string message;
  bool operator==(const Leftover&) const = default;
};
Leftover leftover(const WSState& s) { return {str(s.buffer), s.opcode, str(s.message)}; }

// Feeds `wire` cut at `cuts` (ascending), stopping after the call that
// closes, and checks the outcome against `c`. Returns the state left over.
Leftover run_split(const Case& c, const std::vector<size_t>& cuts, bool every_event) {
  WSState st(c.max);
  st.close_sent = true;  // the loop's flags are never touched by feed
  st.read_paused = true;
  std::vector<Msg> got;
  std::string reply;
  WSFeedResult last;
  bool closed = false;
  size_t from = 0;
  std::string where = std::string(c.name) + " cuts:";
  for (size_t cut : cuts) where += " " + std::to_string(cut);
  // Runs cuts.size() + 1 calls, the last ending at the wire's end: cuts {3, 7} on 10 bytes feed
  // [0,3), [3,7) and [7,10). Repeated or zero cuts give empty calls, which must be harmless. The
  // loop stops once closed, so bytes after a close are never fed.
  for (size_t k = 0; k <= cuts.size() && !closed; ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : c.wire.size();
    last = st.feed(std::string_view(c.wire).substr(from, to - from));
    from = to;
    closed = last.closed;
    if (closed && c.expect.fail) break;  // the failing call's events are checked apart
    auto m = msgs(last);
    got.insert(got.end(), m.begin(), m.end());
    reply += str(last.reply);
  }
  // feed must leave both flags as they were set above.
  EXPECT_TRUE(st.close_sent && st.read_paused) << where;
  EXPECT_EQ(closed, c.expect.closed || c.expect.fail != 0) << where;
  if (c.expect.fail) {
    // The failing call itself delivers nothing, replies with only the failure close, and clears
    // buffer, message and opcode.
    EXPECT_TRUE(last.opcodes.empty() && last.payloads.empty()) << where;
    EXPECT_EQ(hexs(str(last.reply)), hexs(close_reply(static_cast<unsigned>(c.expect.fail)))) << where;
    EXPECT_TRUE(st.buffer.empty() && st.message.empty() && st.opcode == -1) << where;
    // Fed one byte at a time, every frame before the failing one completes in an earlier call, so
    // all its events must have been seen.
    if (every_event) {
      EXPECT_EQ(got, c.expect.messages) << where;
      EXPECT_EQ(hexs(reply), hexs(c.expect.reply)) << where;
    } else {
      EXPECT_TRUE(is_prefix(got, c.expect.messages)) << where;
      EXPECT_EQ(hexs(reply), hexs(c.expect.reply.substr(0, reply.size()))) << where;
    }
  } else {
    EXPECT_EQ(got, c.expect.messages) << where;
    EXPECT_EQ(hexs(reply), hexs(c.expect.reply)) << where;
    // A clean close drops whatever followed it, so nothing may stay buffered.
    if (closed) {
      EXPECT_TRUE(st.buffer.empty()) << where;
    }
  }
  return leftover(st);
}

// The whole-wire feed sets the reference outcome and leftover state; then every single cut, one
// byte per call and, for short wires, every pair of cuts must match it.
void check_case(const Case& c) {
  SCOPED_TRACE(c.name);
  // Whole: a failure drops every event of the call.
  WSState whole(c.max);
  const WSFeedResult r = whole.feed(c.wire);
  // Fed whole, the failure is found in the same call as every earlier frame, so none of their
  // events survive.
  if (c.expect.fail) {
    EXPECT_TRUE(r.opcodes.empty() && r.payloads.empty());
    EXPECT_EQ(hexs(str(r.reply)), hexs(close_reply(static_cast<unsigned>(c.expect.fail))));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.close_code, c.expect.fail);
  } else {
    EXPECT_EQ(msgs(r), c.expect.messages);
    EXPECT_EQ(hexs(str(r.reply)), hexs(c.expect.reply));
    EXPECT_EQ(r.closed, c.expect.closed);
    // A clean close reports the peer's code, which the echo repeats; an
    // empty close frame has none (1005).
    int64_t code = 0;
    const std::string& e = c.expect.reply;
    // The echoed close carries the peer's code as its last two bytes when its length byte is 2:
    // close_reply(1001) ends 0x02 0x03 0xE9, read back as 1001. An empty close frame has no code,
    // so 1005 is expected.
    if (c.expect.closed) code = e.size() >= 4 && e[e.size() - 3] == '\x02'
                                    ? (uint8_t(e[e.size() - 2]) << 8) | uint8_t(e[e.size() - 1])
                                    : 1005;
    EXPECT_EQ(r.close_code, code);
  }
  const Leftover want = leftover(whole);

  const size_t n = c.wire.size();
  // Cuts at 0 and at n give an empty first or last call.
  for (size_t i = 0; i <= n; ++i) EXPECT_EQ(run_split(c, {i}, false), want) << "cut " << i;
  std::vector<size_t> each;
  // Cuts at every interior position, so each call carries exactly one byte.
  for (size_t i = 1; i < n; ++i) each.push_back(i);
  EXPECT_EQ(run_split(c, each, true), want) << "one byte at a time";
  // At most 48 bytes keeps the pair loop to 1225 runs: (49 × 50) / 2 cut pairs for n = 48.
  if (n <= 48) {
    for (size_t i = 0; i <= n; ++i)
      for (size_t j = i; j <= n; ++j) EXPECT_EQ(run_split(c, {i, j}, false), want);
  }
}

// With fin false the frame leaves a fragmented message open; cont sends opcode 0 to extend it.
std::string text(std::string_view p, bool fin = true) { return frame((fin ? FIN : 0) | 1, p); }
std::string binary(std::string_view p, bool fin = true) { return frame((fin ? FIN : 0) | 2, p); }
std::string cont(std::string_view p, bool fin) { return frame((fin ? FIN : 0) | 0, p); }
std::string ping(std::string_view p) { return frame(FIN | 9, p); }
// The pong is built with the encoder itself, unmasked and final, as the decoder's reply is
// expected to be.
std::string pong_reply(std::string_view p) { return str(ws::encode_ws_frame(10, p)); }

TEST(WSFeed, RfcSampleMaskedHello) {
  // text() with the default key must reproduce this frame byte for byte, which ties the frame
  // builder to a known sample.
  const std::string wire("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  EXPECT_EQ(text("Hello"), wire);
  check_case({"rfc hello", wire, {{{1, "Hello"}}, "", false, 0}});
}

TEST(WSFeed, MessagesPingsAndCloses) {
  const std::string p126(126, 'p'), p125(125, 'q');
  const std::string big(300, 'z');  // 16-bit length, crosses the 64-byte unmask blocks
  const Case cases[] = {
      {"two messages in order", text("one") + binary(std::string("\x00\xff", 2)),
       {{{1, "one"}, {2, std::string("\x00\xff", 2)}}, "", false, 0}},
      {"two messages and a partial third",
       text("one") + text("two") + text("three").substr(0, 5),
       {{{1, "one"}, {1, "two"}}, "", false, 0}},
      {"empty text message", text(""), {{{1, ""}}, "", false, 0}},
      {"ping answered by pong", ping("abc"), {{}, "\x8A\x03" "abc", false, 0}},
      {"two pings, two pongs in order", ping("a") + ping("bc"),
       {{}, pong_reply("a") + pong_reply("bc"), false, 0}},
      {"pong ignored", frame(FIN | 10, "x") + text("after"), {{{1, "after"}}, "", false, 0}},
      {"control payload of 125 is fine", ping(p125), {{}, pong_reply(p125), false, 0}},
      {"300-byte binary", binary(big), {{{2, big}}, "", false, 0}},
      {"utf8 text", text("caf\xC3\xA9"), {{{1, "caf\xC3\xA9"}}, "", false, 0}},
      {"binary is not utf8-checked", binary("\xC0\xAF\xFF"), {{{2, "\xC0\xAF\xFF"}}, "", false, 0}},
      {"16-bit form for 5 bytes", frame(FIN | 1, "hello", true, Len::Ext16),
       {{{1, "hello"}}, "", false, 0}},
      {"64-bit form for 5 bytes", frame(FIN | 2, "hello", true, Len::Ext64),
       {{{2, "hello"}}, "", false, 0}},
      {"empty close", frame(FIN | 8, ""), {{}, std::string("\x88\x00", 2), true, 0}},
      {"close 1000 bye echoes only the code", frame(FIN | 8, close_payload(1000, "bye")),
       {{}, close_reply(1000), true, 0}},
      {"messages before a close come with it; bytes after it are dropped",
       text("hi") + ping("p") + frame(FIN | 8, close_payload(1001)) + text("lost") + "\x81",
       {{{1, "hi"}}, pong_reply("p") + close_reply(1001), true, 0}},
      // failures
      {"unmasked frame", frame(FIN | 1, "x", false), {{}, "", false, 1002}},
      {"rsv1", frame(FIN | 0x40 | 1, "x"), {{}, "", false, 1002}},
      {"rsv3", frame(FIN | 0x10 | 2, "x"), {{}, "", false, 1002}},
      {"ping of 126 bytes", ping(p126), {{}, "", false, 1002}},
      {"ping without fin", frame(9, "x"), {{}, "", false, 1002}},
      {"close without fin", frame(8, ""), {{}, "", false, 1002}},
      {"surrogate", text("\xED\xA0\x80"), {{}, "", false, 1007}},
      {"overlong", text("\xC0\xAF"), {{}, "", false, 1007}},
      {"message then unmasked frame", text("kept?") + frame(FIN | 1, "x", false),
       {{{1, "kept?"}}, "", false, 1002}},
      {"pong queued before a failure is dropped", ping("a") + text("\xFF"),
       {{}, pong_reply("a"), false, 1007}},
      {"one-byte close payload", frame(FIN | 8, "\x03"), {{}, "", false, 1002}},
      {"close reason not utf8", frame(FIN | 8, close_payload(1000, "\xFF")), {{}, "", false, 1007}},
      {"64-bit length with top bit set",
       std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x05", 10), {{}, "", false, 1009}},
  };
  // Failing cases give expected messages and replies for the one-byte-at-a-time run; a whole feed
  // drops them all.
  for (const auto& c : cases) check_case(c);
}

TEST(WSFeed, ReservedOpcodesFail) {
  // Each reserved opcode fails with 1002. The message ahead of it is kept only when it arrives in
  // an earlier call.
  for (uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    const std::string name = "opcode " + std::to_string(op);
    check_case({name.c_str(), text("ok") + frame(FIN | op, "x"), {{{1, "ok"}}, "", false, 1002}});
  }
}

TEST(WSFeed, CloseCodes) {
  // Each code here is accepted, and the echo repeats it without the reason.
  for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1010u, 1014u, 3000u, 4000u, 4999u}) {
    const std::string name = "valid close " + std::to_string(code);
    check_case({name.c_str(), frame(FIN | 8, close_payload(code, "why")), {{}, close_reply(code), true, 0}});
  }
  // Each code here fails the connection with 1002 instead of being echoed.
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u}) {
    const std::string name = "invalid close " + std::to_string(code);
    check_case({name.c_str(), frame(FIN | 8, close_payload(code)), {{}, "", false, 1002}});
  }
}

TEST(WSFeed, Fragments) {
  // Control frames may come between fragments. UTF-8 is judged on the joined message, so a code
  // point split across fragments passes and a bad first fragment fails only at the end. A
  // continuation with nothing open, or a new data frame while one is open, fails with 1002.
  const Case cases[] = {
      {"text fragments around a ping", text("a", false) + ping("hb") + cont("b", true),
       {{{1, "ab"}}, pong_reply("hb"), false, 0}},
      {"binary in three fragments, pong between", binary("1", false) + frame(FIN | 10, "") +
                                                      cont("2", false) + cont("3", true),
       {{{2, "123"}}, "", false, 0}},
      {"code point split across fragments", text("caf\xC3", false) + cont("\xA9", true),
       {{{1, "caf\xC3\xA9"}}, "", false, 0}},
      {"message after a fragmented one", text("x", false) + cont("y", true) + text("z"),
       {{{1, "xy"}, {1, "z"}}, "", false, 0}},
      {"open fragment waits for more", text("start", false) + cont("more", false),
       {{}, "", false, 0}},
      {"close between fragments", text("a", false) + frame(FIN | 8, ""),
       {{}, std::string("\x88\x00", 2), true, 0}},
      {"bad first fragment found only at the end",
       text("\xFF", false) + ping("1") + cont("x", false) + cont("y", true),
       {{}, pong_reply("1"), false, 1007}},
      {"continuation with nothing open", cont("x", true), {{}, "", false, 1002}},
      {"new text while a message is open", text("a", false) + text("b"), {{}, "", false, 1002}},
      {"new binary while a message is open", text("a", false) + binary("b", false),
       {{}, "", false, 1002}},
      {"continuation after the message finished", text("a") + cont("b", true),
       {{{1, "a"}}, "", false, 1002}},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(WSFeed, SizeLimit) {
  // Fragments count together against the limit, control frames are limited too, and the count
  // starts afresh with each message.
  const Case cases[] = {
      {"frame at the limit", binary("0123456789"), {{{2, "0123456789"}}, "", false, 0}, 10},
      {"fragments at the limit", text("01234", false) + cont("56789", true),
       {{{1, "0123456789"}}, "", false, 0}, 10},
      {"frame over the limit", binary("0123456789A"), {{}, "", false, 1009}, 10},
      {"fragments over the limit", text("012345", false) + cont("6789A", true),
       {{}, "", false, 1009}, 10},
      {"the limit covers control frames", ping("0123456789A"), {{}, "", false, 1009}, 10},
      {"limit applies per message, not per connection",
       binary("0123456789") + binary("abcdefghij"),
       {{{2, "0123456789"}, {2, "abcdefghij"}}, "", false, 0}, 10},
  };
  for (const auto& c : cases) check_case(c);
}

// The limit is judged from the header alone: a peer announcing a huge
// frame is refused before any of it is buffered.
TEST(WSFeed, SizeLimitBeforePayload) {
  struct {
    std::string header;
  } heads[] = {
      {std::string("\x82\x8B", 2)},                                  // 11 > 10
      {std::string("\x82\xFE\x01\x00", 4)},                          // 256
      {std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00", 10)},  // 4 GiB
  };
  for (const auto& h : heads) {
    // A limit of 10 bytes, below every length announced above.
    WSState st(10);
    const WSFeedResult r = st.feed(h.header);
    EXPECT_TRUE(r.closed) << hexs(h.header);
    EXPECT_EQ(hexs(str(r.reply)), "88 02 03 F1");
    // The announced payload is never buffered; the header is dropped too.
    EXPECT_TRUE(st.buffer.empty());
  }
  // An incomplete extended length waits instead of guessing.
  WSState st(10);
  // Only part of the 64-bit length has arrived, so the five bytes are kept whole and nothing is
  // decided.
  const WSFeedResult r = st.feed(std::string("\x82\xFF\x00\x00\x00", 5));
  EXPECT_FALSE(r.closed);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_EQ(st.buffer.size(), 5u);
}

TEST(WSFeed, BufferKeepsOnlyTheUnconsumedTail) {
  WSState st(BIG);
  const std::string third = text("three");
  // The third frame is 11 bytes (2 header, 4 key, 5 payload); the first 4 stop inside its key, so
  // they stay buffered.
  WSFeedResult r = st.feed(text("one") + text("two") + third.substr(0, 4));
  ASSERT_EQ(r.payloads.size(), 2u);
  EXPECT_EQ(str(st.buffer), third.substr(0, 4));
  r = st.feed(third.substr(4));
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(str(r.payloads[0]), "three");
  EXPECT_TRUE(st.buffer.empty());

  // A fragmented message carries over between calls.
  r = st.feed(text("ab", false));
  EXPECT_TRUE(r.payloads.empty());
  EXPECT_EQ(st.opcode, 1);
  EXPECT_EQ(str(st.message), "ab");
  r = st.feed(cont("cd", true));
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(str(r.payloads[0]), "abcd");
  EXPECT_EQ(st.opcode, -1);
  EXPECT_TRUE(st.message.empty());
}

TEST(WSFeed, FailureClearsStateAndResetKeepsLimit) {
  WSState st(BIG);
  (void)st.feed(text("abc", false));
  ASSERT_EQ(st.opcode, 1);
  // An unmasked frame with more bytes behind it: all of it goes.
  const WSFeedResult r = st.feed(std::string("\x81\x01x", 3) + text("tail").substr(0, 3));
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(st.buffer.empty() && st.message.empty());
  EXPECT_EQ(st.opcode, -1);

  WSState s2(77);
  (void)s2.feed(text("abc", false) + "\x81");
  s2.close_sent = s2.read_paused = true;
  // reset clears the flags, buffer and message but keeps the limit given to the constructor.
  s2.reset();
  EXPECT_TRUE(s2.buffer.empty() && s2.message.empty());
  EXPECT_EQ(s2.opcode, -1);
  EXPECT_FALSE(s2.close_sent || s2.read_paused);
  EXPECT_EQ(s2.max_message, 77);
}

// Unmasking by blocks must agree with the byte-wise definition at every
// length and every key, including the tails after whole 64-byte blocks.
TEST(WSFeed, UnmaskMatchesBytewiseAtEveryLength) {
  // A fixed seed makes payloads and keys the same on every run.
  std::mt19937 rng(12345);
  for (size_t n = 0; n <= 300; ++n) {
    std::string payload(n, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    const std::array<uint8_t, 4> key = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                        static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    WSState st(BIG);
    const WSFeedResult r = st.feed(frame(FIN | 2, payload, true, Len::Auto, key));
    ASSERT_EQ(r.payloads.size(), 1u) << n;
    ASSERT_EQ(str(r.payloads[0]), payload) << n;
  }
}

// A large frame in 64-bit form, fed in chunks of several sizes.
TEST(WSFeed, LargeFrameInChunks) {
  // 70000 bytes is past 65535, so the frame needs the 64-bit length form, which the assert on the
  // second byte confirms together with the mask bit.
  std::string payload(70000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const std::string wire = frame(FIN | 1, payload) + ping("x");
  ASSERT_EQ(static_cast<uint8_t>(wire[1]), 0xFF);
  // The frame is 70014 bytes (10 header, 4 key, 70000 payload). So 69999 ends inside the payload,
  // 70014 ends exactly at the frame's end, and 70100 carries the frame and the ping together.
  for (size_t chunk : {1000u, 4096u, 65536u, 69999u, 70014u, 70100u}) {
    WSState st(BIG);
    std::vector<Msg> got;
    std::string reply;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      const WSFeedResult r = st.feed(std::string_view(wire).substr(at, chunk));
      EXPECT_FALSE(r.closed);
      for (auto& m : msgs(r)) got.push_back(m);
      reply += str(r.reply);
    }
    ASSERT_EQ(got.size(), 1u) << chunk;
    EXPECT_EQ(got[0].second, payload);
    EXPECT_EQ(reply, pong_reply("x"));
    EXPECT_TRUE(st.buffer.empty());
  }
}

// Server frames are final and unmasked, and the encoder picks the shortest length form: 125 fits
// in one byte, 126 to 65535 take two more, 65536 takes eight.
TEST(EncodeFrame, LengthFormsAndFirstByte) {
  struct {
    size_t n;
    std::string header;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.n, 'x');
    const Bytes f = ws::encode_ws_frame(2, payload);
    ASSERT_EQ(f.size(), c.header.size() + c.n);
    EXPECT_EQ(hexs(str(Bytes(f.begin(), f.begin() + c.header.size()))), hexs(c.header)) << c.n;
    EXPECT_EQ(str(Bytes(f.begin() + c.header.size(), f.end())), payload);
  }
  EXPECT_EQ(hexs(str(ws::encode_ws_frame(9, "hb"))), "89 02 68 62");
  EXPECT_EQ(hexs(str(ws::encode_ws_frame(8, ""))), "88 00");
  EXPECT_EQ(hexs(str(ws::encode_ws_frame(1, "a"))), "81 01 61");
  // Only the low four bits of the opcode reach the wire.
  EXPECT_EQ(hexs(str(ws::encode_ws_frame(0x19, ""))), "89 00");
  // The close code 1000 as its two big-endian bytes.
  const Bytes code = {0x03, 0xE8};
  EXPECT_EQ(hexs(str(ws::encode_ws_frame(8, code))), "88 02 03 E8");
}

// What the encoder writes, once masked as a client would, decodes to the
// same message in all three length forms.
TEST(EncodeFrame, RoundTripThroughTheDecoder) {
  for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 70001u}) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31);
    Bytes f = ws::encode_ws_frame(2, payload);
    // The header size follows the encoder's length form for n.
    const size_t header = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
    // Sets the mask bit the decoder requires of client frames.
    f[1] |= 0x80;
    const uint8_t key[4] = {1, 2, 3, 250};
    // The key goes right after the length bytes, and the payload is then masked in place.
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(header), key, key + 4);
    for (size_t i = 0; i < n; ++i) f[header + 4 + i] ^= key[i % 4];
    WSState st(BIG);
    const WSFeedResult r = st.feed(f);
    ASSERT_EQ(r.payloads.size(), 1u) << n;
    EXPECT_EQ(r.opcodes[0], 2);
    EXPECT_EQ(str(r.payloads[0]), payload) << n;
  }
}

// ---- UTF-8 ----

// Independent reference: decode the code point and judge it.
bool reference_utf8(const uint8_t* p, size_t n) {
  // Decodes each sequence the long way: the lead byte gives the length and top bits, each
  // continuation adds six bits, and the result is judged. Nothing is shared with the checker under
  // test.
  size_t i = 0;
  while (i < n) {
    const uint32_t c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Each length has a lowest code point it may carry. For 0xC0 0xAF, the lead gives length 2 and
    // bits 0, and the continuation makes 0x2F, below 0x80, so it is rejected as overlong.
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Each row is checked against both the checker and the reference, so a wrong row is caught too.
TEST(Utf8, Table) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},              // euro sign
      {"\xF0\x9F\x98\x80", true},          // emoji
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF
      {"\xEE\x80\x80", true},              // U+E000
      {"\xED\xA0\x80", false},             // surrogate
      {"\xED\xBF\xBF", false},             // surrogate
      {"\xC0\xAF", false},                 // overlong
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x9F\xBF", false},             // overlong
      {"\xF0\x8F\xBF\xBF", false},         // overlong
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},         // bad lead
      {"\xFF", false},
      {"\x80", false},                     // stray continuation
      {"a\xBF", false},
      {"\xC3", false},                     // cut off
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},                 // bad continuation
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x28\x80", false},
      {std::string("\x00", 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::is_valid_utf8(c.s), c.ok) << hexs(c.s);
    EXPECT_EQ(reference_utf8(reinterpret_cast<const uint8_t*>(c.s.data()), c.s.size()), c.ok)
        << "reference disagrees on " << hexs(c.s);
  }
}

TEST(Utf8, AgreesWithReferenceOnAllShortSequences) {
  uint8_t b[3];
  // Every 3-byte input, 2^24 of them. The 1-byte and 2-byte prefixes are checked once per distinct
  // value, when the lower bytes are zero.
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    b[0] = static_cast<uint8_t>(v >> 16), b[1] = static_cast<uint8_t>(v >> 8), b[2] = static_cast<uint8_t>(v);
    ASSERT_EQ(ws::is_valid_utf8(ws::ByteSpan(b, 3)), reference_utf8(b, 3)) << hexs(std::string(b, b + 3));
    if ((v & 0xFFFF) == 0) {
      ASSERT_EQ(ws::is_valid_utf8(ws::ByteSpan(b, 1)), reference_utf8(b, 1));
    }
    if ((v & 0xFF) == 0) {
      ASSERT_EQ(ws::is_valid_utf8(ws::ByteSpan(b, 2)), reference_utf8(b, 2));
    }
  }
  // Four bytes: every combination of the boundary values.
  const uint8_t edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                           0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  uint8_t q[4];
  // 20 boundary values in four positions make 160000 inputs.
  for (uint8_t a : edges)
    for (uint8_t c : edges)
      for (uint8_t d : edges)
        for (uint8_t e : edges) {
          q[0] = a, q[1] = c, q[2] = d, q[3] = e;
          ASSERT_EQ(ws::is_valid_utf8(ws::ByteSpan(q, 4)), reference_utf8(q, 4))
              << hexs(std::string(q, q + 4));
        }
}

// The 64-byte ASCII skipping must not hide a bad byte or a cut-off
// sequence at any position relative to the blocks.
TEST(Utf8, EveryPositionAroundAsciiBlocks) {
  const std::pair<std::string, bool> inserts[] = {
      {"\xFF", false}, {"\xC3", false}, {"\xE2\x82", false}, {"\xF0\x9F\x98\x80", true},
      {"\xC3\xA9", true}, {"\xED\xA0\x80", false}};
  for (const auto& [seq, ok] : inserts) {
    // Positions 0 to 200 put each sequence before, across and after several 64-byte blocks. Each
    // is checked both at the end of the input and followed by 150 ASCII bytes.
    for (size_t pos = 0; pos <= 200; ++pos) {
      std::string s(pos, 'a');
      s += seq;
      EXPECT_EQ(ws::is_valid_utf8(s), ok) << hexs(seq) << " at end, after " << pos;
      s += std::string(150, 'b');
      EXPECT_EQ(ws::is_valid_utf8(s), ok) << hexs(seq) << " at " << pos;
    }
  }
}

}  // namespace
