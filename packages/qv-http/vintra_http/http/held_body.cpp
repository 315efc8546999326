#include "vintra_http/http/held_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace vintra_http::http::held_body {

namespace {

std::atomic<int64_t> g_held{0};

void free_list(void* owner) { delete static_cast<std::vector<uint8_t>*>(owner); }

}  // namespace

int64_t held_bytes() { return g_held.load(std::memory_order_relaxed); }

int64_t budget_bytes() {
  // 256 MiB, or a quarter of the memory of a smaller machine.
  static const int64_t budget = [] {
    constexpr int64_t kCap = int64_t{256} << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kCap;
    return std::max<int64_t>(std::min<int64_t>(kCap, int64_t{pages} * page / 4), int64_t{16} << 20);
  }();
  return budget;
}

HeldBody::HeldBody(const uint8_t* data, size_t size, Release release, void* owner)
    : data_(data), size_(size), release_(release), owner_(owner) {
  g_held.fetch_add(static_cast<int64_t>(size_), std::memory_order_relaxed);
}

HeldBody HeldBody::of(std::vector<uint8_t>&& bytes) {
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  return HeldBody(owned->data(), owned->size(), &free_list, owned);
}

HeldBody::HeldBody(HeldBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      release_(std::exchange(other.release_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)) {}

HeldBody& HeldBody::operator=(HeldBody&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    release_ = std::exchange(other.release_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void HeldBody::reset() {
  const Release release = std::exchange(release_, nullptr);
  void* owner = std::exchange(owner_, nullptr);
  g_held.fetch_sub(static_cast<int64_t>(std::exchange(size_, 0)), std::memory_order_relaxed);
  data_ = nullptr;
  if (release != nullptr) release(owner);
}

}  // namespace vintra_http::http::held_body
