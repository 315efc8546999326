#include "vintra_http/c/kqueue.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vintra_http/c/errno_text.hpp"

namespace vintra_http::c::kqueue {

namespace {

using errno_text::errno_error;

int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What one descriptor is registered for, and what epoll currently holds.
struct Interest {
  bool read = false;
  bool read_clear = false;
  bool read_oneshot = false;
  bool write = false;
  bool write_oneshot = false;
  // A record of this filter waits in the carry list.
  bool read_carried = false;
  bool write_carried = false;
  uint32_t registered = 0;  // epoll mask in force; 0 = not in epoll
  // The wait that last returned this filter: one record per filter per wait.
  uint64_t read_batch = 0;
  uint64_t write_batch = 0;
  uint32_t generation = 0;  // of the descriptor number when registered
};

uint32_t wanted_mask(const Interest& in) {
  uint32_t m = 0;
  if (in.read) m |= EPOLLIN | EPOLLRDHUP;
  if (in.write) m |= EPOLLOUT;
  if (in.read && in.read_clear) m |= EPOLLET;
  return m;
}

struct Timer {
  int64_t deadline_ns;
  int64_t period_ms;  // 0: one-shot
  uint64_t seq;       // matches the live heap node
};

struct HeapNode {
  int64_t deadline_ns;
  uint64_t seq;
  uint64_t ident;
  bool operator>(const HeapNode& o) const {
    return deadline_ns != o.deadline_ns ? deadline_ns > o.deadline_ns : seq > o.seq;
  }
};

// Per descriptor number, how often a wrapper created a descriptor with it.
// A registration made under an older count belongs to a descriptor that was
// closed since (and dropped by epoll then), whatever the table still says.
class Generations {
 public:
  uint32_t get(int64_t fd) const {
    if (fd < 0 || fd >= kLimit) return 0;
    auto* chunk = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? chunk[fd & (kChunk - 1)].load(std::memory_order_acquire) : 0;
  }
  void bump(int64_t fd) {
    if (fd < 0 || fd >= kLimit) return;
    auto& top = chunks_[fd >> kChunkBits];
    auto* chunk = top.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      auto* fresh = new std::atomic<uint32_t>[kChunk]();
      if (top.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
        chunk = fresh;
      } else {
        delete[] fresh;
      }
    }
    chunk[fd & (kChunk - 1)].fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  static constexpr int kChunkBits = 12;
  static constexpr int64_t kChunk = int64_t{1} << kChunkBits;
  static constexpr int64_t kChunks = 1024;
  static constexpr int64_t kLimit = kChunk * kChunks;
  std::atomic<std::atomic<uint32_t>*> chunks_[kChunks] = {};
};

Generations& generations() {
  static Generations* g = new Generations();  // never destroyed, like the registry
  return *g;
}

struct Queue {
  explicit Queue(int fd) : epfd(fd) {}
  int epfd;
  std::mutex mu;  // one owner thread in practice; keeps misuse from racing
  std::vector<Interest> fds;
  std::unordered_map<uint64_t, Timer> timers;
  std::vector<HeapNode> heap;  // min-heap by deadline; stale nodes skipped
  uint64_t seq = 0;
  uint64_t batch = 0;
  std::vector<KEvent> carried;  // records a full wait could not return

