// The driver: the wait, one pass over its events, the accept batch, timers,
// the after-events phase and the idle sweep.
#include "vintra_http/event_loop/loop_io.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <malloc.h>

#include <csignal>
#include <mutex>
#include <ctime>

#include "qv_core/out.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/http/date.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

namespace csock = vintra_http::c::socket;

namespace {

void on_timer(Backend& b, HTTPService& svc, LoopState& st, uint64_t ident);
void after_events(Backend& b, HTTPService& svc, LoopState& st);
void sweep(Backend& b, HTTPService& svc, LoopState& st);

}  // namespace

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- state -------------------------------------------------------------------------

LoopState::LoopState(const server_config::ServerConfig& cfg, offload::OffloadPool* pool)
    : offload(pool, cfg.max_connections),
      max_connections(cfg.max_connections),
      provision_pool(cfg.max_connections, cfg),
      slot_fd(static_cast<size_t>(cfg.max_connections), -1),
      outbox(static_cast<size_t>(cfg.max_connections)),
      bytes_sent(static_cast<size_t>(cfg.max_connections), 0),
      request_start_ns(static_cast<size_t>(cfg.max_connections), 0),
      is_sse(static_cast<size_t>(cfg.max_connections), 0),
      is_ws(static_cast<size_t>(cfg.max_connections), 0),
      read_registered(static_cast<size_t>(cfg.max_connections), 0),
      idle_deadline_ns(static_cast<size_t>(cfg.max_connections), 0),
      write_moved_ns(static_cast<size_t>(cfg.max_connections), 0),
      write_queued(static_cast<size_t>(cfg.max_connections), 0),
      ws_states(static_cast<size_t>(cfg.max_connections), websocket::WSState(cfg.max_body)),
      idle_slots(cfg.max_connections),
      fd_to_slot(65536, -1),
      config(cfg) {
  server_metrics.pool_capacity = cfg.max_connections;
}

void run_event_loop(int64_t listen_fd, HTTPService& svc, Backend& b, const server_config::ServerConfig& config,
                    const std::string& address, bool keep_alive, int64_t shutdown_fd, int64_t bus_fd,
                    offload::OffloadPool* offload_pool, int64_t stream_fd) {
  std::unique_ptr<LoopState> st =
      prepare_loop(listen_fd, b, config, address, keep_alive, shutdown_fd, bus_fd, offload_pool, stream_fd);
  for (;;) {
    auto polled = b.poll(1000);
    if (!polled.ok()) throw polled.error();
    if (_run_pass(svc, b, *st, polled.value())) break;
  }
  _run_shutdown(svc, b, *st);
  _close_remaining(svc, b, *st);
}

