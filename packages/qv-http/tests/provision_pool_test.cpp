/*
 * Tests the connection slot pool and the per-connection record it holds. The pool hands out slot
 * numbers lowest-free-first, reports exhaustion as a ProvisionError with a fixed text, and takes
 * slots back on release. A slot's buffers are reserved to the configured buffer size on its first
 * borrow and keep any grown capacity when the slot is released and borrowed again.
 * prepare_for_new_request resets the per-request fields but keeps the connection's served count,
 * its spare outbox and, when asked, the pipelined bytes.
 */
#include "vintra_http/server.hpp"

#include <gtest/gtest.h>

#include <string>

using vintra_http::server::ConnectionProvision;
using vintra_http::server::ProvisionError;
using vintra_http::server::ProvisionPool;
using vintra_http::server_config::ServerConfig;

namespace {

// Borrowing 1024 times must give 0, 1, …, 1023 in that order, and the 1025th borrow must fail.
TEST(ProvisionPool, BorrowsLowestFreeSlotUntilExhausted) {
  ProvisionPool pool(1024, ServerConfig());
  EXPECT_EQ(pool.available_count(), 1024);
  for (int64_t i = 0; i < 1024; ++i) {
    auto slot = pool.borrow();
    ASSERT_TRUE(slot.ok());
    ASSERT_EQ(slot.value(), i);
  }
  EXPECT_EQ(pool.available_count(), 0);
  auto none = pool.borrow();
  ASSERT_FALSE(none.ok());
  std::string text;
  none.error().write_to(text);
  EXPECT_EQ(text, "ProvisionError: Connection provision pool exhausted");
  // The text started empty and the message has exactly 51 characters, so write_to appends the
  // message alone, with no newline or terminator.
  EXPECT_EQ(text.size(), 51u);
}

// text() yields whatever the held member writes: a plain utils::Error gives its message unchanged,
// and a ProvisionError gives the same text that write_to produced above.
TEST(ServerError, WritesTheMemberItHolds) {
  vintra_http::server::ServerError plain(vintra_http::utils::Error("kevent_poll failed, errno: Bad file descriptor"));
  EXPECT_EQ(plain.text(), "kevent_poll failed, errno: Bad file descriptor");
  vintra_http::server::ServerError exhausted{ProvisionError{}};
  EXPECT_EQ(exhausted.text(), "ProvisionError: Connection provision pool exhausted");
}

// A capacity that is not a multiple of 64 must still give exactly slots 0 to 99 and then fail.
TEST(ProvisionPool, CapacityNotAMultipleOf64) {
  ProvisionPool pool(100, ServerConfig());
  EXPECT_EQ(pool.available_count(), 100);
  for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(pool.borrow().value(), i);
  EXPECT_FALSE(pool.borrow().ok());
}

TEST(ProvisionPool, ReleasedSlotsComeBackLowestFirst) {
  ProvisionPool pool(64, ServerConfig());
  for (int i = 0; i < 10; ++i) (void)pool.borrow();
  pool.release(5);
  pool.release(3);
  pool.release(3);  // twice: still one free slot
  // 64 − 10 leaves 54 free, and releasing 5 and 3 adds two more; the second release of 3 adds
  // nothing, giving 56.
  EXPECT_EQ(pool.available_count(), 64 - 10 + 2);
  EXPECT_EQ(pool.borrow().value(), 3);
  EXPECT_EQ(pool.borrow().value(), 5);
  // Once 3 and 5 are reused, the lowest free slot is 10, the first one never borrowed.
  EXPECT_EQ(pool.borrow().value(), 10);
}

TEST(ProvisionPool, BuffersGrowOnFirstBorrowOnly) {
  ServerConfig cfg;
  cfg.buffer_size = 4096;
  ProvisionPool pool(2, cfg);
  // Before any borrow, no buffer space has been reserved for the slot.
  EXPECT_EQ(pool[0].buffer.capacity(), 0u);
  int64_t slot = pool.borrow().value();
  ConnectionProvision& p = pool[slot];
  EXPECT_GE(p.buffer.capacity(), 4096u);
  EXPECT_GE(p.recv_chunk.capacity(), 4096u);
  EXPECT_GE(p.spare_outbox.capacity(), 4096u);
  // Grow the outbox past the configured 4096 so the re-borrow can show that capacity is kept
  // rather than reset.
  p.spare_outbox.reserve(10000);
  const auto grown = p.spare_outbox.capacity();
  pool.release(slot);
  // By the lowest-free rule, the released slot is the one handed out again.
  ASSERT_EQ(pool.borrow().value(), slot);
  EXPECT_EQ(pool[slot].spare_outbox.capacity(), grown);
}

TEST(ConnectionProvision, PrepareKeepsPipelinedBytes) {
  struct {
    std::string buffer;
    int64_t request_end;
    bool keep;
    std::string left;
  } cases[] = {
      {"HEADnext-request", 4, true, "next-request"},
      {"HEAD", 4, true, ""},
      {"HEADnext", 0, true, ""},
      {"HEADnext", 4, false, ""},
  };
  // The cases cover pipelined bytes after request_end kept when keep is true; a buffer that ends
  // at request_end; request_end 0, which leaves nothing even with keep; and keep false, which
  // drops everything.
  for (const auto& c : cases) {
    ConnectionProvision p;
    p.buffer.assign(c.buffer.begin(), c.buffer.end());
    p.request_end = c.request_end;
    // Every field is set away from its default, so each expectation below shows whether
    // prepare_for_new_request resets the field or keeps it.
    p.state = 3;
    p.requests_served = 7;
    p.close_after = true;
    p.log_method = "GET";
    p.log_path = "/x";
    p.log_status = 200;
    p.header_scan_from = 9;
    p.body = vintra_http::server::BodySpan{1, 1, 4, false};
    p.peer_gone = true;
    p.spare_outbox.assign(3, 'z');
    p.chunked_decoder.consumed_total = 99;
    p.prepare_for_new_request(c.keep);
    EXPECT_EQ(std::string(p.buffer.begin(), p.buffer.end()), c.left) << c.buffer;
    EXPECT_EQ(p.state, 0);
    EXPECT_EQ(p.requests_served, 7);
    EXPECT_FALSE(p.close_after);
    EXPECT_TRUE(p.log_method.empty());
    EXPECT_TRUE(p.log_path.empty());
    EXPECT_EQ(p.log_status, 0);
    EXPECT_EQ(p.header_scan_from, 0);
    EXPECT_EQ(p.request_end, 0);
    EXPECT_FALSE(p.body.has_value());
    EXPECT_FALSE(p.peer_gone);
    EXPECT_EQ(p.spare_outbox.size(), 3u);
    EXPECT_EQ(p.chunked_decoder.consumed_total, 0);
    // After the reset, the chunked decoder's consumed total is back to 0 and read_trailers is
    // true.
    EXPECT_TRUE(p.chunked_decoder.read_trailers);
  }
}

}  // namespace
