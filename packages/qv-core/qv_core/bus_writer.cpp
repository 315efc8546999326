#include "qv_core/bus_writer.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qv_core/shared_id.hpp"

namespace qv_core::bus_writer {

namespace {

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Frame encode(int64_t id, std::string_view channel, std::string_view payload) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  out->reserve(10 + channel.size() + payload.size());
  const auto u = static_cast<uint64_t>(id);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
  out->push_back(static_cast<uint8_t>(channel.size() & 0xFF));
  out->push_back(static_cast<uint8_t>((channel.size() >> 8) & 0xFF));
  out->insert(out->end(), channel.begin(), channel.end());
  out->insert(out->end(), payload.begin(), payload.end());
  return out;
}

enum class Sent { Whole, Full, Failed };

Sent send_frame(int fd, const std::vector<uint8_t>& frame) {
  for (;;) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return Sent::Whole;
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS is what Linux may say of a full datagram socket, as EAGAIN.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::Full : Sent::Failed;
  }
}

// The socket a descriptor names now: a number closed and opened again is
// another lane, and inherits nothing of the old one.
std::pair<uint64_t, uint64_t> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int64_t* lane_word(uint64_t page, int64_t lane, size_t at) {
  namespace sp = qv_core::shared_page;
  if (page == 0 || lane < 0) return nullptr;
  // Only records the page holds: a lane list from elsewhere may be longer.
  const auto lanes = std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(page + sp::kLaneCountAt)).load();
  if (lane >= lanes) return nullptr;
  return reinterpret_cast<int64_t*>(page + sp::kLanesAt + static_cast<size_t>(lane) * sp::kLaneBytes + at);
}

struct Queued {
  Frame frame;
  uint64_t seq = 0;
};

struct Lane {
  int fd = -1;
  std::pair<uint64_t, uint64_t> id{0, 0};
  int64_t index = -1;   // its place in the lane list: which record counts its losses
  uint64_t page = 0;
  std::deque<Queued> queue;
  size_t bytes = 0;
  int64_t since_ns = 0;  // when it last took a frame, or its queue began
  uint64_t done = 0;     // the last publication that left its queue
  bool stuck = false;    // took nothing for the hold time: frames for it are lost at once
};

// This process runs event loops of the server: the server names its pid in
// the environment. A process forked from it, or started by it, has another.
bool serves_loops() {
  const char* text = ::getenv(kServerPidVariable);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long long pid = std::strtoll(text, &end, 10);
  return *end == '\0' && pid == static_cast<long long>(::getpid());
}

