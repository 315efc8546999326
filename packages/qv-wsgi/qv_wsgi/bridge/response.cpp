#include "qv_wsgi/bridge/response.hpp"

#include <array>
#include <optional>
#include <vector>

#include "qv_wsgi/bridge/environ.hpp"
#include "qv_wsgi/bridge/held_bytes.hpp"

namespace qv_wsgi::response {

using capi::api;
using capi::PyObject;
using capi::Ref;
using vintra_http::header::Headers;
using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;

namespace {

constexpr std::string_view kInternal = "Internal Server Error";

// What str.strip() removes among single bytes.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// int(text, 10) on stripped text: a sign, digits with single underscores
// between them, within int64.
std::optional<int64_t> parse_int10(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 == s.size()) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < (INT64_MIN + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
    prev_digit = true;
  }
  if (negative) return acc;
  if (acc == INT64_MIN) return std::nullopt;
  return -acc;
}

bool has_line_break(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// The name as a quoted, printable ASCII text for the error line.
std::string quoted(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : name) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out += '"';
  return out;
}

// Whether `name` spells the lower-case `want` in any ASCII case.
bool is_name(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool is_set_cookie(std::string_view name) { return is_name(name, "set-cookie"); }

bool is_bytes_like(PyObject* o) {
  const capi::Api& a = api();
  for (PyObject* type : {a.PyBytes_Type, a.PyByteArray_Type}) {
    int r = a.PyObject_IsInstance(o, type);
    if (r < 0) capi::throw_pending();
    if (r == 1) return true;
  }
  return false;
}

// A header name or value as its wire bytes: bytes as they are, anything
// else str() and then Latin-1 (PEP 3333 native strings); a code point above
// U+00FF fails with Python's encoding error.
std::string wire_bytes(PyObject* o) {
  const capi::Api& a = api();
  Ref encoded;
  if (is_bytes_like(o)) {
    Ref t = bridge::tuple_of(std::array<Ref, 1>{Ref::borrow(o)});
    encoded = Ref::check(a.PyObject_CallObject(a.PyBytes_Type, t.get()));
  } else {
    Ref s = Ref::check(a.PyObject_Str(o));
    encoded = Ref::check(a.PyUnicode_AsLatin1String(s.get()));
  }
  char* p = nullptr;
  capi::Py_ssize_t n = 0;
  if (a.PyBytes_AsStringAndSize(encoded.get(), &p, &n) != 0) capi::throw_pending();
  return std::string(p, static_cast<size_t>(n));
}

Ref item_at(PyObject* seq, int64_t i) {
  Ref key = bridge::_py_int(i);
  return Ref::check(api().PyObject_GetItem(seq, key.get()));
}

}  // namespace

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

StatusLine parse_status(std::string_view status) {
  size_t sp = status.find(' ');
  std::string_view code_part = sp == std::string_view::npos ? status : status.substr(0, sp);
  std::string_view text = sp == std::string_view::npos ? std::string_view() : strip(status.substr(sp + 1));
  std::optional<int64_t> code = parse_int10(strip(code_part));
  // Outside 100..999 no client can read the status line.
  if (!code || *code < 100 || *code > 999) return {500, std::string(kInternal)};
  if (has_line_break(text)) text = {};
  return {*code, std::string(text)};
}

HTTPResponse build_response(const bridge::PyBridge& bridge, std::string_view status,
                            PyObject* headers, PyObject* body, bool streamed, bool head_request) {
  const capi::Api& a = api();
  StatusLine line = parse_status(status);

  Headers out;
  ResponseCookieJar cookies;
  Ref it = Ref::check(a.PyObject_GetIter(headers));
  std::string utf8;
  std::string name_buf;
  std::string value_buf;
  // Whether the table holds these names: the searches below are skipped
  // for the usual answer, which has no coding and often no length.
  bool saw_length = false;
  bool saw_coding = false;
  while (true) {
    Ref item = Ref::steal(a.PyIter_Next(it.get()));
    if (!item) {
      if (a.PyErr_Occurred() != nullptr) capi::throw_pending();
      break;
    }
    // A (str, str) tuple of ASCII text, the usual header, is read in place;
    // anything else takes the general conversion with its error texts.
    PyObject* pair[2] = {nullptr, nullptr};
    Ref held[2];
    if (capi::type_is(item.get(), a.PyTuple_Type) && a.PyTuple_Size(item.get()) >= 2) {
      pair[0] = a.PyTuple_GetItem(item.get(), 0);
      pair[1] = a.PyTuple_GetItem(item.get(), 1);
    } else {
      held[0] = item_at(item.get(), 0);
      held[1] = item_at(item.get(), 1);
      pair[0] = held[0].get();
      pair[1] = held[1].get();
    }
    std::string_view name;
    std::string_view value;
    bool value_ascii = true;
    if (!capi::exact_str_view(pair[0], name) || !environ::is_ascii(name)) {
      name_buf = wire_bytes(pair[0]);
      name = name_buf;
    }
    if (!capi::exact_str_view(pair[1], value) || !environ::is_ascii(value)) {
      value_buf = wire_bytes(pair[1]);
      value = value_buf;
      value_ascii = false;
    }
    if (has_line_break(name) || has_line_break(value)) continue;
    // A space or colon in a name would make the line read as another
    // header, or as none, to whoever parses it next.
    if (!is_header_token(name)) throw capi::PyError("response header name is not a token: " + quoted(name));
    if (is_set_cookie(name)) {
      // Raw cookie lines go out byte for byte.
      cookies.add_raw(std::string(value));
      continue;
    }
    // Values are stored in their UTF-8 form: the encoder folds each code
    // point below 256 back to its Latin-1 byte, so the wire gets the bytes
    // the application meant. Names go out as stored.
    saw_length = saw_length || is_name(name, "content-length");
    saw_coding = saw_coding || is_name(name, "transfer-encoding");
    if (value_ascii) {
      out.set(name, value);
    } else {
      utf8.clear();
      environ::append_latin1_as_utf8(utf8, value);
      out.set(name, utf8);
    }
  }
  // The loop chooses the transfer coding.
  if (saw_coding) out.pop("transfer-encoding");

  if (streamed) {
    if (saw_length) out.pop("content-length");
    HTTPResponse r(std::vector<uint8_t>(), std::move(out), std::move(cookies), line.code,
                   std::move(line.text), "HTTP/1.1");
    r.streamed = true;
    return r;
  }

  bool had_length = saw_length;
  // 1xx, 204 and 304 carry no body; keep-alive framing breaks if one is
  // sent. None of them carries a length either: a cache would take a
  // 304's length for the stored body's.
  bool bodiless = line.code < 200 || line.code == 204 || line.code == 304;
  // A large bytes body is sent from the object itself, not from a copy.
  held_bytes::HeldBody held;
  std::vector<uint8_t> data;
  if (!bodiless && held_bytes::worth_holding(body)) {
    held = held_bytes::hold(body);
  } else {
    data = bridge.body_bytes(body);
  }
  if (bodiless) {
    data.clear();
  } else if (!(head_request && had_length)) {
    out.set_int("content-length", static_cast<int64_t>(data.size() + held.size()));
  }
  HTTPResponse r(std::move(data), std::move(out), std::move(cookies), line.code, std::move(line.text),
                 "HTTP/1.1");
  r.held = std::move(held);
  // The application's length, or the one the constructor adds to a 1xx.
  if (bodiless) r.headers.pop("content-length");
  return r;
}

}  // namespace qv_wsgi::response
