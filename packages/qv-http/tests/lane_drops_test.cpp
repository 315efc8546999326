// A loop whose bus lane had publications dropped (the lane was full): it
// tells its service before it hands over any later frame, and also when no
// frame follows. The loop is driven by hand on the test's thread, which it
// names as the lane's reader; it reads the lane through its drain, and
// leaves it, counting what it held, when it ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "channel_harness.hpp"
#include "driven_loop.hpp"

namespace {

using channel_test::ChannelService;
namespace el = vintra_http::event_loop;
using vintra_http::broadcast::BroadcastBus;
using Lost = std::vector<std::pair<int64_t, int64_t>>;

class LaneDrops : public ::testing::Test {
 protected:
  LaneDrops() : bus(BroadcastBus::create(1)) {
    dropped = 4;  // counted before the loop started: not this loop's concern
    vintra_http::broadcast::watch_lane_drops(bus.read_ends[0], 3, record);
    loop.emplace(loop_test::quiet_config(), nullptr, true, bus.read_ends[0]);
  }
  ~LaneDrops() override {
    loop.reset();
    vintra_http::broadcast::watch_lane_drops(bus.read_ends[0], -1, nullptr);
    for (int fd : bus.read_ends) ::close(fd);
    for (int fd : bus.write_ends) ::close(fd);
  }
  void publish(std::string_view channel, std::string_view payload) {
    const auto f = vintra_http::broadcast::encode_bus_frame(channel, -1, payload);
    ASSERT_EQ(::send(bus.write_ends[0], f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // What a publisher does for each frame a full lane refused.
  void drop(int64_t n) { __atomic_add_fetch(&dropped, n, __ATOMIC_RELEASE); }
  Lost lost() {
    std::lock_guard<std::mutex> lock(loop->service.mu);
    return loop->service.lost;
  }

  BroadcastBus bus;
  alignas(8) int64_t record[2] = {0, 0};  // drop count, reader thread
  int64_t& dropped = record[0];
  std::optional<loop_test::DrivenLoop<ChannelService>> loop;
};

TEST_F(LaneDrops, HeldStreamsEndBeforeAFrameThatMayFollowTheHole) {
  auto opened = loop->open();
  ASSERT_TRUE(opened.client.send(loop_test::get("/events?ch=news")));
  for (int i = 0; i < 50 && !loop->service.sse.is_slot_streaming(opened.slot); ++i) loop->pump(1);
  const auto head = opened.client.response(true);
  ASSERT_TRUE(head);
  publish("news", "data: one\n\n");
  loop->pump();
  EXPECT_EQ(opened.client.read_exact(11), "data: one\n\n");
  EXPECT_TRUE(lost().empty());

  drop(2);
  publish("news", "data: two\n\n");
  loop->pump();
  bool closed = false;
  EXPECT_EQ(opened.client.read_to_close(&closed), "") << "nothing after the hole";
  EXPECT_TRUE(closed);
  EXPECT_EQ(lost(), (Lost{{3, 2}}));
}

TEST_F(LaneDrops, ADropWithNothingAfterItIsStillReported) {
  drop(5);
  loop->pump(1, 0);
  EXPECT_EQ(lost(), (Lost{{3, 5}}));
  loop->pump(2, 0);
  EXPECT_EQ(lost(), (Lost{{3, 5}})) << "each drop is reported once";
}

TEST_F(LaneDrops, TheLoopNamesItsThreadAsTheReader) {
  EXPECT_EQ(__atomic_load_n(&record[1], __ATOMIC_ACQUIRE), static_cast<int64_t>(::gettid()));
}

// A view finishing in the drain may publish, its publisher waiting for the
// lane to take the frames: the loop reads and delivers them until it ends,
// and still tells of drops.
TEST_F(LaneDrops, TheDrainStillReadsTheLane) {
  // A request head not yet whole keeps the drain going.
  auto opened = loop->open();
  ASSERT_TRUE(opened.client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  for (int i = 0; i < 200 && loop->st->provision_pool[opened.slot].buffer.empty(); ++i) loop->pump(1);
  el::_shutdown_begin(loop->service, *loop->backend, *loop->st);
  drop(2);
  publish("\x01X/9", "");  // the test service notes slot 9 among its ends
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(el::_shutdown_step(loop->service, *loop->backend, *loop->st, 10)) << "the drain ended early";
    std::lock_guard<std::mutex> lock(loop->service.mu);
    if (!loop->service.ends.empty()) break;
  }
  {
    std::lock_guard<std::mutex> lock(loop->service.mu);
    EXPECT_EQ(loop->service.ends, std::vector<int64_t>{9});
  }
  EXPECT_EQ(lost(), (Lost{{3, 2}}));
  char byte;
  EXPECT_EQ(::recv(bus.read_ends[0], &byte, 1, MSG_DONTWAIT), -1) << "the lane was read";
}

// Once the loop has ended nobody reads the lane: the record names no reader,
// so a publisher of this process no longer waits for it beyond the hold
// time, and the frames it still held count as dropped.
TEST_F(LaneDrops, ALoopThatEndsLeavesTheLaneAndCountsWhatItHeld) {
  for (const char* p : {"one", "two", "three"}) publish("news", p);
  loop.reset();
  EXPECT_EQ(__atomic_load_n(&record[1], __ATOMIC_ACQUIRE), 0);
  EXPECT_EQ(__atomic_load_n(&dropped, __ATOMIC_ACQUIRE), 4 + 3);
  char byte;
  EXPECT_EQ(::recv(bus.read_ends[0], &byte, 1, MSG_DONTWAIT), -1) << "the lane was emptied";
}

}  // namespace
