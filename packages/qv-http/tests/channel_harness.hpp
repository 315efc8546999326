#pragma once
// A loop on its own thread with an offload pool, a bus lane and a stream
// channel, a small service that keeps held slots in SSERegistry tables, and
// a worker thread that answers and streams the way pool threads do.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loop_harness.hpp"
#include "qv_http/sse/registry.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"
#include "vintra_http/websocket.hpp"

namespace channel_test {

using loop_test::Client;
using loop_test::text_response;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using vintra_http::offload::OffloadPool;
using vintra_http::server_config::ServerConfig;
using Bytes = std::vector<uint8_t>;

inline int64_t query_int(const HTTPRequest& r, const std::string& key, int64_t fallback) {
  auto it = r.uri.query_params.find(key);
  return it == r.uri.query_params.end() ? fallback : std::stoll(it->second);
}

inline HTTPResponse upgrade_response() {
  HTTPResponse r = text_response(101, "Switching Protocols", "");
  r.headers = vintra_http::header::Headers(
      {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", "x"}});
  return r;
}

// Control channels: "\x01" kind "/" slot. R registers a streamed slot, W a
// WebSocket slot, D queues the payload, E ends the stream once drained, X
// hands the slot to the loop as one to end now.
// Any other channel is published to the held slots that follow it.
class ChannelService : public vintra_http::service::HTTPService {
 public:
  qv_http::sse::registry::SSERegistry sse{1024};
  qv_http::sse::registry::SSERegistry ws{1024};
  OffloadPool* pool = nullptr;
  std::vector<uint8_t> end_when_drained = std::vector<uint8_t>(1024, 0);

  std::mutex mu;
  std::vector<std::string> messages;  // "slot:opcode:payload"
  std::vector<int64_t> disconnected;
  std::vector<int64_t> ends;  // slots to hand the loop as ended ("\x01X/<slot>")
  std::map<std::string, int64_t> slot_of;  // held slot by its "ch" query value
  std::atomic<int64_t> refuse_from{-1};    // refuse every message from this slot
  std::atomic<bool> allow_resume{false};
  std::vector<int64_t> parked_slots;
  std::map<int64_t, std::vector<std::pair<int64_t, Bytes>>> parked_messages;
  std::vector<std::pair<int64_t, int64_t>> lost;  // (lane, count) of each drop report
  // Channels the service says it waits on for room, and each room the loop
  // reported (loop thread only).
  std::vector<int64_t> channels_waiting;
  std::vector<int64_t> rooms;

  // Channels on which the service has a word waiting, and that word: it
  // goes out, and the channel is free again, when the loop reports room.
  std::vector<int64_t> words_on;
  Bytes word;

  std::vector<int64_t> take_channels_waiting() override { return std::exchange(channels_waiting, {}); }
  void channel_room(int64_t fd) override {
    rooms.push_back(fd);
    auto it = std::find(words_on.begin(), words_on.end(), fd);
    if (it == words_on.end()) return;
    if (::send(static_cast<int>(fd), word.data(), word.size(), MSG_DONTWAIT) != static_cast<ssize_t>(word.size()))
      return;
    words_on.erase(it);
  }
  bool words_waiting(int64_t fd) override {
    return std::find(words_on.begin(), words_on.end(), fd) != words_on.end();
  }

  // As the handler does: every held stream may have missed the drops, so
  // each one ends.
  void bus_publications_lost(int64_t lane, int64_t count) override {
    std::lock_guard<std::mutex> lock(mu);
    lost.emplace_back(lane, count);
    for (int64_t slot = 0; slot < 1024; ++slot) {
      if (!sse.is_slot_streaming(slot)) continue;
      sse.unsubscribe(slot);
      ends.push_back(slot);
    }
  }

  HTTPResponse func(const HTTPRequest& request) override {
    const std::string& path = request.uri.path;
    if (path == "/events") {
      auto it = request.uri.query_params.find("ch");
      sse.subscribe(request.slot, it == request.uri.query_params.end() ? "" : it->second, -1);
      note_slot(request);
      HTTPResponse r = text_response(200, "OK", "", "text/event-stream");
      r.streamed = true;
      return r;
    }
    if (path == "/ws") {
      auto it = request.uri.query_params.find("ch");
      ws.subscribe(request.slot, it == request.uri.query_params.end() ? "" : it->second, -1);
      note_slot(request);
      return upgrade_response();
    }
    return text_response(200, "OK", "loop:" + path);
  }

  void sse_peer_frame(std::string_view channel, int64_t id, std::string_view payload) override {
    if (!channel.empty() && channel[0] == '\x01') {
      if (channel.size() < 4) return;
      const char kind = channel[1];
      const int64_t slot = std::stoll(std::string(channel.substr(3)));
      if (slot < 0 || slot >= 1024) return;
      if (kind == 'R') sse.subscribe(slot, "", -1);
      if (kind == 'W') ws.subscribe(slot, "", -1);
      if (kind == 'D') {
        auto& reg = ws.is_slot_streaming(slot) ? ws : sse;
        if (!reg.queue_frame(slot, -1, payload) && pool) pool->abort_on_loop(slot, id);
      }
      if (kind == 'X') {
        std::lock_guard<std::mutex> lock(mu);
        ends.push_back(slot);
      }
      if (kind == 'E') {
        end_when_drained[static_cast<size_t>(slot)] = 1;
        if (!sse.has_pending(slot) && !ws.has_pending(slot)) unsubscribe(slot);
      }
      return;
    }
    sse.notify_frame(channel, id, payload);
    Bytes frame = vintra_http::websocket::encode_ws_frame(1, payload);
    ws.notify_frame(channel, id, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }

  bool ws_message_take(int64_t slot, int64_t opcode, std::vector<uint8_t> payload) override {
    std::lock_guard<std::mutex> lock(mu);
    if (slot == refuse_from.load() || parked_messages.count(slot)) {
      if (!parked_messages.count(slot)) parked_slots.push_back(slot);
      parked_messages[slot].emplace_back(opcode, std::move(payload));
      return false;
    }
    messages.push_back(std::to_string(slot) + ":" + std::to_string(opcode) + ":" +
                       std::string(payload.begin(), payload.end()));
    return true;
  }

  std::vector<int64_t> take_ws_resumes() override {
    std::lock_guard<std::mutex> lock(mu);
    if (!allow_resume.load() || parked_slots.empty()) return {};
    std::vector<int64_t> back;
    for (int64_t slot : parked_slots) {
      for (auto& [op, payload] : parked_messages[slot])
        messages.push_back(std::to_string(slot) + ":" + std::to_string(op) + ":" +
                           std::string(payload.begin(), payload.end()));
      parked_messages.erase(slot);
      back.push_back(slot);
    }
    parked_slots.clear();
    refuse_from = -1;
    return back;
  }

  std::vector<int64_t> take_slot_ends() override {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(ends, {});
  }

  std::vector<uint8_t> sse_drain_slot(int64_t slot) override {
    std::string bytes = ws.is_slot_streaming(slot) ? ws.drain(slot) : sse.drain(slot);
    if (slot >= 0 && slot < 1024 && end_when_drained[static_cast<size_t>(slot)]) unsubscribe(slot);
    return Bytes(bytes.begin(), bytes.end());
  }

  bool is_slot_streaming(int64_t slot) override { return sse.is_slot_streaming(slot) || ws.is_slot_streaming(slot); }

  void sse_slot_disconnected(int64_t slot) override {
    unsubscribe(slot);
    std::lock_guard<std::mutex> lock(mu);
    disconnected.push_back(slot);
  }

  std::vector<std::pair<int64_t, int64_t>> clients_gone;  // (slot, lane)
  void request_client_gone(int64_t slot, int64_t lane) override {
    std::lock_guard<std::mutex> lock(mu);
    clients_gone.emplace_back(slot, lane);
  }

  int64_t held_slot(const std::string& ch) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = slot_of.find(ch);
    return it == slot_of.end() ? -1 : it->second;
  }

  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }

 private:
  void note_slot(const HTTPRequest& request) {
    auto it = request.uri.query_params.find("ch");
    std::lock_guard<std::mutex> lock(mu);
    slot_of[it == request.uri.query_params.end() ? "" : it->second] = request.slot;
  }

  void unsubscribe(int64_t slot) {
    sse.unsubscribe(slot);
    ws.unsubscribe(slot);
    if (slot >= 0 && slot < 1024) end_when_drained[static_cast<size_t>(slot)] = 0;
  }
};

// The loop with its channels on a thread.
class ChannelServer {
 public:
  ChannelServer(ServerConfig config, OffloadPool* pool) : config_(config), pool_(pool) {
    service.pool = pool;
    int port = 0;
    listen_fd_ = qv_test::listen_on_loopback(SOCK_CLOEXEC, port);
    if (listen_fd_ < 0) throw std::runtime_error("listen on 127.0.0.1");
    port_ = port;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pipe_read_ = p[0];
    pipe_write_ = p[1];
    bus = vintra_http::broadcast::BroadcastBus::create(1);
    const int64_t stream_fd = pool ? pool->stream_read : -1;
    thread_ = std::thread([this, stream_fd] {
      try {
        auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
        if (!created.ok()) throw created.error();
        auto backend = std::move(created.value());
        vintra_http::event_loop::run_event_loop(listen_fd_, service, backend, config_, "127.0.0.1", true, pipe_read_,
                                                bus.read_ends[0], pool_, stream_fd);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  ~ChannelServer() {
    stop();
    for (int fd : bus.read_ends) ::close(fd);
    for (int fd : bus.write_ends) ::close(fd);
  }
  void stop() {
    if (!thread_.joinable()) return;
    char b = 1;
    (void)!::write(pipe_write_, &b, 1);
    thread_.join();
    ::close(pipe_read_);
    ::close(pipe_write_);
  }
  // One bus frame on this loop's lane, as any publisher writes it.
  void publish(std::string_view channel, int64_t id, std::string_view payload) {
    Bytes f = vintra_http::broadcast::encode_bus_frame(channel, id, payload);
    (void)::send(bus.write_ends[0], f.data(), f.size(), MSG_NOSIGNAL);
  }
  uint16_t port() const { return port_; }

  ChannelService service;
  vintra_http::broadcast::BroadcastBus bus;
  std::string error;

 private:
  ServerConfig config_;
  OffloadPool* pool_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int pipe_read_ = -1, pipe_write_ = -1;
  std::thread thread_;
};

// Sends one datagram on a non-blocking worker end, waiting for room.
inline void send_frame(int64_t fd, const Bytes& frame) {
  while (::send(static_cast<int>(fd), frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
    pollfd p{static_cast<int>(fd), POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

inline std::string control(char kind, int64_t slot) { return std::string("\x01") + kind + "/" + std::to_string(slot); }

// A worker of an executor lane. Paths:
//   /plain            "worker:/plain"
//   /stream?n&size&window  a streamed response of n chunks of `size` bytes
//                     ('a'+i), never more than `window` bytes unacknowledged
//   /abort            one chunk "partial", then an abort record once acked
//   /wsx              a WebSocket whose stream sends one text frame, then ends
// Records the most bytes it ever had unacknowledged.
class StreamWorker {
 public:
  explicit StreamWorker(OffloadPool& pool) : pool_(pool), thread_([this] { run(); }) {}
  ~StreamWorker() { join(); }
  void join() {
    if (thread_.joinable()) {
      pool_.stop(1, 0);
      thread_.join();
    }
  }
  std::atomic<int64_t> max_unacked{0};
  std::atomic<int64_t> bad_acks{0};

 private:
  void run() {
    for (;;) {
      Bytes d(65546);
      ssize_t n = ::recv(static_cast<int>(pool_.submit_read), d.data(), d.size(), 0);
      if (n < 0) return;
      auto job = vintra_http::offload::decode_submit(d.data(), static_cast<size_t>(n));
      if (job.kind != vintra_http::offload::SubmitKind::Job && job.kind != vintra_http::offload::SubmitKind::Batch)
        return;
      for (int64_t slot : job.slots) serve(slot);
    }
  }

  // Waits for acks until `unacked` is at most `limit`.
  void wait_acks(int64_t& unacked, int64_t limit) {
    while (unacked > limit) {
      pollfd p{static_cast<int>(pool_.ack_read), POLLIN, 0};
      ::poll(&p, 1, 100);
      uint8_t buf[16];
      ssize_t n;
      while ((n = ::recv(static_cast<int>(pool_.ack_read), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        vintra_http::offload::StreamAck ack{};
        if (!vintra_http::offload::decode_stream_ack(buf, static_cast<size_t>(n), ack) || ack.bytes < 1) {
          bad_acks += 1;
          continue;
        }
        unacked -= ack.bytes;
      }
    }
  }

  void serve(int64_t slot) {
    auto& entry = pool_.requests[static_cast<size_t>(slot)];
    HTTPRequest request = std::move(*entry);
    entry.reset();
    const std::string path = request.uri.path;
    const int64_t stream_id = 1000 + slot;
    if (path == "/stream" || path == "/abort") {
      send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(control('R', slot), stream_id, ""));
      HTTPResponse r = text_response(200, "OK", "", "text/plain");
      r.streamed = true;
      r.stream_id = stream_id;
      pool_.put_response(slot, std::move(r), false);
      pool_.complete(slot);
      int64_t unacked = 0;
      if (path == "/abort") {
        send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(control('D', slot), stream_id, "partial"));
        unacked += 7;
        wait_acks(unacked, 0);
        pool_.abort_stream(slot, stream_id);
        return;
      }
      const int64_t chunks = query_int(request, "n", 1), size = query_int(request, "size", 1),
                    window = query_int(request, "window", 1 << 30);
      for (int64_t i = 0; i < chunks; ++i) {
        wait_acks(unacked, window - size);
        send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(
                                           control('D', slot), stream_id,
                                           std::string(static_cast<size_t>(size), static_cast<char>('a' + i % 26))));
        unacked += size;
        if (unacked > max_unacked) max_unacked = unacked;
      }
      send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(control('E', slot), stream_id, ""));
      return;
    }
    if (path == "/wsx") {
      send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(control('W', slot), stream_id, ""));
      HTTPResponse r = upgrade_response();
      r.stream_id = stream_id;
      pool_.put_response(slot, std::move(r), false);
      pool_.complete(slot);
      Bytes text = vintra_http::websocket::encode_ws_frame(1, "from worker");
      send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(
                                         control('D', slot), stream_id,
                                         std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
      send_frame(pool_.stream_write, vintra_http::broadcast::encode_bus_frame(control('E', slot), stream_id, ""));
      return;
    }
    pool_.put_response(slot, text_response(200, "OK", "worker:" + path), path == "/raise");
    pool_.complete(slot);
  }

  OffloadPool& pool_;
  std::thread thread_;
};

// A pool set up like an executor lane's: stream channel, base ack channel.
inline std::unique_ptr<OffloadPool> executor_pool(int64_t slots) {
  auto pool = std::make_unique<OffloadPool>(slots);
  pool->enable_stream_channel();
  pool->enable_base_stream_ack();
  pool->streaming = true;
  return pool;
}

// A masked client frame.
inline std::string client_frame(uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Decodes a chunked body up to and including its terminator; false when the
// connection closed first. `body` gets the data either way.
inline bool read_chunked(Client& c, std::string& body) {
  for (;;) {
    std::string line;
    while (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
      std::string ch = c.read_exact(1);
      if (ch.empty()) return false;
      line += ch;
    }
    const size_t size = std::stoul(line.substr(0, line.size() - 2), nullptr, 16);
    std::string data = c.read_exact(size + 2);
    if (data.size() < size + 2) {
      body += data.substr(0, std::min(data.size(), size));
      return false;
    }
    if (data.substr(size) != "\r\n") return false;
    if (size == 0) return true;
    body += data.substr(0, size);
  }
}

}  // namespace channel_test
