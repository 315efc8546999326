/*
 * Tests SSERegistry, which keeps a filter URL, a last event id and a pending byte queue for each
 * slot. queue_frame appends a whole frame only if the bytes already pending, any bytes held
 * outside the registry and the frame itself fit within PENDING_CAP, and only if its id is above
 * the resumed id and not yet seen. notify_frame fans a frame out to the slots whose URL matches
 * exactly, returns how many took it, and can list the slots the cap refused. drain and drain_bytes
 * empty a slot's queue, and unsubscribe clears the slot.
 */
#include "qv_http/sse/registry.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using qv_http::sse::registry::SSERegistry;

namespace {

TEST(SSERegistry, PendingCapIsWholeFrames) {
  SSERegistry r(4);
  r.subscribe(1, "news", 0);
  std::string full(SSERegistry::PENDING_CAP, 'x');
  // A frame of exactly PENDING_CAP bytes fits an empty queue; one more byte after it is refused.
  EXPECT_TRUE(r.queue_frame(1, -1, full));
  EXPECT_FALSE(r.queue_frame(1, -1, "y"));
  EXPECT_EQ(r.drain(1).size(), SSERegistry::PENDING_CAP);

  EXPECT_TRUE(r.queue_frame(1, -1, "y"));
  // One pending byte plus a full-size frame is CAP + 1, so the frame is refused whole.
  EXPECT_FALSE(r.queue_frame(1, -1, full)) << "one pending byte plus a full frame passes the cap";
  EXPECT_EQ(r.drain(1), "y") << "a refused frame leaves nothing of itself behind";

  // Bytes of the client held outside the registry count against the cap.
  const std::string half(SSERegistry::PENDING_CAP / 2, 'h');
  // The fourth argument counts bytes held outside. Half plus half is exactly CAP and fits; then
  // half pending plus half outside plus 1 is over; with half − 1 outside, the total is exactly CAP
  // again.
  EXPECT_TRUE(r.queue_frame(1, -1, half, half.size()));
  EXPECT_FALSE(r.queue_frame(1, -1, "z", half.size()));
  EXPECT_TRUE(r.queue_frame(1, -1, "z", half.size() - 1));
  EXPECT_EQ(r.drain(1), half + "z");
}

TEST(SSERegistry, IdsUpToTheResumedOneAndRepeatsAreSkipped) {
  SSERegistry r(2);
  r.subscribe(0, "c", 5);
  // The slot resumed at id 5, so ids 1 to 5 are refused as already delivered.
  for (int64_t id = 1; id <= 5; ++id) EXPECT_FALSE(r.queue_frame(0, id, "old")) << id;
  EXPECT_TRUE(r.queue_frame(0, -1, "anon"));
  EXPECT_EQ(r.last_id(0), 5) << "an id-less frame never moves the last id";
  EXPECT_TRUE(r.queue_frame(0, 6, "new"));
  EXPECT_FALSE(r.queue_frame(0, 6, "dup")) << "a second frame with the same id is skipped";
  EXPECT_EQ(r.drain(0), "anonnew");
}

TEST(SSERegistry, IdsThatArriveOutOfOrderAreEachTakenOnce) {
  // Workers publishing at once take ids from one counter but reach a lane
  // in their own order: a lower id after a higher one is no repeat.
  SSERegistry r(2);
  r.subscribe(0, "c", 5);
  // Each id above 5 is accepted the first time, whatever order it arrives in.
  for (int64_t id : {8, 6, 7, 12, 9}) EXPECT_TRUE(r.queue_frame(0, id, std::to_string(id))) << id;
  for (int64_t id : {5, 6, 7, 8, 9, 12}) EXPECT_FALSE(r.queue_frame(0, id, "again")) << id;
  // last_id reports the highest id accepted, not the latest.
  EXPECT_EQ(r.last_id(0), 12);
  EXPECT_TRUE(r.queue_frame(0, 300, "300"));
  // 11 is accepted after 300 because the check tracks which ids were seen above the resumed one,
  // not a high-water mark.
  EXPECT_TRUE(r.queue_frame(0, 11, "11")) << "far behind the highest, yet above the resumed id";
  EXPECT_FALSE(r.queue_frame(0, 3, "3"));
  EXPECT_TRUE(r.queue_frame(0, 299, "299"));
  EXPECT_FALSE(r.queue_frame(0, 299, "again"));
  // The queue holds the accepted frames in arrival order.
  EXPECT_EQ(r.drain(0), "867129300" "11" "299");

  // A late id the cap refuses is named like any other; slot 0 resumed
  // after it and neither takes it nor is named.
  r.subscribe(1, "c", 0);
  // Slot 1 now has room for one byte only, so the 2-byte "ab" will not fit.
  ASSERT_TRUE(r.queue_frame(1, 10, std::string(SSERegistry::PENDING_CAP - 1, 'z')));
  std::vector<int64_t> over;
  // Id 4 is at or below slot 0's resumed 5, so slot 0 skips it silently; slot 1 has no room.
  // Nobody takes the frame, and only slot 1 is named.
  EXPECT_EQ(r.notify_frame("c", 4, "ab", over), 0);
  EXPECT_EQ(over, std::vector<int64_t>{1});
}

TEST(SSERegistry, NotifyReachesMatchingSlotsWithRoom) {
  SSERegistry r(4);
  r.subscribe(0, "room", 0);
  r.subscribe(1, "room", 0);
  r.subscribe(2, "roomx", 0);
  r.subscribe(3, "roo", 0);
  ASSERT_TRUE(r.queue_frame(0, -1, std::string(SSERegistry::PENDING_CAP, 'z')));
  // "room" must match exactly: slots 2 and 3, with near-miss URLs, get nothing, and full slot 0 is
  // refused, leaving slot 1 as the only taker.
  EXPECT_EQ(r.notify_frame("room", 3, "hello"), 1);
  EXPECT_EQ(r.drain(1), "hello");
  EXPECT_EQ(r.drain(2), "");
  EXPECT_EQ(r.drain(3), "");
  // A slot refused by the cap does not record the id, so after draining it can take id 3 again.
  EXPECT_EQ(r.last_id(0), 0) << "the full slot missed id 3 and can still take it later";
  r.drain(0);
  // Slot 1 has already seen id 3, so only the drained slot 0 takes "again".
  EXPECT_EQ(r.notify_frame("room", 3, "again"), 1);
  EXPECT_EQ(r.drain(0), "again");
}

TEST(SSERegistry, NotifyNamesOnlyTheSlotsTheCapRefused) {
  SSERegistry r(5);
  r.subscribe(0, "room", 0);
  r.subscribe(1, "room", 9);  // skips id 3 for its id, not for room
  r.subscribe(2, "room", 0);
  r.subscribe(4, "hall", 0);
  // Slot 0 has room for 2 bytes, so a 3-byte frame overflows it. Slot 1 is full but resumed at 9,
  // so id 3 is skipped by id before the cap is checked.
  ASSERT_TRUE(r.queue_frame(0, -1, std::string(SSERegistry::PENDING_CAP - 2, 'z')));
  ASSERT_TRUE(r.queue_frame(1, -1, std::string(SSERegistry::PENDING_CAP, 'z')));
  std::vector<int64_t> over;
  // Only slot 2 takes the frame, and only slot 0 is listed.
  EXPECT_EQ(r.notify_frame("room", 3, "abc", over), 1);
  EXPECT_EQ(over, std::vector<int64_t>{0});
  over.clear();
  // Without an id, only the cap decides, so both full slots are listed, in slot order.
  EXPECT_EQ(r.notify_frame("room", -1, "abc", over), 1);
  EXPECT_EQ(over, (std::vector<int64_t>{0, 1})) << "an id-less frame is refused by the cap alone";
  EXPECT_TRUE(r.has_follower("hall"));
  EXPECT_FALSE(r.has_follower("hal"));
  r.unsubscribe(4);
  EXPECT_FALSE(r.has_follower("hall"));

  // Slot 2 took both "abc" frames; drain_bytes returns them as bytes and leaves the queue empty.
  EXPECT_EQ(r.drain_bytes(2), (std::vector<uint8_t>{'a', 'b', 'c', 'a', 'b', 'c'}));
  EXPECT_TRUE(r.drain_bytes(2).empty());
  EXPECT_FALSE(r.has_pending(2));
  // Slots outside 0 to 4 give an empty result rather than failing.
  EXPECT_TRUE(r.drain_bytes(-1).empty());
  EXPECT_TRUE(r.drain_bytes(5).empty());
}

TEST(SSERegistry, OutOfRangeSlotsAreInert) {
  SSERegistry r(3);
  // Negative slots and slots at or past the size are ignored by every call and are never counted
  // as active.
  for (int64_t slot : {int64_t{-1}, int64_t{3}, int64_t{1000}}) {
    r.subscribe(slot, "c", 0);
    EXPECT_FALSE(r.queue_frame(slot, -1, "x")) << slot;
    EXPECT_FALSE(r.has_pending(slot)) << slot;
    EXPECT_FALSE(r.is_slot_streaming(slot)) << slot;
    EXPECT_EQ(r.drain(slot), "") << slot;
    EXPECT_EQ(r.filter_url(slot), "") << slot;
  }
  EXPECT_EQ(r.active_count(), 0);

  // A registry of size 0 has no slots, so a subscribe does nothing and no one is notified.
  SSERegistry none(0);
  none.subscribe(0, "c", 0);
  EXPECT_EQ(none.notify_frame("c", -1, "x"), 0);
  EXPECT_EQ(none.active_count(), 0);
}

TEST(SSERegistry, UnsubscribeForgetsEverything) {
  SSERegistry r(2);
  r.subscribe(1, "c", 7);
  ASSERT_TRUE(r.queue_frame(1, 8, "queued"));
  EXPECT_EQ(r.active_count(), 1);
  // After unsubscribe, the slot has no URL, no queue and no active count, so notify_frame no
  // longer reaches it.
  r.unsubscribe(1);
  EXPECT_FALSE(r.is_slot_streaming(1));
  EXPECT_EQ(r.filter_url(1), "");
  EXPECT_FALSE(r.has_pending(1));
  EXPECT_EQ(r.active_count(), 0);
  EXPECT_EQ(r.notify_frame("c", 9, "x"), 0) << "a free slot follows no channel";

  // A new subscriber starts from its own resumed id, so id 1 is accepted even though the old
  // subscription had taken 8.
  r.subscribe(1, "c", 0);
  EXPECT_EQ(r.last_id(1), 0);
  EXPECT_TRUE(r.queue_frame(1, 1, "fresh")) << "ids restart for a new subscriber";
}

TEST(SSERegistry, ResubscribeKeepsPendingBytes) {
  SSERegistry r(1);
  r.subscribe(0, "a", 0);
  ASSERT_TRUE(r.queue_frame(0, -1, "kept"));
  // Subscribing a slot that is already subscribed replaces its URL and resumed id but keeps its
  // queued bytes.
  r.subscribe(0, "b", 10);
  EXPECT_EQ(r.filter_url(0), "b");
  EXPECT_EQ(r.last_id(0), 10);
  EXPECT_EQ(r.drain(0), "kept");
}

}  // namespace
