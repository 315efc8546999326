/*
 * Gives a classified non-blocking send, plus a deadline-bounded hand-over for several channels at
 * once. Each round of the hand-over sends every channel's next datagrams in order until one is
 * refused. It then polls the descriptors still pending for POLLOUT, waiting at most 20 ms per
 * slice, and rechecks each reader's liveness every round.
 */
#include "vintra_http/offload/channel_send.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

namespace vintra_http::offload {

namespace {

// How long one wait lasts at most: a reader that ended is noticed this soon.
constexpr int64_t kWaitSliceNs = 20'000'000;

}  // namespace

int64_t monotonic_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC is not moved by changes to the wall clock, so deadlines stay sound.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Sent send_once(int64_t fd, std::span<const uint8_t> datagram) {
  if (fd < 0) return Sent::Failed;
  for (;;) {
    const ssize_t n =
        ::send(static_cast<int>(fd), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A send that reports fewer bytes than the datagram falls through to Failed.
    if (n == static_cast<ssize_t>(datagram.size())) return Sent::Whole;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::Full : Sent::Failed;
  }
}

int64_t hand_over(std::vector<Handover>& items, int64_t deadline_ns) {
  // A done hand-over is not tried again. Its unsent datagrams still count in the result.
  std::vector<bool> done(items.size(), false);
  for (;;) {
    std::vector<pollfd> full;
    for (size_t i = 0; i < items.size(); ++i) {
      Handover& h = items[i];
      while (!done[i] && h.sent < h.datagrams.size()) {
        const Sent s = send_once(h.fd, h.datagrams[h.sent]);
        if (s == Sent::Full) break;
        if (s == Sent::Failed) done[i] = true;
        else ++h.sent;
      }
      // Liveness is checked after each round of sends. An empty reader_alive never ends a
      // hand-over.
      if (h.sent >= h.datagrams.size() || (h.reader_alive && !h.reader_alive())) done[i] = true;
      if (!done[i]) full.push_back(pollfd{static_cast<int>(h.fd), POLLOUT, 0});
    }
    const int64_t left = deadline_ns - monotonic_now_ns();
    // The deadline is checked only after a round of attempts, so every call tries at least once.
    if (full.empty() || left <= 0) break;
    // The timeout rounds up: 3.5 ms left becomes (3'500'000 + 999'999) / 1'000'000 = 4 ms, and a
    // wait under 1 ms never becomes 0.
    const int64_t wait_ns = std::min(left, kWaitSliceNs);
    (void)::poll(full.data(), full.size(), static_cast<int>((wait_ns + 999'999) / 1'000'000));
  }
  int64_t unsent = 0;
  // The count includes datagrams of failed and abandoned hand-overs.
  for (const Handover& h : items) unsent += static_cast<int64_t>(h.datagrams.size() - h.sent);
  return unsent;
}

}  // namespace vintra_http::offload
