#include "qv_core/shared_id.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "no_descriptors.hpp"

namespace {

uint64_t addr(void* p) { return reinterpret_cast<uint64_t>(p); }

TEST(SharedFetchAdd, ReturnsTheNewValue) {
  alignas(8) int64_t word = 0;
  EXPECT_EQ(qv_shared_fetch_add(addr(&word), 1), 1);
  EXPECT_EQ(qv_shared_fetch_add(addr(&word), 1), 2);
  EXPECT_EQ(qv_shared_fetch_add(addr(&word), 10), 12);
  EXPECT_EQ(qv_shared_fetch_add(addr(&word), -12), 0);
  EXPECT_EQ(word, 0);
}

TEST(SharedFetchAdd, RefusesNullAndMisaligned) {
  alignas(8) int64_t words[2] = {5, 5};
  EXPECT_EQ(qv_shared_fetch_add(0, 1), -1);
  EXPECT_EQ(qv_shared_fetch_add(addr(words) + 4, 1), -1);
  EXPECT_EQ(words[0], 5);
  EXPECT_EQ(words[1], 5);
}

// Forked processes adding on one MAP_SHARED anonymous page: every id from 1
// to the total is handed out exactly once.
TEST(SharedFetchAdd, AtomicAcrossForkedProcesses) {
  constexpr int kProcs = 4;
  constexpr int kEach = 20000;
  constexpr size_t kTotal = size_t{kProcs} * kEach;
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  size_t ids_bytes = kTotal * sizeof(int64_t);
  void* ids_map = ::mmap(nullptr, ids_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ids_map, MAP_FAILED);
  auto* ids = static_cast<int64_t*>(ids_map);

  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) ids[p * kEach + i] = qv_shared_fetch_add(addr(page), 1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*static_cast<int64_t*>(page), static_cast<int64_t>(kTotal));
  std::vector<int64_t> got(ids, ids + kTotal);
  std::sort(got.begin(), got.end());
  for (size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i + 1)) << i;
  // Within one process the ids grow.
  for (int p = 0; p < kProcs; ++p)
    for (int i = 1; i < kEach; ++i) ASSERT_LT(ids[p * kEach + i - 1], ids[p * kEach + i]);
  ::munmap(ids_map, ids_bytes);
  ::munmap(page, 4096);
}

void* map_page(int prot = PROT_READ | PROT_WRITE) {
  void* page = ::mmap(nullptr, 4096, prot, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

TEST(SharedPageOwned, OnlyAMarkedPageAtItsOwnAddress) {
  void* page = map_page();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(qv_shared_page_owned(addr(page)), 0);  // mapped, but not marked
  ASSERT_EQ(qv_shared_page_mark(addr(page)), 0);
  EXPECT_EQ(qv_shared_page_owned(addr(page)), 1);
  // The mark leaves the counter alone.
  EXPECT_EQ(*static_cast<int64_t*>(page), 0);
  EXPECT_EQ(qv_shared_fetch_add(addr(page), 1), 1);

  // A copy of a marked page elsewhere names another address: not the counter.
  void* copy = map_page();
  ASSERT_NE(copy, nullptr);
  std::memcpy(copy, page, 64);
  EXPECT_EQ(qv_shared_page_owned(addr(copy)), 0);
  EXPECT_EQ(qv_shared_page_mark(addr(page) + 8), -1);
  EXPECT_EQ(qv_shared_page_mark(0), -1);
  ::munmap(copy, 4096);
  ::munmap(page, 4096);
}

// What a process that did not map the page may find at the address: no
// mapping, a page it may not read, or nothing sensible at all. None of
// them may crash the caller.
TEST(SharedPageOwned, JunkAddressesAreRefusedWithoutTouchingThem) {
  void* gone = map_page();
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(qv_shared_page_mark(addr(gone)), 0);
  ::munmap(gone, 4096);
  void* guard = map_page(PROT_NONE);
  ASSERT_NE(guard, nullptr);
  for (uint64_t junk : {uint64_t{0}, uint64_t{8}, uint64_t{4096}, uint64_t{12345}, addr(gone), addr(guard),
                        ~uint64_t{0} - 4095, uint64_t{1} << 47}) {
    EXPECT_EQ(qv_shared_page_owned(junk), 0) << junk;
  }
  ::munmap(guard, 4096);
}

// A forked child shares the page and may use it; the check says so.
TEST(SharedPageOwned, AForkedChildOwnsTheInheritedPage) {
  void* page = map_page();
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(qv_shared_page_mark(addr(page)), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = qv_shared_page_owned(addr(page)) == 1 && qv_shared_fetch_add(addr(page), 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*static_cast<int64_t*>(page), 1);
  ::munmap(page, 4096);
}

// A process out of descriptors still tells its own page from junk: the
// bus writer asks while the server meets EMFILE, and a wrong "no" there
// gives up the process's own lane uncounted.
TEST(SharedPageOwned, AnsweredWithNoDescriptorLeft) {
  void* page = map_page();
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(qv_shared_page_mark(addr(page)), 0);
  void* gone = map_page();
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(qv_shared_page_mark(addr(gone)), 0);
  ::munmap(gone, 4096);
  void* guard = map_page(PROT_NONE);
  ASSERT_NE(guard, nullptr);
  int owned = -1;
  std::vector<int> junk;
  {
    NoDescriptorsLeft exhausted;
    ASSERT_TRUE(exhausted.ok());
    owned = qv_shared_page_owned(addr(page));
    for (void* p : {gone, guard}) junk.push_back(qv_shared_page_owned(addr(p)));
  }
  EXPECT_EQ(owned, 1);
  EXPECT_EQ(junk, (std::vector<int>{0, 0}));
  ::munmap(guard, 4096);
  ::munmap(page, 4096);
}

// The built shared library exports the C symbol the Python side looks up.
TEST(SharedFetchAdd, ExportedFromLibqvcore) {
  void* lib = ::dlopen(QV_TEST_BINARY_DIR "/libqvcore.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Fn = int64_t (*)(uint64_t, int64_t);
  auto fn = reinterpret_cast<Fn>(::dlsym(lib, "qv_shared_fetch_add"));
  ASSERT_NE(fn, nullptr);
  alignas(8) int64_t word = 41;
  EXPECT_EQ(fn(addr(&word), 1), 42);
  EXPECT_EQ(fn(0, 1), -1);
  for (const char* name : {"qv_shared_page_mark", "qv_shared_page_owned"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  ::dlclose(lib);
}

}  // namespace
