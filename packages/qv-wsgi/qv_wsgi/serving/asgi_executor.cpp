/*
 * Turns the events of an ASGI lane's executor into what the connection loop reads: responses
 * stored in the pool, completion datagrams naming finished slots, and frames on the stream
 * channel. dispatch_event reads one event (kind, slot, ...), dispatch_job starts a waiting
 * request, and answer stores a response and parks its slot. Stream and WebSocket frames collect in
 * ExecutorState.frames and completions in ExecutorState.parked. _flush_completions sends the
 * frames before the completions, so the loop sees a stream's frames ahead of a completion parked
 * after them. Waits differ by mode: thread mode releases the thread state while it sleeps, while
 * inverted mode runs loop passes through state.pass.
 */
#include "qv_wsgi/serving/asgi_executor.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "qv_core/out.hpp"
#include "qv_core/raised.hpp"
#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/serving/executor_ws.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/bridge/response.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/match.hpp"
#include "vintra_http/offload/pool.hpp"
#include "vintra_http/websocket.hpp"

namespace qv_wsgi::asgi_executor {

using capi::api;
using capi::PyObject;
using capi::Ref;
using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;
using vintra_http::header::Headers;
using vintra_http::http::common_response::InternalError;

namespace {

void sleep_us(long us) {
  // Only the nanosecond field is set, so us must stay below 1000000; kWaitSleepUs 200 gives 200000
  // ns.
  timespec ts{0, us * 1000L};
  ::nanosleep(&ts, nullptr);
}

bool send_once(int64_t fd, const std::vector<uint8_t>& data) {
  if (fd < 0) return false;
  // Non-blocking and without SIGPIPE; true only when the whole datagram went in one call, and a
  // closed descriptor (fd < 0) is never tried.
  return ::send(static_cast<int>(fd), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(data.size());
}

bool send_tries(int64_t fd, const std::vector<uint8_t>& data) {
  // Up to kSendAttempts immediate tries, yielding the CPU between them so the reader can drain;
  // nothing here sleeps.
  for (int i = 0; i < vintra_http::offload::kSendAttempts; ++i) {
    if (send_once(fd, data)) return true;
    ::sched_yield();
  }
  return false;
}

// The completion channel's write end blocks; a send that waited in the
// kernel would hold the interpreter until the loop drains it.
bool complete_tries(OffloadPool& pool, const std::vector<int64_t>& slots) {
  return send_tries(pool.completion_write, vintra_http::offload::encode_completion(slots));
}

HTTPResponse json_answer(const std::string& body, int64_t status, std::string text) {
  return HTTPResponse(std::vector<uint8_t>(body.begin(), body.end()), Headers{{"content-type", "application/json"}},
                      ResponseCookieJar{}, status, std::move(text), "HTTP/1.1");
}

Ref item_of(PyObject* tuple, int64_t i) {
  Ref key = bridge::_py_int(i);
  return Ref::check(api().PyObject_GetItem(tuple, key.get()));
}

int64_t int_of(PyObject* o) {
  long long v = api().PyLong_AsLongLong(o);
  // -1 is also a valid value, so only -1 with a pending Python error counts as a failure and is
  // rethrown.
  if (v == -1 && api().PyErr_Occurred() != nullptr) capi::throw_pending();
  return v;
}

// Every Python call in this file uses the bridge of the handler's first app.
bridge::PyBridge& first_bridge(handler::WSGIHandler& h) { return h.apps.front()->bridge; }

std::vector<uint8_t> frame_of(const ExecutorState& state, char kind, int64_t slot, std::string_view payload) {
  // The frame carries the slot's current stream id, so frames made after a stream_start or
  // ws_accept belong to that new stream.
  return vintra_http::broadcast::encode_bus_frame(stream_url(kind, slot, state.lane),
                                                  state.stream_id[static_cast<size_t>(slot)], payload);
}

// Inverted, this thread is the loop's, and the completion channel's only
// reader: the abort is recorded for its pass instead of sent.
void abort_stream_of(OffloadPool& pool, const ExecutorState& state, int64_t slot) {
  const int64_t id = state.stream_id[static_cast<size_t>(slot)];
  if (state.pass) {
    pool.abort_on_loop(slot, id);
    return;
  }
  _report_abort(pool, slot, id);
}

// The loop that read the stream and completion channels has ended: every
// connection is closed, and nothing placed there would reach anyone.
bool loop_gone(const OffloadPool& pool) { return pool.loop_ended.load(std::memory_order_acquire); }

void lose(OffloadPool& pool, ExecutorState& state, std::string_view what, int64_t slot, size_t nbytes) {
  // The slot is marked lost even when the loop has gone, so each later frame of it is dropped
  // without another report.
  state.lost[static_cast<size_t>(slot)] = 1;
  if (loop_gone(pool)) return;
  _report_lost(what, slot, static_cast<int64_t>(nbytes));
  abort_stream_of(pool, state, slot);
}

// Builds the head of a "done" or "stream_start" event; a failed read or
// build is a 500 that closes the connection.
std::pair<HTTPResponse, bool> head_of(handler::WSGIHandler& h, ExecutorState& state, PyObject* ev, int64_t slot,
                                      bool streamed) {
  try {
    // Events with a head carry status, headers and body at items 2 to 4; the HEAD flag recorded at
    // dispatch goes to build_response.
    Ref status = item_of(ev, 2);
    Ref headers = item_of(ev, 3);
    Ref body = item_of(ev, 4);
    const std::string status_text = capi::str_of(status.get());
    const bool head = state.method[static_cast<size_t>(slot)] == "HEAD";
    return {response::build_response(first_bridge(h), status_text, headers.get(), body.get(), streamed, head), false};
  } catch (const capi::PyError&) {
    return {InternalError(), true};
  }
}

// The slot's task learns at once that its connection is over. Called in
// place rather than through the submit channel: a job for the slot's next
// connection may already wait there (or, inverted, be spawned first), and
// a disconnect read after it would end the wrong task.
void end_task(handler::WSGIHandler& h, int64_t slot) {
  try {
    std::vector<Ref> args;
    args.push_back(bridge::_py_int(slot));
    (void)first_bridge(h).call("_exec_on_disconnect", bridge::tuple_of(std::move(args)));
  } catch (const capi::PyError& e) {
    // A failure is only logged: the caller still answers the slot.
    qv_core::print_line(std::string("asgi-executor: could not end slot ") + std::to_string(slot) +
                        "'s task: " + e.what());
  }
}

// A frame placed in this thread's mode.
bool place(OffloadPool& pool, ExecutorState& state, const std::vector<uint8_t>& frame) {
  return state.pass ? _place_frame_with(pool, state, frame) : _send_chunk_frame(pool, frame);
}

}  // namespace

ExecutorState::ExecutorState(int64_t lane_in, int64_t max_slots)
    : next_stream_id(((lane_in + 2) << 32) | 1), lane(lane_in) {
  // A non-positive max_slots gives empty tables, so has_slot rejects every slot and every event
  // except a stop job is ignored.
  const auto n = static_cast<size_t>(max_slots > 0 ? max_slots : 0);
  method.assign(n, std::string());
  path.assign(n, std::string());
  held_upgrade.resize(n);
  stream_id.assign(n, 0);
  lost.assign(n, 0);
  // Reserved to kMaxParked because answer flushes when parked reaches that size.
  parked.reserve(kMaxParked);
}

std::string stream_url(char kind, int64_t slot, int64_t lane) {
  std::string url;
  url.reserve(24);
  url.push_back('\x01');
  url.push_back(kind);
  url.push_back('/');
  url += std::to_string(slot);
  // Lane -1 leaves the lane out: kind 's', slot 5 and lane 2 give 0x01 then "s/5/2", and lane -1
  // gives 0x01 then "s/5".
  if (lane >= 0) {
    url.push_back('/');
    url += std::to_string(lane);
  }
  return url;
}

void _report_lost(std::string_view what, int64_t slot, int64_t nbytes) {
  // The ~5 s is the wait budget: kWaitRounds 25000 rounds of kWaitSleepUs 200 µs.
  qv_core::print_line("asgi-executor: chunk channel would not take " + std::to_string(nbytes) + " bytes of " +
                      std::string(what) + " for slot " + std::to_string(slot) +
                      " after ~5s \xE2\x80\x94 tearing this connection down rather than hanging it");
}

void _report_abort(OffloadPool& pool, int64_t slot, int64_t stream_id) {
  // Waited for while the loop runs: without it the stream never ends.
  if (handler::send_datagram_to_loop(pool.completion_write, vintra_http::offload::encode_abort(slot, stream_id),
                                     pool.loop_ended) ||
      loop_gone(pool))
    return;
  // Reached only when the abort datagram was not taken and the loop still runs.
  qv_core::print_line("asgi-executor: could not abort slot " + std::to_string(slot) +
                      "'s stream \xE2\x80\x94 the completion channel is full too; the connection will hang until "
                      "the client closes it");
}

HTTPResponse _ws_forbidden() {
  return json_answer("{\"error\":\"the application refused the WebSocket handshake\"}", 403, "Forbidden");
}

bool _send_chunk_frame(OffloadPool& pool, const std::vector<uint8_t>& frame) {
  // The quick tries keep the thread state; only the sleeping rounds release it, so other Python
  // threads run while the loop drains.
  if (send_tries(pool.stream_write, frame)) return true;
  capi::ReleasedThreadState released;
  for (int round = 0; round < kWaitRounds; ++round) {
    // Checked each round: once the loop has ended nobody reads the channel, and the wait stops at
    // once.
    if (loop_gone(pool)) return false;
    sleep_us(kWaitSleepUs);
    if (send_tries(pool.stream_write, frame)) return true;
  }
  return false;
}

bool _place_frame_with(OffloadPool& pool, ExecutorState& state, const std::vector<uint8_t>& frame) {
  // The thread state is kept here: the draining loop runs on this thread through state.pass, so
  // each round gives it one pass before retrying.
  if (send_tries(pool.stream_write, frame)) return true;
  for (int round = 0; round < kWaitRounds; ++round) {
    try {
      if (state.pass()) return false;  // the loop has stopped: nobody drains
    } catch (const std::exception& e) {
      // A pass that raises ends the wait with the frame unplaced, and the caller treats the frame
      // as lost.
      qv_core::print_line(std::string("inverted executor: pass inside a frame wait raised: ") + e.what());
      return false;
    }
    if (send_tries(pool.stream_write, frame)) return true;
    sleep_us(kWaitSleepUs);
  }
  return false;
}

void queue_frame(OffloadPool& pool, ExecutorState& state, int64_t slot, const char* what,
                 std::vector<uint8_t> frame) {
  if (!state.parked.empty()) _flush_completions(pool, state);
  state.frames.push_back({std::move(frame), slot, what});
  if (state.frames.size() >= kMaxQueuedFrames) _send_frames(pool, state);
}

void _send_frames(OffloadPool& pool, ExecutorState& state) {
  if (state.frames.empty()) return;
  std::vector<ExecutorState::Frame> frames;
  // state.frames is emptied before any placement, so frames queued while these are placed form a
  // new batch.
  frames.swap(state.frames);
  size_t sent = 0;
  if (pool.stream_write >= 0) {
    // One sendmmsg takes up to kMaxQueuedFrames (64) frames, each its own datagram built from one
    // iovec.
    mmsghdr msgs[kMaxQueuedFrames];
    iovec iov[kMaxQueuedFrames];
    while (sent < frames.size()) {
      const size_t n = std::min(frames.size() - sent, kMaxQueuedFrames);
      for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t>& bytes = frames[sent + i].bytes;
        iov[i] = {bytes.data(), bytes.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::sendmmsg(static_cast<int>(pool.stream_write), msgs, static_cast<unsigned>(n),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      // A failure or a partial batch ends the bulk path: with 100 frames, r = 64 then r = 10 of 36
      // leaves sent = 74, and frames 74 to 99 go one by one below.
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
      if (static_cast<size_t>(r) < n) break;
    }
  }
  // What the channel did not take: one by one, as a single frame would go.
  for (size_t i = sent; i < frames.size(); ++i) {
    ExecutorState::Frame& f = frames[i];
    const auto s = static_cast<size_t>(f.slot);
    // A slot already lost skips its later frames; frames with a null what (acknowledgements) are
    // always tried.
    if (f.what != nullptr && state.lost[s]) continue;
    // An acknowledgement that cannot be placed is dropped silently and does not lose its slot.
    if (place(pool, state, f.bytes) || f.what == nullptr) continue;
    lose(pool, state, f.what, f.slot, f.bytes.size());
  }
}

namespace {

void discard_parked(OffloadPool& pool, ExecutorState& state) {
  for (int64_t slot : state.parked) pool.discard(slot);
  state.parked.clear();
}

}  // namespace

void _flush_completions(OffloadPool& pool, ExecutorState& state) {
  _send_frames(pool, state);
  if (state.parked.empty()) return;
  if (state.stopped || loop_gone(pool)) {
    // The loop has finished its drain and closed these slots; their
    // descriptors may already belong to other connections.
    discard_parked(pool, state);
    return;
  }
  // All parked slots go in one datagram, cleared only once that datagram is taken.
  if (complete_tries(pool, state.parked)) {
    state.parked.clear();
    return;
  }
  bool sent = false;
  {
    // The thread state is released for up to 25000 waits of 200 µs, which stop early when the loop
    // ends.
    capi::ReleasedThreadState released;
    for (int round = 0; round < kWaitRounds && !sent && !loop_gone(pool); ++round) {
      sleep_us(kWaitSleepUs);
      sent = complete_tries(pool, state.parked);
    }
  }
  if (sent) {
    state.parked.clear();
    return;
  }
  if (loop_gone(pool)) {
    discard_parked(pool, state);
    return;
  }
  // The channel is still full and the loop still runs: the slots stay parked for the next flush.
  qv_core::print_line("asgi-executor: completion channel full, " + std::to_string(state.parked.size()) +
                      " completion(s) still queued \xE2\x80\x94 the loop is not draining");
}

void answer(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, int64_t slot,
            HTTPResponse response, bool raised) {
  const auto s = static_cast<size_t>(slot);
  // after_response gets the method and path recorded when the job was dispatched.
  HTTPResponse out = handler.after_response(state.method[s], state.path[s], std::move(response));
  // The response is stored before its slot is parked, so the completion naming the slot finds it
  // in the pool.
  pool.put_response(slot, std::move(out), raised);
  state.parked.push_back(slot);
  // At kMaxParked (64) completions they go out at once.
  if (state.parked.size() >= kMaxParked) _flush_completions(pool, state);
}

bool dispatch_job(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, int64_t slot) {
  // A negative slot is the stop job: it only sets stopped, after which flushes discard what is
  // parked instead of sending it.
  if (slot < 0) {
    state.stopped = true;
    return true;
  }
  // No loop sends these; there is nothing to answer.
  if (!state.has_slot(slot) || slot >= pool.n_slots) return false;
  auto& entry = pool.requests[static_cast<size_t>(slot)];
  if (!entry) return false;
  // The request is moved out and its entry reset, so a second job for the same slot finds nothing
  // and is ignored.
  vintra_http::http::request::HTTPRequest request = std::move(*entry);
  entry.reset();
  const auto s = static_cast<size_t>(slot);
  // Recorded for answer's after_response call and head_of's HEAD check.
  state.method[s] = request.method;
  state.path[s] = request.uri.path;
  // From here the slot is ours to answer, whatever fails.
  try {
    std::optional<HTTPResponse> local;
    try {
      // When serve_local throws and local routes come first, it is tried once more; otherwise the
      // error reaches the outer catch and becomes a 500.
      local = handler.serve_local(request);
    } catch (const std::exception&) {
      if (!handler.local_routes_first()) throw;
      local = handler.serve_local(request);
    }
    if (local) {
      answer(pool, handler, state, slot, std::move(*local), false);
      return false;
    }
    // A path under no mount of this lane (the loop sends unmatched paths to
    // lane 0) is not this application's to serve under its prefix.
    if (!handler.prefixes.empty() && !handler.prefixes.front().empty() &&
        vintra_http::offload::match_path_prefix(handler.prefixes, request.uri.path) < 0) {
      answer(pool, handler, state, slot,
             json_answer("{\"error\":\"no application mounted at this path\"}", 404, "Not Found"), false);
      return false;
    }
    if (std::optional<HTTPResponse> upgrade = vintra_http::websocket::websocket_upgrade(request)) {
      // A handshake answered with any status other than 101 goes out at once.
      if (upgrade->status_code != 101) {
        answer(pool, handler, state, slot, std::move(*upgrade), false);
        return false;
      }
      // A 101 is held until the application's ws_accept or ws_reject event; if the task cannot be
      // spawned, the hold is dropped and the slot gets a 500.
      state.held_upgrade[s] = std::move(*upgrade);
      try {
        first_bridge(handler).spawn_asgi_ws(slot, request);
      } catch (const std::exception&) {
        state.held_upgrade[s].reset();
        answer(pool, handler, state, slot, InternalError(), true);
      }
      return false;
    }
    try {
      first_bridge(handler).spawn_asgi(slot, request);
    } catch (const capi::PyError&) {
      answer(pool, handler, state, slot, InternalError(), true);
    }
  } catch (const std::exception& e) {
    qv_core::print_line(std::string("asgi-executor: request could not be started: ") + e.what());
    answer(pool, handler, state, slot, InternalError(), true);
  }
  // Every job except the stop job returns false.
  return false;
}

bool dispatch_event(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, PyObject* ev) {
  const capi::Api& a = api();
  // Each event is a sequence (kind, slot, ...), and its kind is compared as UTF-8 text.
  Ref kind_obj = item_of(ev, 0);
  Ref slot_obj = item_of(ev, 1);
  capi::Py_ssize_t n = 0;
  const char* kp = a.PyUnicode_AsUTF8AndSize(kind_obj.get(), &n);
  if (kp == nullptr) capi::throw_pending();
  const std::string_view kind(kp, static_cast<size_t>(n));
  const int64_t slot = int_of(slot_obj.get());
  // A job is routed before the slot check because its slot may be negative (the stop job).
  if (kind == "job") return dispatch_job(pool, handler, state, slot);
  // Any other event for a slot outside the tables is ignored.
  if (!state.has_slot(slot)) return false;
  const auto s = static_cast<size_t>(slot);
  if (kind == "done") {
    auto [resp, raised] = head_of(handler, state, ev, slot, false);
    answer(pool, handler, state, slot, std::move(resp), raised);
  } else if (kind == "gone") {
    // The client left before any answer: a completion without a response
    // closes the connection and frees the slot, and nothing is logged. A
    // WebSocket handshake held for it goes too.
    state.held_upgrade[s].reset();
    state.parked.push_back(slot);
    if (state.parked.size() >= kMaxParked) _flush_completions(pool, state);
  } else if (kind == "stream_chunk") {
    // Chunks of a stream already lost are dropped.
    if (state.lost[s]) return false;
    Ref data = item_of(ev, 2);
    char* p = nullptr;
    capi::Py_ssize_t len = 0;
    if (a.PyBytes_AsStringAndSize(data.get(), &p, &len) != 0) capi::throw_pending();
    queue_frame(pool, state, slot, "stream chunk",
                frame_of(state, 's', slot, std::string_view(p, static_cast<size_t>(len))));
  } else if (kind == "stream_start") {
    // Frames made before this begin go ahead of it.
    _send_frames(pool, state);
    // Each stream takes a fresh id from the lane's counter, and a fresh stream clears the slot's
    // lost mark.
    state.stream_id[s] = state.next_stream_id++;
    state.lost[s] = 0;
    // The head is built before the begin frame goes: a head that cannot be
    // built must leave no stream registered on the loop for this slot.
    auto [resp, raised] = head_of(handler, state, ev, slot, true);
    if (raised) {
      // Marked lost so that any chunk or end the task still sends is dropped.
      state.lost[s] = 1;
      end_task(handler, slot);
      answer(pool, handler, state, slot, std::move(resp), true);
      return false;
    }
    std::vector<uint8_t> frame = frame_of(state, 'b', slot, {});
    // The begin frame goes directly rather than through the batch, since the frames queued ahead
    // of it were just sent.
    if (!place(pool, state, frame)) {
      state.lost[s] = 1;
      if (!loop_gone(pool)) _report_lost("stream begin", slot, static_cast<int64_t>(frame.size()));
      end_task(handler, slot);
      answer(pool, handler, state, slot, InternalError(), true);
      return false;
    }
    // The response carries the stream id, tying the connection to the stream its frames name.
    resp.stream_id = state.stream_id[s];
    answer(pool, handler, state, slot, std::move(resp), false);
  } else if (kind == "stream_end") {
    if (state.lost[s]) return false;
    queue_frame(pool, state, slot, "stream end", frame_of(state, 'e', slot, {}));
  } else if (kind == "err") {
    Ref text = item_of(ev, 2);
    std::string trace;
    const capi::Py_ssize_t n_items = a.PyObject_Length(ev);
    if (n_items < 0) capi::throw_pending();
    // The trace is optional: only an event with four or more items carries one.
    if (n_items >= 4) trace = capi::str_of(item_of(ev, 3).get());
    qv_core::report_raised("asgi-executor: request raised: ", capi::str_of(text.get()), trace);
    answer(pool, handler, state, slot, InternalError(), true);
  } else if (kind == "stream_abort") {
    // The stream's chunks and its head first: an abort the loop reads
    // before the slot is a stream would be dropped, and the stream would
    // never end.
    _flush_completions(pool, state);
    abort_stream_of(pool, state, slot);
  } else if (kind == "stream_note") {
    Ref text = item_of(ev, 2);
    qv_core::print_line("asgi-executor: stream raised after its head: " + capi::str_of(text.get()));
  } else if (kind == "late_note") {
    Ref text = item_of(ev, 2);
    qv_core::print_line("asgi-executor: request raised after its response: " + capi::str_of(text.get()));
  } else if (kind == "ws_accept") {
    // An accept or reject with no held handshake is ignored, as after a gone event dropped it.
    if (!state.held_upgrade[s]) return false;
    _send_frames(pool, state);
    state.stream_id[s] = state.next_stream_id++;
    state.lost[s] = 0;
    // A WebSocket begins with kind 'B', where a plain stream begins with 'b'.
    std::vector<uint8_t> frame = frame_of(state, 'B', slot, {});
    // The handshake leaves the table before placement, so a later accept or reject for this slot
    // is ignored whatever happens next.
    HTTPResponse held = std::move(*state.held_upgrade[s]);
    state.held_upgrade[s].reset();
    if (place(pool, state, frame)) {
      held.stream_id = state.stream_id[s];
      try {
        executor_ws::apply_accept(held, ev);
      } catch (const capi::PyError&) {
        // Extras the module already screened; the handshake goes out without them.
      }
      answer(pool, handler, state, slot, std::move(held), false);
    } else {
      state.lost[s] = 1;
      if (!loop_gone(pool)) _report_lost("websocket begin", slot, static_cast<int64_t>(frame.size()));
      // As with a stream head, the task is ended in place and the slot gets a 500.
      end_task(handler, slot);
      answer(pool, handler, state, slot, InternalError(), true);
    }
  } else if (kind == "ws_reject") {
    if (!state.held_upgrade[s]) return false;
    state.held_upgrade[s].reset();
    answer(pool, handler, state, slot, _ws_forbidden(), false);
  } else if (kind == "ws_send") {
    if (state.lost[s]) return false;
    // send_frame builds the WebSocket wire bytes from the event; the queued frame wraps them under
    // kind 'w'.
    const std::vector<uint8_t> wire = executor_ws::send_frame(first_bridge(handler), ev);
    queue_frame(pool, state, slot, "websocket frame",
                frame_of(state, 'w', slot, std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())));
  } else if (kind == "ws_close") {
    if (state.lost[s]) return false;
    const std::vector<uint8_t> wire = executor_ws::close_frame(ev);
    queue_frame(pool, state, slot, "websocket close frame",
                frame_of(state, 'w', slot, std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())));
    // Dropped unsent when the close frame is lost.
    queue_frame(pool, state, slot, "websocket end", frame_of(state, 'x', slot, {}));
  } else if (kind == "ws_ack") {
    if (state.lost[s]) return false;
    Ref n_obj = item_of(ev, 2);
    const int64_t consumed = int_of(n_obj.get());
    char le[8];
    // The consumed count goes as 8 bytes, least significant first: 300 becomes 2C 01 00 00 00 00
    // 00 00.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(static_cast<uint64_t>(consumed) >> (8 * i));
    // A null what: an acknowledgement that cannot be placed is neither reported nor marks the slot
    // lost.
    queue_frame(pool, state, slot, nullptr, frame_of(state, 'r', slot, std::string_view(le, 8)));
  }
  // Only a stop job returns true; a kind not matched here falls through to false.
  return false;
}

}  // namespace qv_wsgi::asgi_executor
