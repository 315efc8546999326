#include "vintra_http/utils/owning_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using vintra_http::utils::OwningList;

namespace {

// Counts what happens to it, keeps a pointer to itself (a byte copy instead
// of a move would leave it pointing at the old storage), and owns a heap
// buffer that must be freed exactly once.
struct Tracked {
  static inline int constructed = 0;
  static inline int moved = 0;
  static inline std::vector<int> destroyed;  // ids of live values destroyed
  static inline int shells_destroyed = 0;    // moved-from values destroyed

  int id;
  Tracked* self;
  std::unique_ptr<std::string> buffer;

  explicit Tracked(int i) : id(i), self(this), buffer(std::make_unique<std::string>(std::to_string(i))) {
    ++constructed;
  }
  Tracked(Tracked&& o) noexcept : id(o.id), self(this), buffer(std::move(o.buffer)) {
    ++moved;
    o.id = -1;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    id = o.id;
    buffer = std::move(o.buffer);
    o.id = -1;
    return *this;
  }
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    if (id >= 0) destroyed.push_back(id);
    else ++shells_destroyed;
  }
  bool intact() const { return self == this && buffer && *buffer == std::to_string(id); }

  static void reset() {
    constructed = moved = shells_destroyed = 0;
    destroyed.clear();
  }
};

class OwningListTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::reset(); }
};

TEST_F(OwningListTest, UnusedCapacityConstructsAndDestroysNothing) {
  { OwningList<Tracked> list(8); EXPECT_EQ(list.size(), 0); EXPECT_EQ(list.capacity(), 8); }
  EXPECT_EQ(Tracked::constructed, 0);
  EXPECT_TRUE(Tracked::destroyed.empty());
  EXPECT_EQ(Tracked::shells_destroyed, 0);
}

TEST_F(OwningListTest, GrowthDoublesAndKeepsOrder) {
  OwningList<Tracked> list(8);
  for (int i = 0; i < 8; ++i) list.append(Tracked(i));
  EXPECT_EQ(list.capacity(), 8);
  Tracked* before = &list[0];
  list.append(Tracked(8));
  EXPECT_EQ(list.capacity(), 16);
  EXPECT_EQ(list.size(), 9);
  EXPECT_NE(&list[0], before);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(list[i].id, i);
    EXPECT_TRUE(list[i].intact()) << i;  // moved by its move constructor
  }
  EXPECT_TRUE(Tracked::destroyed.empty());  // growth destroys only shells
}

TEST_F(OwningListTest, ZeroCapacityGrowsOneTwoFour) {
  OwningList<Tracked> list(0);
  std::vector<int64_t> caps;
  for (int i = 0; i < 5; ++i) {
    list.append(Tracked(i));
    caps.push_back(list.capacity());
  }
  EXPECT_EQ(caps, (std::vector<int64_t>{1, 2, 4, 4, 8}));
}

TEST_F(OwningListTest, NegativeIndexCountsFromEnd) {
  OwningList<Tracked> list(4);
  for (int i = 0; i < 3; ++i) list.append(Tracked(10 + i));
  EXPECT_EQ(list[-1].id, 12);
  EXPECT_EQ(&list[-1], &list[2]);
  EXPECT_EQ(&list[-3], &list[0]);
}

TEST_F(OwningListTest, DestroysEachLiveElementOnceInIndexOrder) {
  {
    OwningList<Tracked> list(1);
    for (int i = 0; i < 3; ++i) list.append(Tracked(i));  // grows twice
    Tracked::destroyed.clear();  // the temporaries appended above
  }
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0, 1, 2}));
  // 3 constructions, each value moved once into the list, and 1 + 2 more
  // moves by the two growths.
  EXPECT_EQ(Tracked::constructed, 3);
  EXPECT_EQ(Tracked::moved, 3 + 3);
  EXPECT_EQ(Tracked::shells_destroyed, 3 + 3);
}

TEST_F(OwningListTest, AssignmentThroughIndexReplacesElement) {
  OwningList<Tracked> list(2);
  list.append(Tracked(1));
  list.append(Tracked(2));
  Tracked::destroyed.clear();
  list[0] = Tracked(7);
  EXPECT_EQ(list[0].id, 7);
  EXPECT_EQ(*list[0].buffer, "7");
  EXPECT_EQ(list.size(), 2);
}

TEST_F(OwningListTest, MovedListTransfersOwnership) {
  OwningList<Tracked> a(2);
  a.append(Tracked(1));
  a.append(Tracked(2));
  const int moves = Tracked::moved;
  Tracked* first = &a[0];
  OwningList<Tracked> b(std::move(a));
  EXPECT_EQ(Tracked::moved, moves);  // the storage changes hands, no element moves
  EXPECT_EQ(&b[0], first);
  EXPECT_EQ(b.size(), 2);
  Tracked::destroyed.clear();
  OwningList<Tracked> c(1);
  c.append(Tracked(9));
  Tracked::destroyed.clear();
  c = std::move(b);  // c's own element goes first
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{9}));
  EXPECT_EQ(c.size(), 2);
  EXPECT_EQ(c[1].id, 2);
}

TEST_F(OwningListTest, AppendFromOwnElementDuringGrowth) {
  OwningList<std::string> list(1);
  list.append(std::string(100, 'x'));
  list.emplace(list[0]);  // the source lives in the storage being replaced
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[1], std::string(100, 'x'));
  EXPECT_EQ(list[0], list[1]);
}

TEST(OwningListAlignment, OverAlignedElementsStayAligned) {
  struct alignas(64) Wide {
    int v;
  };
  OwningList<Wide> list(0);
  for (int i = 0; i < 5; ++i) list.append(Wide{i});
  for (int64_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&list[i]) % 64, 0u);
    EXPECT_EQ(list[i].v, i);
  }
}

TEST(OwningListDeath, AllocationFailureAborts) {
  struct Big {
    char bytes[64];
  };
  EXPECT_DEATH(
      {
        ::dup2(2, 1);  // the abort line goes to descriptor 1
        OwningList<Big> list(INT64_MAX);
      },
      "ABORT: .*owning_list.*alloc failed: returned a null pointer");
}

}  // namespace
