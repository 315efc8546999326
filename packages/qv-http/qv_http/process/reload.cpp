#include "qv_http/process/reload.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace qv_http::reload {

namespace {

bool skipped(std::string_view name) {
  return name.empty() || name.front() == '.' || name == "__pycache__" || name == "node_modules";
}

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

MtimeScanner::MtimeScanner(std::vector<std::string> roots_in, std::string suffix_in)
    : roots(std::move(roots_in)), suffix(std::move(suffix_in)) {}

ScanResult MtimeScanner::scan() const {
  ScanResult acc;
  for (const auto& root : roots) acc = _walk(root, 0, acc);
  return acc;
}

ScanResult MtimeScanner::_walk(const std::string& dir, int64_t depth, ScanResult acc) const {
  if (acc.count > kMaxScanFiles - 1 || depth > kMaxScanDepth) return acc;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return acc;
  // Names are gathered first so that no descriptor stays open per level of
  // the recursion: a deep tree would otherwise hold one per directory.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // ".git" and "." and ".." are all covered by the leading-dot rule.
    if (skipped(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // vanished or a dangling link
    if (S_ISDIR(st.st_mode)) {
      acc = _walk(path, depth + 1, acc);
    } else if (ends_with(name, suffix)) {
      int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      acc.newest = std::max(acc.newest, mtime);
      acc.count += 1;
    }
  }
  return acc;
}

std::string MtimeScanner::describe() const {
  std::string out;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i) out += ", ";
    out += roots[i];
  }
  return out;
}

bool MtimeScanner::remember(const ScanResult& now) {
  bool changed = has_last && !(now == last);
  last = now;
  has_last = true;
  return changed;
}

}  // namespace qv_http::reload