class Writer {
 public:
  int64_t publish(const int32_t* fds, const int32_t* lanes, int32_t count, uint64_t page,
                  std::string_view channel, std::string_view payload, bool may_wait) {
    std::unique_lock lock(mu_);
    const int64_t id = page != 0 ? qv_shared_fetch_add(page, 1) : -1;
    const Frame frame = encode(id, channel, payload);
    const uint64_t seq = ++seq_;
    std::vector<Lane*> queued;
    for (int32_t i = 0; i < count; ++i) {
      Lane& lane = lane_for(fds[i], lanes[i], page);
      if (lane.queue.empty()) {
        const Sent sent = send_frame(lane.fd, *frame);
        if (sent == Sent::Whole) {
          lane.stuck = false;
          continue;
        }
        if (sent == Sent::Failed || lane.stuck || leaving_) {
          lose(lane, 1);
          continue;
        }
        // A queue (and being stuck) belongs to the socket it began on.
        lane.id = identity(lane.fd);
        lane.since_ns = now_ns();
      }
      if (lane.bytes + frame->size() > kLaneQueueCap) {
        lose(lane, 1);
        continue;
      }
      lane.queue.push_back({frame, seq});
      lane.bytes += frame->size();
      queued.push_back(&lane);
    }
    if (queued.empty()) return id;
    if (!flushing_) {
      try {
        std::thread([this] { flush(); }).detach();
        flushing_ = true;
      } catch (const std::system_error&) {
        // No thread to move them: the queued frames stay for the next call.
      }
    }
    work_.notify_one();
    // A process that runs no loop of the server waits whatever its caller
    // may do: it may leave at any moment (os._exit), and its queue would
    // die with it, uncounted.
    if (serving_ && (!may_wait || reads_a_lane(lanes, count, page))) return id;
    // Until the frame is on every lane, or the lane it waits for has taken
    // nothing for the hold time (and its loss is counted); in the server,
    // never past the hold time from now.
    const int64_t give_up = serving_ ? now_ns() + kLaneHoldNs : INT64_MAX;
    for (;;) {
      const int64_t now = now_ns();
      int64_t next = give_up;
      bool waiting = false;
      for (Lane* lane : queued) {
        if (lane->done >= seq) continue;
        if (expire(*lane, now, false)) continue;
        waiting = true;
        next = std::min(next, lane->since_ns + kLaneHoldNs);
      }
      if (!waiting || now >= give_up) return id;
      done_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
  }

  // At the process's normal exit: what is still queued would die with the
  // process. Outside the server it goes out as the lanes drain, until each
  // lane has taken nothing for the hold time (no longer than that from
  // now); the server's loops are gone by now, so there nothing waits.
  // What remains is counted, and so is what is published after this and
  // does not go at once.
  void leave() {
    std::unique_lock lock(mu_);
    leaving_ = true;
    const int64_t give_up = now_ns() + kLaneHoldNs;
    while (!serving_) {
      const int64_t now = now_ns();
      int64_t next = give_up;
      bool waiting = false;
      for (auto& [fd, lane] : lanes_) {
        if (lane.queue.empty() || expire(lane, now, true)) continue;
        waiting = true;
        next = std::min(next, lane.since_ns + kLaneHoldNs);
      }
      if (!waiting || now >= give_up) break;
      done_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
    for (auto& [fd, lane] : lanes_) {
      if (lane.queue.empty()) continue;
      lose_later(lane, static_cast<int64_t>(lane.queue.size()));
      forget(lane);
    }
    done_.notify_all();
  }

 private:
  Lane& lane_for(int fd, int64_t index, uint64_t page) {
    auto [it, fresh] = lanes_.try_emplace(fd);
    Lane& lane = it->second;
    if (fresh) {
      lane.fd = fd;
    } else if ((lane.stuck || !lane.queue.empty()) && identity(fd) != lane.id) {
      // The number names another socket now: nothing carries over.
      lose_later(lane, static_cast<int64_t>(lane.queue.size()));
      forget(lane);
    }
    lane.index = index;
    lane.page = page;
    return lane;
  }

  // The id of the thread whose loop reads the lane, 0 when unknown.
  static int64_t reader_of(uint64_t page, int64_t index) {
    int64_t* reader = lane_word(page, index, qv_core::shared_page::kLaneReaderAt);
    return reader == nullptr ? 0 : std::atomic_ref<int64_t>(*reader).load();
  }

  // The calling thread's event loop reads one of the lanes: waiting would
  // keep that loop from draining it.
  static bool reads_a_lane(const int32_t* lanes, int32_t count, uint64_t page) {
    const auto self = static_cast<int64_t>(::gettid());
    for (int32_t i = 0; i < count; ++i)
      if (reader_of(page, lanes[i]) == self) return true;
    return false;
  }

  static void lose(const Lane& lane, int64_t n) {
    if (int64_t* word = lane_word(lane.page, lane.index, 0)) std::atomic_ref<int64_t>(*word).fetch_add(n);
  }

  // The same from the flushing thread, long after the publisher handed the
  // page over: counted only while the page is still the server's.
  static void lose_later(const Lane& lane, int64_t n) {
    if (qv_shared_page_owned(lane.page) == 1) lose(lane, n);
  }

  // The lane's loop runs in this process: busy (a view run on it, say),
  // not stopped, since this process runs. It reads once it is back.
  static bool read_here(const Lane& lane, bool later) {
    if (later && qv_shared_page_owned(lane.page) != 1) return false;
    const int64_t tid = reader_of(lane.page, lane.index);
    return tid > 0 && ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), 0) == 0;
  }

  // A lane that took nothing for the hold time loses what waits for it,
  // and is stuck until it takes a frame again. True when that happened.
  // The queue of a lane read in this process only ever meets its cap.
  bool expire(Lane& lane, int64_t now, bool later) {
    if (lane.queue.empty() || now - lane.since_ns < kLaneHoldNs) return false;
    // Outside the server no loop reads a lane here, whatever thread ids say.
    if (serving_ && read_here(lane, later)) {
      lane.since_ns = now;
      return false;
    }
    const auto n = static_cast<int64_t>(lane.queue.size());
    if (later) {
      lose_later(lane, n);
    } else {
      lose(lane, n);
      done_.notify_all();
    }
    forget(lane);
    lane.stuck = true;
    return true;
  }

