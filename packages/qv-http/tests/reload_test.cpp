#include "qv_http/process/reload.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv_http::reload::MtimeScanner;
using qv_http::reload::ScanResult;

constexpr int64_t kSec = 1'000'000'000;

// A fresh directory under /tmp, removed again at the end of the test.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_reload_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates `rel` (and its parents) with the given mtime in seconds.
  void file(const std::string& rel, int64_t mtime_s = 1000) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
    timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  ScanResult scan(std::vector<std::string> roots) const {
    return MtimeScanner(std::move(roots), ".py").scan();
  }
  ScanResult scan() const { return scan({root.string()}); }

  fs::path root;
};

TEST_F(Tree, OneFileGivesItsTimeAndTouchingOrAddingIsSeen) {
  file("app.py", 1000);
  EXPECT_EQ(scan(), (ScanResult{1000 * kSec, 1}));

  timespec times[2] = {{2000, 5}, {2000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "app.py").c_str(), times, 0), 0);
  EXPECT_EQ(scan(), (ScanResult{2000 * kSec + 5, 1}));

  file("pkg/mod.py", 10);  // older: only the count moves
  EXPECT_EQ(scan(), (ScanResult{2000 * kSec + 5, 2}));
  fs::remove(root / "app.py");
  EXPECT_EQ(scan(), (ScanResult{10 * kSec, 1}));
}

TEST_F(Tree, SkippedNamesAndOtherSuffixes) {
  file("kept.py", 100);
  struct Case {
    const char* rel;
  } skipped[] = {
      {"__pycache__/a.py"},      {".git/hooks/b.py"},   {"node_modules/x/c.py"},
      {".venv/lib/d.py"},        {".hidden.py"},        {"pkg/__pycache__/e.py"},
      {"pkg/.cache/f.py"},       {"notes.txt"},         {"compiled.pyc"},
      {"py"},                    {"pkg/.g.py"},
  };
  for (const auto& c : skipped) file(c.rel, 9000);
  EXPECT_EQ(scan(), (ScanResult{100 * kSec, 1}));
  // The rules look at names met while listing, never at a root itself.
  EXPECT_EQ(scan({(root / ".venv").string()}), (ScanResult{9000 * kSec, 1}));
  EXPECT_EQ(scan({(root / "__pycache__").string()}), (ScanResult{9000 * kSec, 1}));
}

TEST_F(Tree, RootsThatAreFilesOrMissingAddNothing) {
  file("a/one.py", 5);
  file("b/two.py", 7);
  file("b/three.py", 6);
  EXPECT_EQ(scan({(root / "a/one.py").string(), (root / "missing").string()}), ScanResult{});
  ScanResult both = scan({(root / "a").string(), (root / "missing").string(),
                          (root / "b").string()});
  EXPECT_EQ(both, (ScanResult{7 * kSec, 3}));
  MtimeScanner s({"app", "lib"}, ".py");
  EXPECT_EQ(s.describe(), "app, lib");
  EXPECT_EQ(MtimeScanner({"."}, ".py").describe(), ".");
  EXPECT_EQ(MtimeScanner({}, ".py").describe(), "");
}

TEST_F(Tree, LinksToDirectoriesAreFollowedAndACycleEndsAtTheDepthLimit) {
  file("outside/lib.py", 50);
  file("watched/app.py", 40);
  fs::create_directory_symlink(root / "outside", root / "watched" / "linked");
  // A link to a file counts as the file; a dangling one is passed over.
  fs::create_symlink(root / "outside" / "lib.py", root / "watched" / "alias.py");
  fs::create_symlink(root / "nowhere.py", root / "watched" / "dangling.py");
  EXPECT_EQ(scan({(root / "watched").string()}), (ScanResult{50 * kSec, 3}));

  // watched/loop -> watched: every level sees app.py again until depth 12.
  fs::remove(root / "watched" / "linked");
  fs::remove(root / "watched" / "alias.py");
  fs::create_directory_symlink(root / "watched", root / "watched" / "loop");
  EXPECT_EQ(scan({(root / "watched").string()}), (ScanResult{40 * kSec, 13}));
}

TEST_F(Tree, DepthTwelveIsListedDepthThirteenIsNot) {
  struct Case {
    int levels;  // directories between the root and the file
    int64_t count;
  } cases[] = {{0, 1}, {1, 1}, {12, 1}, {13, 0}, {20, 0}};
  for (const auto& c : cases) {
    fs::remove_all(root / "d");
    std::string rel = "d";
    for (int i = 0; i < c.levels; ++i) rel += "/n";
    file(rel + "/deep.py", 77);
    // The root is d itself, so the file's directory sits at depth `levels`.
    EXPECT_EQ(scan({(root / "d").string()}).count, c.count) << c.levels << " levels";
  }
}

// The file limit is tested only when a directory is about to be listed.
TEST_F(Tree, FileLimitStopsListingButCountsWhatIsBeingListed) {
  // 19,999 files in one directory and two more directories of one file each.
  fs::create_directories(root / "big");
  for (int i = 0; i < 19999; ++i) {
    std::string p = (root / "big" / ("m" + std::to_string(i) + ".py")).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  file("one/a.py");
  file("two/b.py");
  std::string big = (root / "big").string(), one = (root / "one").string(),
              two = (root / "two").string();
  struct Case {
    std::vector<std::string> roots;
    int64_t count;
  } cases[] = {
      {{big}, 19999},
      {{big, one}, 20000},        // 19,999 is not above the limit yet
      {{big, one, two}, 20000},   // 20,000 is: two is not listed
      {{one, big}, 20000},
      {{one, two, big}, 20001},   // big is being listed: all its files count
      {{one, two, big, one}, 20001},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.roots).count, c.count);
}

TEST(MtimeScannerRemember, FirstScanOnlyRecordsThenTimeOrCountIsAChange) {
  MtimeScanner s({"."}, ".py");
  struct Step {
    ScanResult now;
    bool change;
  } steps[] = {
      {{100, 2}, false},  // nothing remembered yet
      {{100, 2}, false},
      {{101, 2}, true},
      {{101, 2}, false},
      {{101, 3}, true},
      {{90, 3}, true},  // an older newest (a file removed) is a change too
      {{0, 0}, true},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.remember(st.now), st.change) << st.now.newest << "," << st.now.count;
    EXPECT_TRUE(s.has_last);
    EXPECT_EQ(s.last, st.now);
  }
}

}  // namespace
