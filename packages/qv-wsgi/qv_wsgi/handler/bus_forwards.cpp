/*
 * Keeps, for each channel, the datagrams a non-blocking send could not place. room(fd) drains
 * them, and take_waiting hands the loop the fds it must wait on for writability. Channels sit in a
 * vector found by a linear search on fd. A queue only fills after a Full send. The watched flag
 * keeps an fd from being listed twice before room is called for it.
 */
#include "qv_wsgi/handler/bus_forwards.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <string>

#include "qv_core/out.hpp"

namespace qv_wsgi::handler {

namespace {

enum class Sent { Whole, Full, Failed };

// MSG_DONTWAIT keeps the loop thread from blocking and MSG_NOSIGNAL avoids SIGPIPE on a closed
// peer. EINTR retries, and EAGAIN, EWOULDBLOCK or ENOBUFS mean try later. A short write or any
// other error counts as Failed.
Sent send_once(int64_t fd, const std::vector<uint8_t>& datagram) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(fd), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(datagram.size())) return Sent::Whole;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::Full : Sent::Failed;
  }
}

}  // namespace

BusForwards::Channel& BusForwards::channel(int64_t fd, int64_t lane) {
  for (Channel& c : channels_)
    if (c.fd == fd) return c;
  // The lane is recorded only when a channel is first seen; later sends naming another lane keep
  // the first one.
  channels_.push_back(Channel{fd, lane, {}, 0, false, false});
  return channels_.back();
}

void BusForwards::drop(Channel& c) {
  ++dropped_;
  if (c.told) return;
  c.told = true;
  qv_core::print_line("qvserve: executor lane " + std::to_string(c.lane) + " has " + std::to_string(c.bytes) +
                      " bytes of bus publications waiting (its event loop is behind); publications for its "
                      "subscribers are dropped and counted until it catches up");
}

BusForwards::~BusForwards() {
  for (const Channel& c : channels_) {
    if (c.queue.empty()) continue;
    qv_core::print_line("qvserve: executor lane " + std::to_string(c.lane) + ": " +
                        std::to_string(c.queue.size()) +
                        " bus publications still waiting for it when its loop ended were not passed on");
  }
}

void BusForwards::send(int64_t fd, int64_t lane, std::vector<uint8_t> datagram) {
  if (fd < 0) return;
  Channel& c = channel(fd, lane);
  // A direct send is tried only when nothing waits, so a new datagram never overtakes a queued
  // one.
  if (c.queue.empty()) {
    const Sent sent = send_once(fd, datagram);
    if (sent == Sent::Whole) return;
    // A channel that fails otherwise has no reader left.
    if (sent == Sent::Failed) {
      ++dropped_;
      return;
    }
  }
  // Example: with the 4,194,304-byte cap and 4,193,000 bytes waiting, a 2,000-byte datagram is
  // dropped, and what already waits is kept.
  if (c.bytes + datagram.size() > kChannelCap) {
    drop(c);
    return;
  }
  c.bytes += datagram.size();
  c.queue.push_back(std::move(datagram));
  if (!c.watched) {
    c.watched = true;
    waiting_.push_back(fd);
  }
}

void BusForwards::room(int64_t fd) {
  for (Channel& c : channels_) {
    if (c.fd != fd) continue;
    c.watched = false;
    while (!c.queue.empty()) {
      const Sent sent = send_once(fd, c.queue.front());
      if (sent == Sent::Full) break;
      // A failed datagram is still counted and removed, so the drain goes on with the next one
      // instead of retrying it.
      if (sent == Sent::Failed) ++dropped_;
      c.bytes -= c.queue.front().size();
      c.queue.pop_front();
    }
    if (c.queue.empty()) {
      c.told = false;
      // Gives back what the burst held.
      std::deque<std::vector<uint8_t>>().swap(c.queue);
    } else {
      c.watched = true;
      waiting_.push_back(fd);
    }
    return;
  }
}

std::vector<int64_t> BusForwards::take_waiting() {
  std::vector<int64_t> out;
  out.swap(waiting_);
  return out;
}

size_t BusForwards::waiting_bytes(int64_t fd) const {
  for (const Channel& c : channels_)
    if (c.fd == fd) return c.bytes;
  return 0;
}

}  // namespace qv_wsgi::handler
