#pragma once
// The fingerprint of the source trees that --reload watches: the newest
// modification time among the matching files and how many there are. Only
// directory listings and stat; no file is opened, nothing is cached.
#include <cstdint>
#include <string>
#include <vector>

namespace qv_http::reload {

// A scan stops listing directories once it has counted more than this many
// files, and lists no directory deeper than kMaxScanDepth below a root.
inline constexpr int64_t kMaxScanFiles = 20000;
inline constexpr int64_t kMaxScanDepth = 12;

struct ScanResult {
  int64_t newest = 0;  // largest mtime seen, ns since the epoch; 0 for none
  int64_t count = 0;   // matching files seen
  bool operator==(const ScanResult&) const = default;
};

class MtimeScanner {
 public:
  MtimeScanner(std::vector<std::string> roots, std::string suffix);

  // Walks every root in order from (0, 0). Never fails: missing roots,
  // unreadable directories and vanished entries add nothing.
  ScanResult scan() const;

  // One directory, recursively, adding to `acc`. Skips "__pycache__", ".git",
  // "node_modules" and every name starting with "."; follows links to
  // directories (a cycle ends at the depth limit).
  ScanResult _walk(const std::string& dir, int64_t depth, ScanResult acc) const;

  // The roots joined with ", ".
  std::string describe() const;

  // Remembers `now`; true when a fingerprint was remembered before and
  // `now` differs from it in its newest time or its count.
  bool remember(const ScanResult& now);

  std::vector<std::string> roots;
  std::string suffix;
  ScanResult last;
  bool has_last = false;
};

}  // namespace qv_http::reload
