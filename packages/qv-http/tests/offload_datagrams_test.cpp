// The worker-channel datagrams byte for byte, and what the readers make of
// well-formed, short and malformed datagrams.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vintra_http/offload/datagrams.hpp"

namespace {

using namespace vintra_http::offload;
using B = std::vector<uint8_t>;

TEST(OffloadDatagrams, EncodersLayOutEveryFieldLittleEndian) {
  // Each field is eight little-endian bytes with no tag in front, so slot 0x0102 comes out as 02
  // 01 and six zero bytes.
  EXPECT_EQ(encode_job(0x0102), (B{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_poison_pill(), B(8, 0xFF));
  EXPECT_EQ(encode_job_batch({5}), encode_job(5));  // one slot is never a batch
  // A batch is the byte 0x04 followed by each slot in eight bytes: three slots make 1 + 3 × 8 = 25
  // bytes, and sixty-four make 513.
  EXPECT_EQ(encode_job_batch({1, 2, 3}),
            (B{0x04, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<int64_t> sixty_four(64, 7);
  EXPECT_EQ(encode_job_batch(sixty_four).size(), 513u);
  EXPECT_EQ(encode_completion({3, 7}), (B{3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  // An abort is 0x05 and two eight-byte fields, 17 bytes in all; -1 goes out as its
  // two's-complement bytes, all 0xFF.
  EXPECT_EQ(encode_abort(2, -1),
            (B{0x05, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Both ack fields are the low 32 bits.
  EXPECT_EQ(encode_stream_ack(0x100000003, 0x1'0000'0010), (B{3, 0, 0, 0, 0x10, 0, 0, 0}));
  // A stream ack is two four-byte fields, eight bytes in all, so -1 truncates to four 0xFF bytes.
  EXPECT_EQ(encode_stream_ack(9, -1), (B{9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(OffloadDatagrams, SubmitReaderTellsTheShapesApart) {
  struct Case {
    B data;
    SubmitKind kind;
    std::vector<int64_t> slots;
  };
  // The encoder never makes a one-slot batch, yet 9 = 1 + 8 × 1 bytes is read as one; ten bytes
  // fail the 1 + 8k length. Short datagrams led by 0x01 or 0x03 come back Tagged with no slots,
  // while 0x09 and empty ones are Invalid.
  std::vector<Case> cases = {
      {encode_job(12), SubmitKind::Job, {12}},
      {encode_poison_pill(), SubmitKind::Pill, {-1}},
      {encode_job_batch({4, 9}), SubmitKind::Batch, {4, 9}},
      {B{0x04, 1, 0, 0, 0, 0, 0, 0, 0}, SubmitKind::Batch, {1}},  // readers take k = 1
      {B{0x04, 1, 0, 0, 0, 0, 0, 0, 0, 0}, SubmitKind::Invalid, {}},  // not 1 + 8k
      {B{0x04}, SubmitKind::Invalid, {}},
      {B{0x01, 0, 0}, SubmitKind::Tagged, {}},
      {B{0x03}, SubmitKind::Tagged, {}},
      {B{0x09, 1, 2}, SubmitKind::Invalid, {}},
      {B{}, SubmitKind::Invalid, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SubmitDatagram d = decode_submit(cases[i].data.data(), cases[i].data.size());
    EXPECT_EQ(d.kind, cases[i].kind) << i;
    EXPECT_EQ(d.slots, cases[i].slots) << i;
  }
}

TEST(OffloadDatagrams, CompletionReaderSkipsWhatDoesNotFit) {
  struct Case {
    B data;
    bool ok;
    std::vector<int64_t> slots;
    std::vector<int64_t> aborts;
  };
  // Same 17-byte length as an abort but another first byte, so the length alone does not make an
  // abort.
  B seventeen_other = encode_abort(1, 2);
  seventeen_other[0] = 0x06;
  // 16 and 24 bytes read as two and three slots; 12, 7 and 0 bytes are refused.
  std::vector<Case> cases = {
      {encode_completion({3, 7}), true, {3, 7}, {}},
      {encode_completion({1, 2, 3}), true, {1, 2, 3}, {}},  // 24 bytes: three slots
      {encode_abort(4, 99), true, {}, {4, 99}},
      {seventeen_other, false, {}, {}},
      {B(12, 0), false, {}, {}},
      {B(7, 0), false, {}, {}},
      {B{}, false, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Fresh vectors per case show that a refused datagram appends nothing to either.
    std::vector<int64_t> slots, aborts;
    EXPECT_EQ(decode_completion_datagram(cases[i].data.data(), cases[i].data.size(), slots, aborts), cases[i].ok)
        << i;
    EXPECT_EQ(slots, cases[i].slots) << i;
    EXPECT_EQ(aborts, cases[i].aborts) << i;
  }
}

TEST(OffloadDatagrams, StreamAckReadsSignedFields) {
  StreamAck ack{};
  B closed = encode_stream_ack(5, -1);
  ASSERT_TRUE(decode_stream_ack(closed.data(), closed.size(), ack));
  EXPECT_EQ(ack.slot, 5);
  EXPECT_EQ(ack.bytes, -1);
  B ok = encode_stream_ack(1023, 65536);
  ASSERT_TRUE(decode_stream_ack(ok.data(), ok.size(), ack));
  EXPECT_EQ(ack.bytes, 65536);
  // Only the full eight bytes are read; the same buffer offered as seven bytes is refused.
  EXPECT_FALSE(decode_stream_ack(ok.data(), 7, ack));
  EXPECT_FALSE(decode_stream_ack(closed.data(), 9, ack));
}

TEST(OffloadDatagrams, RetriedSendGivesUpOnADeadDescriptor) {
  // An invalid descriptor ends the retries with false instead of looping.
  EXPECT_FALSE(send_with_retries(-1, encode_job(1)));
}

}  // namespace
