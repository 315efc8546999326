// The per-socket order of a pool lane's WebSocket messages with several
// threads taking datagrams from one channel the way pool threads do: each
// receives under the lane's receive lock, queues, and serves the socket's
// queue only when no other thread is serving it.
#include "qv_wsgi/serving/lane_messages.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qv_wsgi::blocking_pool::LaneMessages;

// A datagram: the slot, then the message's number, each 8 bytes.
std::vector<uint8_t> datagram(int64_t slot, int64_t seq) {
  // Puts the slot in bytes 0–7 and the sequence number in bytes 8–15, each least significant byte
  // first: slot 2, seq 1 gives d[0] = 2 and d[8] = 1, with every other byte 0.
  std::vector<uint8_t> d(16);
  for (int i = 0; i < 8; ++i) {
    d[static_cast<size_t>(i)] = static_cast<uint8_t>(slot >> (8 * i));
    d[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(seq >> (8 * i));
  }
  return d;
}

// The inverse of datagram: reads eight bytes from at, least significant first, so at + 8 must not
// pass the end of d.
int64_t field(const std::vector<uint8_t>& d, size_t at) {
  int64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<int64_t>(d[at + i]) << (8 * i);
  return v;
}

// Receiving and enqueuing under receive_mutex makes each slot's queue order match channel order.
// enqueue returns true only to the thread that becomes the slot's server, which then drains the
// queue. The test checks that no two threads serve one slot at once and that each slot sees 0 to
// 299 in order.
TEST(LaneMessages, EachSocketsMessagesAreServedInChannelOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  constexpr int kSlots = 3;
  constexpr int kPerSlot = 300;
  LaneMessages lane;
  std::mutex seen_mu;
  std::map<int64_t, std::vector<int64_t>> seen;
  std::atomic<int> overlapping{0};
  // fetch_add returning nonzero means another thread is already inside this slot's serving loop.
  std::atomic<int> serving[kSlots] = {};
  auto worker = [&] {
    std::vector<uint8_t> buf(64);
    for (;;) {
      int64_t slot = -1;
      bool my_turn = false;
      {
        const std::lock_guard<std::mutex> receiving(lane.receive_mutex());
        const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
        if (n != 16) return;  // the 1-byte pill
        slot = field(buf, 0);
        my_turn = lane.enqueue(slot, buf.data(), 16);
      }
      // A thread that is not the server waits here while the slot's queue is over its cap, then
      // goes back to receiving.
      if (!my_turn) {
        lane.wait_for_room(slot);
        continue;
      }
      std::vector<uint8_t> m;
      while (lane.take_next(slot, m)) {
        if (serving[slot].fetch_add(1) != 0) overlapping.fetch_add(1);
        // Service times of 0, 100, 200 or 300 µs, chosen by sequence number, give other threads
        // room to race for the same slot.
        std::this_thread::sleep_for(std::chrono::microseconds(field(m, 8) % 4 * 100));
        {
          const std::lock_guard<std::mutex> lock(seen_mu);
          seen[slot].push_back(field(m, 8));
        }
        serving[slot].fetch_sub(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
  // Sends interleave the slots (sequence 0 for slots 0, 1 and 2, then sequence 1), so one slot's
  // messages reach different threads. Each send is retried until the whole datagram is taken.
  for (int64_t seq = 0; seq < kPerSlot; ++seq) {
    for (int64_t slot = 0; slot < kSlots; ++slot) {
      const std::vector<uint8_t> d = datagram(slot, seq);
      while (::send(fds[0], d.data(), d.size(), 0) != 16) std::this_thread::yield();
    }
  }
  // One pill per thread, sent after every message, so a pill is never read while messages are
  // still in the channel.
  for (size_t i = 0; i < threads.size(); ++i) {
    const uint8_t pill = 0;
    while (::send(fds[0], &pill, 1, 0) != 1) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(overlapping.load(), 0) << "one socket's messages never run side by side";
  for (int64_t slot = 0; slot < kSlots; ++slot) {
    std::vector<int64_t> want(kPerSlot);
    for (int64_t i = 0; i < kPerSlot; ++i) want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(seen[slot], want) << "slot " << slot;
  }
}

// big is half the cap plus one byte, so two queued messages exceed the cap and one does not. Three
// block the waiter, two still block it after one take_next, and it returns after the second. Slot
// 8 has nothing queued and returns at once.
TEST(LaneMessages, AThreadWaitsWhileItsSocketsQueueIsOverTheCap) {
  LaneMessages lane;
  const std::vector<uint8_t> big(LaneMessages::kSocketQueueCap / 2 + 1, 'x');
  ASSERT_TRUE(lane.enqueue(7, big.data(), big.size())) << "the first message makes its thread the server";
  ASSERT_FALSE(lane.enqueue(7, big.data(), big.size()));
  ASSERT_FALSE(lane.enqueue(7, big.data(), big.size()));
  lane.wait_for_room(8);  // another socket is not held up
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    lane.wait_for_room(7);
    returned = true;
  });
  // A fixed pause lets the waiter return if it wrongly would. It can catch an early return but
  // cannot prove that the waiter blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "three halves of the cap are queued";
  std::vector<uint8_t> m;
  ASSERT_TRUE(lane.take_next(7, m));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "two halves and two bytes are still over it";
  ASSERT_TRUE(lane.take_next(7, m));
  waiter.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(lane.take_next(7, m));
  EXPECT_FALSE(lane.take_next(7, m)) << "the empty queue ends the turn";
  EXPECT_TRUE(lane.enqueue(7, big.data(), big.size())) << "and the next message starts a new one";
}

}  // namespace
