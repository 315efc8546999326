#pragma once
// A kqueue-shaped event queue, built on epoll. The loop speaks in kevent
// records (ident, filter, flags, fflags, data); this layer keeps, per queue,
// which filters each descriptor is registered for and the user-space timers,
// and turns epoll readiness back into records.
//
// Behaviour callers rely on:
// - EVFILT_READ is level-triggered and stays until deleted; with EV_CLEAR it
//   is edge-triggered (the listener). Adding it again is a harmless modify.
// - EVFILT_WRITE (normally with EV_ONESHOT) is independent of read interest
//   on the same descriptor and is gone after it fired once.
// - EVFILT_TIMER: ident is a timer name, apart from descriptors; data is in
//   milliseconds. One-shot with EV_ONESHOT, periodic without. Adding again
//   re-arms it; deleting a missing timer fails with ENOENT.
// - Returned records carry EV_EOF when the peer closed (data may still be
//   unread); a wait never returns EV_ERROR records. data is 0 for
//   descriptors (the listener's backlog is not known) and 1 for a timer.
// - A wait returns at most `max` records; what does not fit comes next time.
// - Closing a descriptor ends its registrations. The layer learns of that
//   when a wrapper (accept_with_peer, socketpair_dgram, create_shutdown_pipe)
//   hands out the number again; a descriptor made any other way should have
//   its filters deleted before it is closed.
// - Each queue is used by one thread at a time; any number of threads may
//   each run their own queue. Create queues after fork, not before.
#include <cstdint>

#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::kqueue {

inline constexpr int16_t EVFILT_READ = -1;
inline constexpr int16_t EVFILT_WRITE = -2;
inline constexpr int16_t EVFILT_TIMER = -7;

inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ONESHOT = 0x0010;
inline constexpr uint16_t EV_CLEAR = 0x0020;
inline constexpr uint16_t EV_ERROR = 0x4000;
inline constexpr uint16_t EV_EOF = 0x8000;

struct KEvent {
  uint64_t ident = 0;   // descriptor or timer identifier
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;  // always 0 here (timer data in milliseconds)
  int64_t data = 0;
  void* udata = nullptr;
};
static_assert(sizeof(KEvent) == 32);

inline constexpr int64_t kMaxEvents = 64;

// A new queue descriptor (close-on-exec). Plain error "kqueue() failed,
// errno: " and the errno's description.
utils::Result<int, utils::Error> kqueue_create();

// Tells every queue that `fd` is a new descriptor: interest recorded for an
// earlier descriptor with that number is forgotten at its next change.
// Called by the wrappers that create descriptors.
void note_new_descriptor(int fd);

// Closes a queue made by kqueue_create and frees its state.
void kqueue_close(int kq);

// Applies one change. Plain error "kevent_register_one failed, errno: " and
// the description (EBADF for a bad descriptor or queue, ENOENT for deleting
// what is not registered, EINVAL for an unsupported filter or flag set).
utils::Status<utils::Error> kevent_register_one(int64_t kq, const KEvent& change);
utils::Status<utils::Error> kevent_register_one(int64_t kq, uint64_t ident, int16_t filter,
                                                uint16_t flags, uint32_t fflags = 0,
                                                int64_t data = 0);

// Waits up to `ms` milliseconds (negative: no limit) and stores at most
// `max` records (at most 64 per wait) in `events`. A signal during the wait
// gives 0. Plain error "kevent_poll failed, errno: " and the description.
utils::Result<int64_t, utils::Error> kevent_poll(int64_t kq, KEvent* events, int64_t max,
                                                 int64_t ms);

// O_NONBLOCK on. Plain errors "fcntl F_GETFL failed, errno: " and "fcntl
// F_SETFL failed, errno: " with the description.
utils::Status<utils::Error> set_nonblocking(int fd);

}  // namespace vintra_http::c::kqueue
