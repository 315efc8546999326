/*
 * Holds a body pointer together with a release callback and its owner token. Moves hand all four
 * along and empty the source, so the callback runs at most once per body.
 */
#include "vintra_http/http/held_body.hpp"

#include <utility>

namespace vintra_http::http::held_body {

namespace {

void free_list(void* owner) { delete static_cast<std::vector<uint8_t>*>(owner); }

}  // namespace

HeldBody::HeldBody(const uint8_t* data, size_t size, Release release, void* owner)
    : data_(data), size_(size), release_(release), owner_(owner) {}

HeldBody HeldBody::of(std::vector<uint8_t>&& bytes) {
  // The heap vector is itself the owner, and free_list deletes it on release, so data() stays
  // valid until then.
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  return HeldBody(owned->data(), owned->size(), &free_list, owned);
}

// The source keeps no callback, so its destructor releases nothing.
HeldBody::HeldBody(HeldBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      release_(std::exchange(other.release_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)) {}

HeldBody& HeldBody::operator=(HeldBody&& other) noexcept {
  // Self-move is skipped, since reset would otherwise release the very bytes being kept.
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
  // The fields are cleared before the callback runs, so the body is already empty when release is
  // called and a second reset does nothing.
  const Release release = std::exchange(release_, nullptr);
  void* owner = std::exchange(owner_, nullptr);
  size_ = 0;
  data_ = nullptr;
  if (release != nullptr) release(owner);
}

}  // namespace vintra_http::http::held_body