std::unique_ptr<LoopState> prepare_loop(int64_t listen_fd, Backend& b, const server_config::ServerConfig& config,
                                        const std::string& address, bool keep_alive, int64_t shutdown_fd,
                                        int64_t bus_fd, offload::OffloadPool* offload_pool, int64_t stream_fd) {
  // sendfile has no MSG_NOSIGNAL: a reset peer must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Large buffers get mappings of their own, unmapped when freed. Left to
  // itself the allocator raises this threshold after the first large free,
  // and later large buffers then stay in the heap after their connection.
  static std::once_flag malloc_set;
  std::call_once(malloc_set, [] { (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
  if (auto r = kq::set_nonblocking(static_cast<int>(listen_fd)); !r.ok()) throw r.error();
  if (auto r = kq::kevent_register_one(b.kq(), static_cast<uint64_t>(listen_fd), kq::EVFILT_READ,
                                       kq::EV_ADD | kq::EV_CLEAR);
      !r.ok())
    throw r.error();
  for (int64_t fd : {shutdown_fd, bus_fd, stream_fd})
    if (fd >= 0) (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
  auto st = std::make_unique<LoopState>(config, offload_pool);
  st->completion_fd = -1;
  if (offload_pool && offload_pool->completion_read >= 0) {
    st->completion_fd = offload_pool->completion_read;
    (void)reg(b, static_cast<uint64_t>(st->completion_fd), kq::EVFILT_READ, kq::EV_ADD);
  }
  if (config.tick_ms >= 1) (void)reg(b, TICK_TIMER_IDENT, kq::EVFILT_TIMER, kq::EV_ADD | kq::EV_ONESHOT, config.tick_ms);
  st->listen_fd = listen_fd;
  st->address = address;
  st->keep_alive = keep_alive;
  st->shutdown_fd = shutdown_fd;
  st->bus_fd = bus_fd;
  st->stream_fd = stream_fd;
  st->lane_drops = broadcast::lane_drops_of(static_cast<int>(bus_fd));
  st->drops_seen = broadcast::load_drops(st->lane_drops);
  // Views run on this thread may publish: they must not wait for this lane.
  broadcast::claim_lane(st->lane_drops);
  qv_core::print_line("Event loop started (kqueue, max_connections=" + std::to_string(config.max_connections) + ")");
  st->last_sweep_ns = monotonic_ns();
  st->date_second = static_cast<int64_t>(::time(nullptr));
  st->date_header = http::date::http_date_from_unix(st->date_second);
  return st;
}

bool _run_pass(HTTPService& svc, Backend& b, LoopState& st, int64_t n) {
  // A stop in this batch holds for all of it: nothing is accepted and no
  // new request is read, while writes, completions and timers still count.
  st.stop_looked_ns = monotonic_ns();
  for (int64_t i = 0; i < n && st.shutdown_fd >= 0; ++i) {
    const kq::KEvent& ev = b.events()[i];
    if (!(ev.flags & kq::EV_ERROR) && static_cast<int64_t>(ev.ident) == st.shutdown_fd) st.draining = true;
  }
  for (int64_t i = 0; i < n; ++i) {
    const kq::KEvent& ev = b.events()[i];
    if (ev.flags & kq::EV_ERROR) continue;
    const auto ident = static_cast<int64_t>(ev.ident);
    if (st.shutdown_fd >= 0 && ident == st.shutdown_fd) continue;
    // The work of earlier records may have taken long enough for one to come.
    (void)stop_arrived(st);
    if ((st.bus_fd >= 0 && ident == st.bus_fd) || (st.stream_fd >= 0 && ident == st.stream_fd)) {
      deliver_frames(b, svc, st, ident);
      continue;
    }
    if (st.completion_fd >= 0 && ident == st.completion_fd) {
      _service_completions(b, svc, st);
      continue;
    }
    if (ident == st.listen_fd && ev.filter == kq::EVFILT_READ) {
      accept_batch(b, svc, st, ev.data);
      continue;
    }
    if (ev.filter == kq::EVFILT_READ) {
      const int64_t slot = slot_of_fd(st, ev.ident);
      if (slot != -1) on_readable(b, svc, st, slot, ident, (ev.flags & kq::EV_EOF) != 0);
      continue;
    }
    if (ev.filter == kq::EVFILT_WRITE) {
      // A worker channel with room again; what waits for it goes at the end
      // of the pass.
      channel_writable(svc, st, ident);
      on_writable(b, svc, st, ident);
      continue;
    }
    if (ev.filter == kq::EVFILT_TIMER) on_timer(b, svc, st, ev.ident);
  }
  after_events(b, svc, st);
  return st.draining;
}

// ---- accept ------------------------------------------------------------------

namespace {

// Kept alive with nothing of a next request: no byte buffered, none in the
// socket, and no request, stream or worker holding the slot.
bool idle_between_requests(const LoopState& st, int64_t slot) {
  const int64_t fd = st.slot_fd[slot];
  if (fd == -1 || is_parked(st, slot) || st.is_sse[slot] || st.is_ws[slot] || st.request_start_ns[slot] != 0)
    return false;
  const ConnectionProvision& p = st.provision_pool[slot];
  if (p.state != READING_HEADERS || !p.buffer.empty()) return false;
  int unread = 0;
  return ::ioctl(static_cast<int>(fd), FIONREAD, &unread) == 0 && unread == 0;
}

// The connection idle the longest, or -1. Slots the list holds that are
// no longer idle leave it on the way.
int64_t longest_idle(LoopState& st) {
  for (int64_t slot = st.idle_slots.front(0); slot != -1; slot = st.idle_slots.front(0)) {
    if (idle_between_requests(st, slot)) return slot;
    st.idle_slots.remove(slot);
  }
  return -1;
}

bool connection_waiting(int64_t listen_fd) {
  pollfd pfd{static_cast<int>(listen_fd), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

bool out_of_descriptors(const c::socket_error::AcceptError& e) {
  using Kind = c::socket_error::AcceptError::Kind;
  return e.is(Kind::emfile) || e.is(Kind::enfile);
}

// Whether a client could be given a slot now: a free one, or that of a
// connection idle between requests. With neither, the client is left in
// the listen queue.
bool room_for_a_client(LoopState& st) {
  return st.provision_pool.available_count() > 0 || longest_idle(st) != -1;
}

// A slot for a client in hand: a free one or that of the connection idle
// the longest, closed for it now that the client is surely this loop's.
// -1 when every slot is busy.
int64_t slot_for(Backend& b, HTTPService& svc, LoopState& st) {
  if (st.provision_pool.available_count() == 0) {
    const int64_t idle = longest_idle(st);
    if (idle == -1) return -1;
    _close_slot(b, svc, st, idle, st.slot_fd[idle]);
  }
  auto borrowed = st.provision_pool.borrow();
  return borrowed.ok() ? borrowed.value() : -1;
}

}  // namespace

void detail::accept_batch(Backend& b, HTTPService& svc, LoopState& st, int64_t pending) {
  const int64_t batch = pending > 0 ? pending : st.max_connections;
  bool ended_on_eagain = false;
  for (int64_t attempt = 0; attempt < batch; ++attempt) {
    // From a stop on, what waits in the listen queue is left to the kernel.
    if (stop_arrived(st)) break;
    csock::AcceptedPeer peer{-1, {}, 0};
    if (st.taken_unplaced) {
      peer = std::move(*st.taken_unplaced);
      st.taken_unplaced.reset();
    } else {
      if (!room_for_a_client(st)) break;
      // Accepted before anything is closed for it: with several workers on
      // one listener, the client seen waiting may go to another.
      auto acc = csock::accept_with_peer(static_cast<int>(st.listen_fd));
      if (!acc.ok()) {
        if (acc.error().take_next()) continue;
        // Out of descriptors before out of slots: a connection idle between
        // requests gives up its descriptor, as it would its slot. That one
        // goes before the accept can tell whether the client is this
        // loop's, so only while a client waits, and one at a time.
        if (out_of_descriptors(acc.error())) {
          if (!connection_waiting(st.listen_fd)) {
            ended_on_eagain = true;
            break;
          }
          if (const int64_t idle = st.descriptor_freed ? -1 : longest_idle(st); idle != -1) {
            _close_slot(b, svc, st, idle, st.slot_fd[idle]);
            st.descriptor_freed = true;
            continue;
          }
        }
        ended_on_eagain = acc.error().is(c::socket_error::AcceptError::Kind::eagain);
        break;
      }
      st.descriptor_freed = false;
      peer = std::move(acc.value());
    }
    const int64_t fd = peer.fd;
    // A descriptor past the timer range would name another timer's identifier.
    if (static_cast<uint64_t>(fd) >= TIMER_RANGE) {
      ::close(static_cast<int>(fd));
      continue;
    }
    const int64_t slot = slot_for(b, svc, st);
    if (slot == -1) {
      st.taken_unplaced = std::move(peer);
      break;
    }
    if (static_cast<uint64_t>(fd) >= st.fd_to_slot.size()) st.fd_to_slot.resize(static_cast<size_t>(fd) + 1024, -1);
    // accept_with_peer hands the descriptor over non-blocking already.
    (void)csock::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, 1);
    ConnectionProvision& p = st.provision_pool[slot];
    st.slot_fd[slot] = fd;
    p.peer_address = std::move(peer.address);
    p.peer_port = peer.port;
    st.bytes_sent[slot] = 0;
    st.request_start_ns[slot] = monotonic_ns();
    st.read_registered[slot] = 0;
    st.idle_deadline_ns[slot] = 0;
    st.offload.stream_id[slot] = 0;
    end_stream_acks(st, slot);
    st.fd_to_slot[static_cast<size_t>(fd)] = slot;
    st.active += 1;
    if (st.config.metrics) st.server_metrics.accepts_total += 1;
    p.prepare_for_new_request(false);
    p.requests_served = 0;
    _handle_read_headers(b, svc, st, slot, fd);
    if (st.slot_fd[slot] != -1 && st.provision_pool[slot].state == READING_HEADERS && !want_read(b, st, slot, fd)) {
      _close_slot(b, svc, st, slot, fd);
      continue;
    }
    _drain_pipelined(b, svc, st, slot, fd);
  }
  // An edge-triggered listener reports nothing more for connections that were
  // already pending: come back for them on the next pass.
  st.accept_pending = !ended_on_eagain;
}

namespace {

// ---- timers and sweep ----------------------------------------------------------

void on_timer(Backend& b, HTTPService& svc, LoopState& st, uint64_t ident) {
  if (ident == TICK_TIMER_IDENT) {
    if (st.config.tick_ms >= 1) b.try_add_timer(TICK_TIMER_IDENT, st.config.tick_ms);
    return;
  }
  // Identifiers past a range's end belong to no timer of this loop.
  if (ident >= HEARTBEAT_TIMER_BASE + TIMER_RANGE) return;
  if (ident >= HEARTBEAT_TIMER_BASE) {
    const uint64_t fd = ident - HEARTBEAT_TIMER_BASE;
    if (fd >= st.fd_to_slot.size()) return;
    const int64_t slot = st.fd_to_slot[fd];
    if (slot == -1 || (!st.is_sse[slot] && !st.is_ws[slot])) {
      b.try_delete_timer(ident);
      return;
    }
    b.try_add_timer(ident, st.config.heartbeat_ms);
    heartbeat(b, svc, st, slot, static_cast<int64_t>(fd));
    return;
  }
  if (linger_expired(b, svc, st, ident)) return;
  if (ident >= BODY_TIMER_BASE + TIMER_RANGE) return;
  if (ident >= BODY_TIMER_BASE) {
    const uint64_t fd = ident - BODY_TIMER_BASE;
    const int64_t slot = slot_of_fd(st, fd);
    if (slot == -1) return;
    ConnectionProvision& p = st.provision_pool[slot];
    // A timer that fired in the same batch as the body's last bytes, or for
    // a slot since reused, must not put a 408 into a later response.
    if (p.state != READING_BODY || is_parked(st, slot)) return;
    body_time_up(b, svc, st, slot, static_cast<int64_t>(fd));
  }
}

void sweep(Backend& b, HTTPService& svc, LoopState& st) {
  const auto& cfg = st.config;
  // Runs whatever the time-outs: the budget of unsent bytes is judged here.
  const int64_t now = monotonic_ns();
  if (now - st.last_sweep_ns < kSecond) return;
  st.last_sweep_ns = now;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || is_parked(st, slot)) continue;
    ConnectionProvision& p = st.provision_pool[slot];
    // Idleness is judged only while the slot waits for a request head (or a
    // lingering WebSocket waits for its close, whatever it still writes): an
    // upload or a download in progress on a kept-alive connection is not idle.
    const bool lingering = st.is_ws[slot] && st.ws_states[slot].close_sent;
    if (cfg.idle_timeout >= 1 && st.idle_deadline_ns[slot] != 0 && now > st.idle_deadline_ns[slot] &&
        (p.state == READING_HEADERS || p.state == WEBSOCKET || lingering)) {
      if (p.state == READING_HEADERS) {
        idle_time_up(b, svc, st, slot, fd);
      } else {
        _close_slot(b, svc, st, slot, fd);
      }
      continue;
    }
    // A write that has not moved for the idle time: the client stopped
    // reading, and would hold its slot for ever. A client that reads slowly
    // moves the socket's queue before the socket reports room again. The
    // clock is kept even without an idle time, for the budget's shedding.
    if (p.state == WRITING) {
      int queued = 0;
      const bool sampled = ::ioctl(static_cast<int>(fd), SIOCOUTQ, &queued) == 0;
      if (sampled && st.write_queued[slot] == -1) {
        st.write_queued[slot] = queued;  // the first sample of this write
      } else if (sampled && queued != st.write_queued[slot]) {
        st.write_queued[slot] = queued;
        st.write_moved_ns[slot] = now;
      } else if (cfg.idle_timeout >= 1 && now - st.write_moved_ns[slot] > cfg.idle_timeout * kSecond) {
        _close_slot(b, svc, st, slot, fd);
        continue;
      }
    }
    if (cfg.header_timeout >= 1 && st.request_start_ns[slot] != 0 && p.state == READING_HEADERS &&
        now - st.request_start_ns[slot] > cfg.header_timeout * kSecond) {
      // From a stop (come during this pass's views) no request is read, even
      // one whose head came whole: the connection ends unanswered.
      if (st.draining) {
        close_gracefully(b, svc, st, slot, fd, true);
      } else {
        head_time_up(b, svc, st, slot, fd);
      }
    }
  }
  shed_stalled_writes(b, svc, st, now);
}

// Held slots the service gave up on (a client that stopped reading while its
// outbox filled): closed now, whatever their output still waits for.
void end_given_up_slots(Backend& b, HTTPService& svc, LoopState& st) {
  for (int64_t slot : svc.take_slot_ends()) {
    if (slot < 0 || slot >= st.max_connections) continue;
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || (!st.is_sse[slot] && !st.is_ws[slot]) || is_parked(st, slot)) continue;
    _close_slot(b, svc, st, slot, fd);
  }
}

void after_events(Backend& b, HTTPService& svc, LoopState& st) {
  push_held_back(st);
  // Aborts the loop decided on itself during the events.
  if (st.offload.pool && !st.offload.pool->pending_aborts.empty()) apply_pending_aborts(b, svc, st);
  // Drops whose lane was emptied before the publisher counted them still
  // reach the service within one wait.
  check_lane_drops(svc, st);
  end_given_up_slots(b, svc, st);
  held_walk(b, svc, st);
  send_pending_acks(b, svc, st);
  watch_service_channels(b, svc, st);
  // Connections left in the listen queue: a slot this pass freed or left
  // idle takes one now, before the submits below go out.
  if (st.accept_pending) accept_batch(b, svc, st, 0);
  hand_waiting(b, svc, st);
  sweep(b, svc, st);
  // What a burst of large requests or responses left free in the heap goes
  // back to the system, at most once a second.
  if (st.trim_wanted) {
    const int64_t now = monotonic_ns();
    if (now - st.last_trim_ns >= kSecond) {
      st.trim_wanted = false;
      st.last_trim_ns = now;
      (void)::malloc_trim(0);
    }
  }
  for (int64_t slot : svc.take_ws_resumes()) {
    if (slot < 0 || slot >= st.max_connections) continue;
    if (st.slot_fd[slot] == -1 || !st.is_ws[slot] || st.read_registered[slot]) continue;
    st.ws_states[slot].read_paused = false;
    (void)want_read(b, st, slot, st.slot_fd[slot]);
  }
}

}  // namespace

}  // namespace vintra_http::event_loop
