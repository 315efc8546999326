/*
 * Turns the WebSocket events of an executor lane, given as Python tuples, into wire pieces:
 * apply_accept edits the held 101 response in place, while send_frame and close_frame return
 * encoded frames. Every tuple item is read by index through PyObject_GetItem, and any Python error
 * met on the way is rethrown as a C++ exception by throw_pending, so the callers never see a
 * half-read event.
 */
#include "qv_wsgi/serving/executor_ws.hpp"

#include <string>
#include <string_view>

#include "qv_wsgi/bridge/environ.hpp"
#include "vintra_http/websocket.hpp"

namespace qv_wsgi::executor_ws {

using capi::api;
using capi::PyObject;
using capi::Ref;

namespace {

constexpr size_t kMaxCloseReason = 123;  // a control frame holds 125 bytes, 2 of them the code

// PyObject_Length returns -1 with an error set on failure, so a negative length is turned into the
// pending exception.
int64_t length_of(PyObject* o) {
  const capi::Py_ssize_t n = api().PyObject_Length(o);
  if (n < 0) capi::throw_pending();
  return static_cast<int64_t>(n);
}

// Indexing goes through a Python int key, so any object with __getitem__ works, tuple or list
// alike; the new reference is checked, and an out-of-range index throws.
Ref item_of(PyObject* seq, int64_t i) {
  Ref key = bridge::_py_int(i);
  return Ref::check(api().PyObject_GetItem(seq, key.get()));
}

int64_t int_of(PyObject* o) {
  const long long v = api().PyLong_AsLongLong(o);
  // -1 is also a valid value, so it counts as failure only when an error is pending.
  if (v == -1 && api().PyErr_Occurred() != nullptr) capi::throw_pending();
  return v;
}

// The view points into the bytes object's own buffer and stays valid only while that object is
// held; callers keep its Ref alive for as long as they use the view.
std::string_view bytes_of(PyObject* o) {
  char* p = nullptr;
  capi::Py_ssize_t n = 0;
  if (api().PyBytes_AsStringAndSize(o, &p, &n) != 0) capi::throw_pending();
  return std::string_view(p, static_cast<size_t>(n));
}

// The explicit length of 3 is needed because the literal holds a NUL, which would otherwise end
// it, so NUL counts as a break too.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// ASCII-only lowercasing, so "Sec-WebSocket-Accept" and "sec-websocket-accept" both match.
bool owned_by_handshake(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view own : {"upgrade", "connection", "sec-websocket-accept", "sec-websocket-protocol",
                               "sec-websocket-extensions", "content-length", "transfer-encoding"})
    if (lower == own) return true;
  return false;
}

}  // namespace

void apply_accept(HTTPResponse& upgrade, PyObject* event) {
  const capi::Api& a = api();
  const int64_t n = length_of(event);
  // The subprotocol sits at index 2; None, an empty string or one holding a line break sets
  // nothing.
  if (n >= 3) {
    Ref sub = item_of(event, 2);
    if (sub.get() != capi::none()) {
      capi::Py_ssize_t len = 0;
      const char* p = a.PyUnicode_AsUTF8AndSize(sub.get(), &len);
      if (p == nullptr) capi::throw_pending();
      const std::string_view text(p, static_cast<size_t>(len));
      if (!text.empty() && !has_line_break(text)) upgrade.headers.set("sec-websocket-protocol", text);
    }
  }
  if (n < 4) return;
  Ref list = item_of(event, 3);
  Ref it = Ref::check(a.PyObject_GetIter(list.get()));
  std::string utf8;
  while (true) {
    // PyIter_Next returns null both at the end and on error, and only a pending error tells the
    // two apart.
    Ref pair = Ref::steal(a.PyIter_Next(it.get()));
    if (!pair) {
      if (a.PyErr_Occurred() != nullptr) capi::throw_pending();
      break;
    }
    Ref name_obj = item_of(pair.get(), 0);
    Ref value_obj = item_of(pair.get(), 1);
    const std::string_view name = bytes_of(name_obj.get());
    const std::string_view value = bytes_of(value_obj.get());
    // Bad items are skipped silently rather than raising, so one bad pair does not fail the
    // accept.
    if (name.empty() || has_line_break(name) || has_line_break(value) || owned_by_handshake(name)) continue;
    // Stored as UTF-8 of the Latin-1 bytes, as build_response stores values.
    utf8.clear();
    environ::append_latin1_as_utf8(utf8, value);
    upgrade.headers.set(name, utf8);
  }
}

std::vector<uint8_t> send_frame(const bridge::PyBridge& bridge, PyObject* event) {
  const int64_t n = length_of(event);
  Ref op_obj = item_of(event, 2);
  Ref data_obj = item_of(event, 3);
  const int64_t asked = int_of(op_obj.get());
  // Any other opcode asked for, such as 9, is sent as binary (2).
  const int64_t opcode = asked == 0 ? 0 : asked == 1 ? 1 : 2;
  bool fin = true;
  if (n >= 5) {
    Ref fin_obj = item_of(event, 4);
    const int truth = api().PyObject_IsTrue(fin_obj.get());
    if (truth < 0) capi::throw_pending();
    fin = truth == 1;
  }
  const std::vector<uint8_t> payload = bridge.body_bytes(data_obj.get());
  std::vector<uint8_t> wire = vintra_http::websocket::encode_ws_frame(
      opcode, vintra_http::websocket::ByteSpan(payload.data(), payload.size()));
  // 0x7F clears only the top bit of the first byte, the FIN bit, and leaves the opcode bits as
  // they are.
  if (!fin) wire[0] &= 0x7F;
  return wire;
}

std::vector<uint8_t> close_frame(PyObject* event) {
  Ref code_obj = item_of(event, 2);
  const int64_t code = int_of(code_obj.get());
  // Two bytes, big-endian; for example, code 1000 gives 0x03 0xE8. Only the low 16 bits of the
  // code are used.
  std::string payload{static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  if (length_of(event) >= 4) {
    Ref reason_obj = item_of(event, 3);
    std::string_view reason = bytes_of(reason_obj.get());
    if (reason.size() > kMaxCloseReason) reason = reason.substr(0, kMaxCloseReason);
    payload += reason;
  }
  return vintra_http::websocket::encode_ws_frame(8, payload);
}

}  // namespace qv_wsgi::executor_ws