  // Brings epoll in line with `next`; on success `cur` becomes `next`.
  int sync(int fd, Interest& cur, Interest next) {
    uint32_t want = wanted_mask(next);
    if (want == cur.registered) {
      next.registered = cur.registered;
      cur = next;
      return 0;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    int rc;
    if (want == 0) {
      // A descriptor without interest leaves epoll: it would report HUP and
      // ERR regardless of the mask.
      rc = ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      if (rc != 0 && errno != ENOENT && errno != EBADF) return errno;
    } else if (cur.registered == 0) {
      rc = ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    } else {
      rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
      // Closed and reopened behind our back: epoll dropped it on close.
      if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (want != 0 && rc != 0) {
      int err = errno;
      if (err == EBADF) cur = Interest{};  // the descriptor is gone, and its registration
      return err;
    }
    next.registered = want;
    cur = next;
    return 0;
  }

  Interest* interest(uint64_t fd) { return fd < fds.size() ? &fds[fd] : nullptr; }

  void push_timer(uint64_t ident, int64_t deadline, int64_t period) {
    uint64_t s = ++seq;
    timers[ident] = Timer{deadline, period, s};
    heap.push_back(HeapNode{deadline, s, ident});
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    // Re-arming leaves stale nodes behind; rebuild before they pile up.
    if (heap.size() > 64 && heap.size() > 2 * timers.size()) {
      heap.clear();
      for (const auto& [id, t] : timers) heap.push_back(HeapNode{t.deadline_ns, t.seq, id});
      std::make_heap(heap.begin(), heap.end(), std::greater<>{});
    }
  }

  // Drops heap nodes that no longer match a live timer.
  void purge_stale() {
    while (!heap.empty()) {
      const HeapNode& top = heap.front();
      auto it = timers.find(top.ident);
      if (it != timers.end() && it->second.seq == top.seq) return;
      std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
      heap.pop_back();
    }
  }

  int register_one(const KEvent& ch) {
    bool add = (ch.flags & EV_ADD) != 0;
    bool del = (ch.flags & EV_DELETE) != 0;
    if (add == del) return EINVAL;
    if (ch.filter == EVFILT_TIMER) return register_timer(ch, add);
    if (ch.filter != EVFILT_READ && ch.filter != EVFILT_WRITE) return EINVAL;
    if (ch.ident > static_cast<uint64_t>(INT_MAX)) return EBADF;
    int fd = static_cast<int>(ch.ident);
    // The table grows only once epoll accepted the descriptor, so a bogus
    // number cannot make it huge.
    Interest scratch{};
    bool known = ch.ident < fds.size();
    Interest& cur = known ? fds[ch.ident] : scratch;
    uint32_t gen = generations().get(fd);
    if (cur.registered != 0 && cur.generation != gen) {
      // Left over from a closed descriptor of the same number.
      cur = Interest{};
    }
    Interest next = cur;
    next.generation = gen;
    if (ch.filter == EVFILT_READ) {
      if (del && !cur.read) return ENOENT;
      next.read = add;
      next.read_clear = add && (ch.flags & EV_CLEAR) != 0;
      next.read_oneshot = add && (ch.flags & EV_ONESHOT) != 0;
      if (del) next.read_carried = false;
    } else {
      if (add && (ch.flags & EV_CLEAR) != 0) return EINVAL;  // one edge mode per descriptor
      if (del && !cur.write) return ENOENT;
      next.write = add;
      next.write_oneshot = add && (ch.flags & EV_ONESHOT) != 0;
      if (del) next.write_carried = false;
    }
    int err = sync(fd, cur, next);
    if (err == 0 && !known && cur.registered != 0) {
      fds.resize(ch.ident + 1);
      fds[ch.ident] = cur;
    }
    return err;
  }

  int register_timer(const KEvent& ch, bool add) {
    if (!add) {
      if (timers.erase(ch.ident) == 0) return ENOENT;
      return 0;
    }
    if (ch.fflags != 0 || ch.data < 0) return EINVAL;
    int64_t ms = std::min<int64_t>(ch.data, INT64_MAX / 2'000'000);
    int64_t period = (ch.flags & EV_ONESHOT) ? 0 : std::max<int64_t>(ms, 1);
    push_timer(ch.ident, now_ns() + ms * 1'000'000, period);
    return 0;
  }

  // Stores one record, applying one-shot removal. False when full.
  bool emit(KEvent* out, int64_t& count, int64_t max, uint64_t fd, bool is_read,
            uint16_t extra) {
    Interest& in = fds[fd];
    if (count >= max) {
      bool& carried = is_read ? in.read_carried : in.write_carried;
      if (!carried) {
        carried = true;
        carried_record(fd, is_read, extra);
      }
      return false;
    }
    KEvent& ev = out[count++];
    ev = KEvent{};
    ev.ident = fd;
    ev.filter = is_read ? EVFILT_READ : EVFILT_WRITE;
    Interest next = in;
    if (is_read) {
      ev.flags = extra | (in.read_clear ? EV_CLEAR : 0) | (in.read_oneshot ? EV_ONESHOT : 0);
      next.read_batch = batch;
      next.read_carried = false;
      if (in.read_oneshot) next.read = false;
    } else {
      ev.flags = extra | (in.write_oneshot ? EV_ONESHOT : 0);
      next.write_batch = batch;
      next.write_carried = false;
      if (in.write_oneshot) next.write = false;
    }
    // A failure leaves the one-shot armed (it fires again) unless the
    // descriptor is gone, which sync forgets by itself.
    (void)sync(static_cast<int>(fd), in, next);
    return true;
  }

  void carried_record(uint64_t fd, bool is_read, uint16_t extra) {
    KEvent ev{};
    ev.ident = fd;
    ev.filter = is_read ? EVFILT_READ : EVFILT_WRITE;
    ev.flags = extra;
    carried.push_back(ev);
  }

  void deliver_carried(KEvent* out, int64_t& count, int64_t max) {
    if (carried.empty()) return;
    std::vector<KEvent> pending;
    pending.swap(carried);
    for (const KEvent& rec : pending) {
      Interest* in = interest(rec.ident);
      bool is_read = rec.filter == EVFILT_READ;
      if (in == nullptr) continue;
      if (in->generation != generations().get(static_cast<int64_t>(rec.ident))) {
        // Its descriptor was closed and the number handed out again.
        in->read_carried = in->write_carried = false;
        continue;
      }
      bool live = is_read ? (in->read && in->read_carried) : (in->write && in->write_carried);
      if (!live) continue;
      if (count >= max) {
        carried.push_back(rec);
        continue;
      }
      (is_read ? in->read_carried : in->write_carried) = false;
      emit(out, count, max, rec.ident, is_read, rec.flags & EV_EOF);
    }
  }

  void deliver_timers(KEvent* out, int64_t& count, int64_t max) {
    if (heap.empty()) return;
    int64_t now = now_ns();
    while (count < max) {
      purge_stale();
      if (heap.empty() || heap.front().deadline_ns > now) return;
      HeapNode node = heap.front();
      std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
      heap.pop_back();
      Timer t = timers[node.ident];
      KEvent& ev = out[count++];
      ev = KEvent{};
      ev.ident = node.ident;
      ev.filter = EVFILT_TIMER;
      ev.flags = t.period_ms == 0 ? EV_ONESHOT : 0;
      ev.data = 1;
      if (t.period_ms == 0) {
        timers.erase(node.ident);
      } else {
        int64_t next = t.deadline_ns + t.period_ms * 1'000'000;
        if (next <= now) next = now + t.period_ms * 1'000'000;
        push_timer(node.ident, next, t.period_ms);
      }
    }
  }

  // The epoll time-out: the caller's, cut short by the next timer.
  int wait_timeout(int64_t ms) {
    int64_t t = ms < 0 ? -1 : ms;
    purge_stale();
    if (!heap.empty()) {
      int64_t left = heap.front().deadline_ns - now_ns();
      int64_t tm = left <= 0 ? 0 : (left + 999'999) / 1'000'000;
      if (t < 0 || tm < t) t = tm;
    }
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }

  void take_epoll(const epoll_event* evs, int n, KEvent* out, int64_t& count, int64_t max) {
    for (int i = 0; i < n; ++i) {
      uint32_t e = evs[i].events;
      uint64_t fd = static_cast<uint64_t>(evs[i].data.fd);
      Interest* in = interest(fd);
      if (in == nullptr || in->registered == 0) continue;
      if (in->read && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
          in->read_batch != batch && !in->read_carried) {
        uint16_t eof = (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? EV_EOF : 0;
        emit(out, count, max, fd, true, eof);
      }
      in = interest(fd);
      if (in->write && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && in->write_batch != batch &&
          !in->write_carried) {
        uint16_t eof = (e & (EPOLLHUP | EPOLLERR)) ? EV_EOF : 0;
        emit(out, count, max, fd, false, eof);
      }
    }
  }
};

// Queue state by queue descriptor, readable without a lock: the loop hands
// only the raw descriptor to the registration call, from whichever thread
// owns that queue.
class Registry {
 public:
  Queue* find(int64_t kq) {
    if (kq < 0) return nullptr;
    if (kq < kLimit) {
      std::atomic<Queue*>* chunk = chunks_[kq >> kChunkBits].load(std::memory_order_acquire);
      return chunk ? chunk[kq & (kChunk - 1)].load(std::memory_order_acquire) : nullptr;
    }
    std::lock_guard<std::mutex> g(overflow_mu_);
    auto it = overflow_.find(kq);
    return it == overflow_.end() ? nullptr : it->second;
  }

  // Installs `q` (nullptr removes) and returns what was there.
  Queue* exchange(int kq, Queue* q) {
    if (kq < kLimit) {
      auto& top = chunks_[kq >> kChunkBits];
      std::atomic<Queue*>* chunk = top.load(std::memory_order_acquire);
      if (chunk == nullptr) {
        if (q == nullptr) return nullptr;
        auto* fresh = new std::atomic<Queue*>[kChunk]();
        if (top.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
          chunk = fresh;
        } else {
          delete[] fresh;
        }
      }
      return chunk[kq & (kChunk - 1)].exchange(q, std::memory_order_acq_rel);
    }
    std::lock_guard<std::mutex> g(overflow_mu_);
    Queue* old = nullptr;
    auto it = overflow_.find(kq);
    if (it != overflow_.end()) {
      old = it->second;
      if (q == nullptr) overflow_.erase(it); else it->second = q;
    } else if (q != nullptr) {
      overflow_.emplace(kq, q);
    }
    return old;
  }

 private:
  static constexpr int kChunkBits = 10;
  static constexpr int64_t kChunk = int64_t{1} << kChunkBits;
  static constexpr int64_t kChunks = 4096;
  static constexpr int64_t kLimit = kChunk * kChunks;
  std::atomic<std::atomic<Queue*>*> chunks_[kChunks] = {};
  std::mutex overflow_mu_;
  std::unordered_map<int64_t, Queue*> overflow_;
};

Registry& registry() {
  // Never destroyed: other threads may still poll while the process exits.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void note_new_descriptor(int fd) { generations().bump(fd); }

utils::Result<int, utils::Error> kqueue_create() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return utils::Err{errno_error("kqueue() failed, errno: ", errno)};
  // A previous owner of this number that was closed without kqueue_close.
  delete registry().exchange(fd, new Queue(fd));
  return fd;
}

void kqueue_close(int kq) {
  Queue* q = registry().exchange(kq, nullptr);
  if (q == nullptr) return;
  ::close(kq);
  delete q;
}

utils::Status<utils::Error> kevent_register_one(int64_t kq, const KEvent& change) {
  Queue* q = registry().find(kq);
  int err = EBADF;
  if (q != nullptr) {
    std::lock_guard<std::mutex> g(q->mu);
    err = q->register_one(change);
  }
  if (err != 0) return utils::Err{errno_error("kevent_register_one failed, errno: ", err)};
  return utils::Unit{};
}

utils::Status<utils::Error> kevent_register_one(int64_t kq, uint64_t ident, int16_t filter,
                                                uint16_t flags, uint32_t fflags, int64_t data) {
  KEvent ch;
  ch.ident = ident;
  ch.filter = filter;
  ch.flags = flags;
  ch.fflags = fflags;
  ch.data = data;
  return kevent_register_one(kq, ch);
}

utils::Result<int64_t, utils::Error> kevent_poll(int64_t kq, KEvent* events, int64_t max,
                                                 int64_t ms) {
  Queue* q = registry().find(kq);
  if (q == nullptr) return utils::Err{errno_error("kevent_poll failed, errno: ", EBADF)};
  if (max <= 0) return int64_t{0};
  std::unique_lock<std::mutex> lock(q->mu);
  ++q->batch;
  int64_t count = 0;
  q->deliver_carried(events, count, max);
  q->deliver_timers(events, count, max);
  if (count >= max) return count;

  epoll_event evs[kMaxEvents];
  int room = static_cast<int>(std::min<int64_t>(max - count, kMaxEvents));
  int timeout = count > 0 ? 0 : q->wait_timeout(ms);
  int epfd = q->epfd;
  lock.unlock();
  int n = ::epoll_wait(epfd, evs, room, timeout);
  int err = errno;
  lock.lock();
  if (n < 0) {
    if (err == EINTR) return count;
    return utils::Err{errno_error("kevent_poll failed, errno: ", err)};
  }
  q->take_epoll(evs, n, events, count, max);
  q->deliver_timers(events, count, max);
  return count;
}

utils::Status<utils::Error> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return utils::Err{errno_error("fcntl F_GETFL failed, errno: ", errno)};
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    return utils::Err{errno_error("fcntl F_SETFL failed, errno: ", errno)};
  return utils::Unit{};
}

}  // namespace vintra_http::c::kqueue