  void forget(Lane& lane) {
    if (!lane.queue.empty()) lane.done = lane.queue.back().seq;
    lane.queue.clear();
    lane.bytes = 0;
    lane.stuck = false;
  }

  // Moves queued frames onto their lanes as the lanes drain; gives up on a
  // lane that takes nothing for the hold time.
  void flush() {
    std::unique_lock lock(mu_);
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      int64_t first_deadline = INT64_MAX;
      for (auto& [fd, lane] : lanes_) {
        if (lane.queue.empty()) continue;
        polled.push_back({fd, POLLOUT, 0});
        first_deadline = std::min(first_deadline, lane.since_ns + kLaneHoldNs);
      }
      if (polled.empty()) {
        work_.wait(lock);
        continue;
      }
      const int64_t left_ms = std::clamp<int64_t>((first_deadline - now_ns() + 999'999) / 1'000'000, 0, 1000);
      lock.unlock();
      (void)::poll(polled.data(), polled.size(), static_cast<int>(left_ms));
      lock.lock();
      const int64_t now = now_ns();
      bool moved = false;
      for (auto& [fd, lane] : lanes_) {
        if (lane.queue.empty()) continue;
        if (identity(fd) != lane.id) {
          lose_later(lane, static_cast<int64_t>(lane.queue.size()));
          forget(lane);
          moved = true;
          continue;
        }
        while (!lane.queue.empty()) {
          const Sent sent = send_frame(fd, *lane.queue.front().frame);
          if (sent == Sent::Full) break;
          if (sent == Sent::Failed) lose_later(lane, 1);
          lane.bytes -= lane.queue.front().frame->size();
          lane.done = lane.queue.front().seq;
          lane.queue.pop_front();
          lane.since_ns = now;
          lane.stuck = false;
          moved = true;
        }
        if (expire(lane, now, true)) moved = true;
      }
      if (moved) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::unordered_map<int, Lane> lanes_;
  uint64_t seq_ = 0;
  bool flushing_ = false;
  const bool serving_ = serves_loops();
  bool leaving_ = false;  // the process is exiting: nothing more is queued
};

// One writer per process. A forked child starts without the parent's
// thread or queues (the parent sends what it queued), so it gets a new one;
// the old one is left as it was, its lock possibly held by a thread the
// child does not have.
std::atomic<Writer*> current{nullptr};

void forget_in_child() { current.store(nullptr); }

// A forked child inherits this registration and runs it for its own writer.
void leave_at_exit() {
  if (Writer* w = current.load()) w->leave();
}

}  // namespace

void leave_published_bus() {
  const char* path = ::getenv("QV_CORE_LIB");
  if (path == nullptr || *path == '\0') return;
  // Only a library already loaded (by a publisher) has anything queued.
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return;
  if (auto* leave = reinterpret_cast<void (*)()>(::dlsym(lib, "qv_bus_leave"))) leave();
  ::dlclose(lib);
}

namespace {

Writer& writer() {
  static const int registered =
      ::pthread_atfork(nullptr, nullptr, forget_in_child) | std::atexit(leave_at_exit);
  (void)registered;
  Writer* w = current.load();
  if (w != nullptr) return *w;
  auto* made = new Writer();
  if (current.compare_exchange_strong(w, made)) return *made;
  delete made;
  return *w;
}

}  // namespace

}  // namespace qv_core::bus_writer

extern "C" void qv_bus_leave() { qv_core::bus_writer::leave_at_exit(); }

extern "C" int64_t qv_bus_publish(const int32_t* fds, const int32_t* lanes, int32_t count, uint64_t page,
                                  const char* channel, uint32_t channel_len, const char* payload,
                                  uint32_t payload_len, int32_t may_wait) {
  using namespace qv_core::bus_writer;
  if (count < 0 || (count > 0 && (fds == nullptr || lanes == nullptr))) count = 0;
  return writer().publish(fds, lanes, count, page, std::string_view(channel, channel == nullptr ? 0 : channel_len),
                          std::string_view(payload, payload == nullptr ? 0 : payload_len), may_wait != 0);
}
