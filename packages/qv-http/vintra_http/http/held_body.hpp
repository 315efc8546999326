#pragma once
// A large response body sent from memory its producer keeps, so that the
// server holds no copy of it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vintra_http::http::held_body {

// From this size a body travels as a HeldBody: sent from its own buffer
// behind the head rather than copied into the outbox.
inline constexpr size_t kLargeBodyAt = 256 * 1024;

// Move-only. `release(owner)` runs once, when the holder is done with the
// bytes (sent, or the connection gone), on whichever thread that happens:
// the producer makes it safe there.
class HeldBody {
 public:
  using Release = void (*)(void* owner);

  HeldBody() = default;
  HeldBody(const uint8_t* data, size_t size, Release release, void* owner);
  // Takes the list over; freed on release.
  static HeldBody of(std::vector<uint8_t>&& bytes);

  HeldBody(HeldBody&& other) noexcept;
  HeldBody& operator=(HeldBody&& other) noexcept;
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() { reset(); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Releases now; the body is empty afterwards.
  void reset();

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Release release_ = nullptr;
  void* owner_ = nullptr;
};

}  // namespace vintra_http::http::held_body
