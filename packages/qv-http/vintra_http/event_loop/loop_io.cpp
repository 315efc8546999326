/*
 * Socket send and receive helpers turn the wrapper results into Ok, Again or Fail. A send marked
 * "more" may be held back by the kernel until push_held_back forces it out. deliver_frames drains
 * a bus lane or the stream channel and hands each frame to the service. While it runs, a
 * LoopFlusher lets the service flush held slots, and the bus lane's drop count is checked around
 * every frame. early_error answers once and closes the connection gracefully.
 */
#include "vintra_http/event_loop/loop_io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/http/chunked.hpp"

namespace vintra_http::event_loop::detail {

namespace csock = vintra_http::c::socket;

IoResult send_bytes(int64_t fd, const uint8_t* data, size_t len, bool more) {
  auto r = csock::send(static_cast<int>(fd), data, len, more ? MSG_MORE : 0);
  // Ok carries the count the send took, which may be less than len; the caller keeps track of the
  // rest.
  if (r.ok()) return {Io::Ok, static_cast<int64_t>(r.value())};
  if (r.error().is<c::socket_error::SendEAGAINError>()) return {Io::Again, 0};
  return {Io::Fail, 0};
}

IoResult recv_append(int64_t fd, Bytes& chunk, size_t cap, Bytes& into) {
  // The scratch chunk only grows, so it is resized at most once per larger cap.
  if (chunk.size() < cap) chunk.resize(cap);
  auto r = csock::recv(static_cast<int>(fd), chunk.data(), cap, 0);
  if (!r.ok()) {
    if (r.error().is<c::socket_error::RecvEAGAINError>()) return {Io::Again, 0};
    return {Io::Fail, 0};
  }
  // A count of zero is returned as Ok with n 0, which the callers read as the peer's close.
  const auto n = static_cast<size_t>(r.value());
  // Only the received bytes are appended: with cap 16384 and 300 bytes read, `into` grows by 300.
  into.insert(into.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  return {Io::Ok, static_cast<int64_t>(n)};
}

void push_held_back(LoopState& st, int64_t except) {
  const int64_t fd = st.held_back_fd;
  if (fd < 0 || fd == except) return;
  // The mark is cleared first, so a failing setsockopt is not retried on every push.
  st.held_back_fd = -1;
  // Setting TCP_NODELAY (already on) sends whatever is queued at once.
  (void)csock::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, 1);
}

void append_chunk(Bytes& out, const Bytes& data) {
  if (data.empty()) return;
  // For example, 26 bytes become a size line, the 26 bytes, then CRLF.
  http::chunked::append_chunk_size(out, static_cast<int64_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back('\r');
  out.push_back('\n');
}

namespace {

// Lent for one batch; taken back however the batch ends.
struct LoopFlusher final : service::HeldFlusher {
  LoopFlusher(Backend& b, HTTPService& svc, LoopState& st) : b(b), svc(svc), st(st) { svc.lend_held_flusher(this); }
  ~LoopFlusher() { svc.lend_held_flusher(nullptr); }
  LoopFlusher(const LoopFlusher&) = delete;
  LoopFlusher& operator=(const LoopFlusher&) = delete;
  int64_t flush_held(int64_t slot) override { return flush_held_slot(b, svc, st, slot); }
  Backend& b;
  HTTPService& svc;
  LoopState& st;
};

}  // namespace

void check_lane_drops(HTTPService& svc, LoopState& st) {
  if (st.lane_drops.count == nullptr) return;
  // The count is cumulative: with 5 seen and 8 now, 3 are reported as lost and 8 becomes the new
  // mark.
  const int64_t now = broadcast::load_drops(st.lane_drops);
  if (now == st.drops_seen) return;
  const int64_t lost = now - st.drops_seen;
  st.drops_seen = now;
  st.server_metrics.bus_lane_dropped += lost;
  svc.bus_publications_lost(st.lane_drops.lane, lost);
}

void deliver_frames(Backend& b, HTTPService& svc, LoopState& st, int64_t fd) {
  std::vector<broadcast::BusFrame> frames = broadcast::drain_bus_channel(static_cast<int>(fd));
  // Only the bus lane has a drop count; the stream channel skips these checks.
  const bool bus = fd == st.bus_fd;
  if (frames.empty()) {
    if (bus) check_lane_drops(svc, st);
    return;
  }
  // The flusher lives until the function returns, covering every frame of this batch.
  const LoopFlusher flusher(b, svc, st);
  for (const broadcast::BusFrame& f : frames) {
    // A drop counted by now may lie before this frame: the streams that
    // could miss it end first, so none gets an event after a hole.
    if (bus) check_lane_drops(svc, st);
    svc.sse_peer_frame(f.channel, f.event_id,
                       std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  }
  if (bus) check_lane_drops(svc, st);
}

HTTPResponse header_fields_too_large() {
  // The same text is both the body and the reason phrase.
  static constexpr std::string_view text = "Request Header Fields Too Large";
  return HTTPResponse(Bytes(text.begin(), text.end()),
                      header::Headers({header::Header{"content-type", "text/plain"}}),
                      cookie::response_cookie_jar::ResponseCookieJar(), 431, std::string(text),
                      "HTTP/1.1");
}

void early_error(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd,
                 HTTPResponse response) {
  response.headers.set_bytes("connection", "close");
  Bytes bytes = HTTPResponse::encode(std::move(response));
  (void)send_bytes(fd, bytes.data(), bytes.size());
  // more_expected is true: unread request bytes may still arrive, so the close lingers instead of
  // resetting.
  close_gracefully(b, svc, st, slot, fd, true);
}

}  // namespace vintra_http::event_loop::detail
