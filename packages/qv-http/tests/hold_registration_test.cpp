// A worker registers a hold on the loop's bus lane, then completes the
// request on the completion channel. The loop applies the registration
// before the head goes out, and a slot whose client left meanwhile keeps
// no subscription; at a stop the pool hears that the drain began before any
// hold closes. The loop is driven by hand on the test's thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "channel_harness.hpp"
#include "driven_loop.hpp"

namespace {

namespace el = vintra_http::event_loop;
using channel_test::ChannelService;
using vintra_http::offload::OffloadPool;

// Notes, as each held slot closes, whether the pool already knew that the
// drain had begun: a lane told of that close must be able to tell the stop
// closed it.
class DrainWitness : public ChannelService {
 public:
  OffloadPool* witness_pool = nullptr;
  std::vector<bool> drain_begun_at_close;

  void sse_slot_disconnected(int64_t slot) override {
    drain_begun_at_close.push_back(witness_pool->drain_begun.load());
    ChannelService::sse_slot_disconnected(slot);
  }
};

class HoldRegistration : public ::testing::Test {
 protected:
  HoldRegistration()
      : bus(vintra_http::broadcast::BroadcastBus::create(1)),
        pool(16),
        loop(loop_test::quiet_config(), &pool, true, bus.read_ends[0]) {
    loop.service.witness_pool = &pool;
  }
  ~HoldRegistration() override {
    for (int fd : bus.read_ends) ::close(fd);
    for (int fd : bus.write_ends) ::close(fd);
  }

  // What a pool thread does for a hold: the registration frame on the bus
  // lane, then the 101 stored for the slot, which the loop then collects.
  void register_and_complete(int64_t slot) {
    const auto frame = vintra_http::broadcast::encode_bus_frame(channel_test::control('W', slot), -1, "");
    ASSERT_EQ(::send(bus.write_ends[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    loop.st->offload.parked[slot] = 1;
    loop.st->offload.in_flight += 1;
    pool.put_response(slot, channel_test::upgrade_response(), false);
    el::_complete_one(*loop.backend, loop.service, *loop.st, slot);
  }

  vintra_http::broadcast::BroadcastBus bus;
  OffloadPool pool;
  loop_test::DrivenLoop<DrainWitness> loop;
};

TEST_F(HoldRegistration, TakesEffectBeforeTheHeadGoesOut) {
  auto opened = loop.open();
  register_and_complete(opened.slot);
  EXPECT_TRUE(loop.service.ws.is_slot_streaming(opened.slot)) << "the frame on the bus lane was read first";
  EXPECT_EQ(loop.st->is_ws[opened.slot], 1);
  const auto head = opened.client.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101", 0), 0u);
}

TEST_F(HoldRegistration, AClosedSlotKeepsNoSubscription) {
  auto gone = loop.open();
  // The client leaves while its request is with the worker.
  loop.st->offload.parked[gone.slot] = 1;
  el::_close_slot(*loop.backend, loop.service, *loop.st, gone.slot, gone.fd);
  loop.st->offload.parked[gone.slot] = 0;
  ASSERT_EQ(loop.st->slot_fd[gone.slot], -1);
  register_and_complete(gone.slot);
  loop.pump();  // the lane is read again
  EXPECT_FALSE(loop.service.is_slot_streaming(gone.slot));
  EXPECT_EQ(loop.st->offload.parked[gone.slot], 0);

  // A publication meant for the gone client's channel, then the slot's next
  // holder: it gets nothing queued for the last one.
  loop.service.sse_peer_frame("", -1, "stale");
  auto next = loop.open();
  ASSERT_EQ(next.slot, gone.slot) << "the freed slot is taken again";
  register_and_complete(next.slot);
  EXPECT_TRUE(loop.service.ws.is_slot_streaming(next.slot));
  EXPECT_FALSE(loop.service.ws.has_pending(next.slot));
}

TEST_F(HoldRegistration, TheDrainTellsThePoolBeforeItClosesAHold) {
  auto held = loop.open();
  register_and_complete(held.slot);
  ASSERT_TRUE(loop.service.ws.is_slot_streaming(held.slot));
  EXPECT_FALSE(pool.drain_begun.load()) << "serving is not draining";
  el::_shutdown_begin(loop.service, *loop.backend, *loop.st);
  EXPECT_EQ(loop.st->slot_fd[held.slot], -1) << "the drain ends every hold at once";
  EXPECT_EQ(loop.service.drain_begun_at_close, std::vector<bool>{true});
}

}  // namespace
