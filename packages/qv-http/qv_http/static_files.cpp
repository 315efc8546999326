/*
 * Serves GET and HEAD requests under a URL prefix from a directory. serve matches the prefix and
 * maps the rest to a path with safe_join, using index.html for an empty rest or a trailing slash.
 * It opens the file, then fstats the open descriptor. It answers 304 on a matching If-None-Match,
 * 206 or 416 for a single byte range, or 200 with the descriptor handed to the response for
 * sending; other failures give a 404 JSON body. FdGuard closes the descriptor on every path that
 * does not hand it over.
 */
#include "qv_http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "qv_http/etag.hpp"

namespace qv_http::static_files {

using vintra_http::header::Headers;
using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;

namespace {

constexpr std::string_view kProtocol = "HTTP/1.1";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Plain ASCII digits that fit a signed 64-bit integer.
std::optional<int64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Checked before multiplying, because v*10+d overflows exactly when v exceeds
    // (INT64_MAX-d)/10. So 9223372036854775807 parses, while 9223372036854775808 or any longer
    // digit string does not.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

HTTPResponse json_response(std::string_view body, int64_t status, std::string text, Headers headers) {
  return HTTPResponse(vintra_http::io::bytes::ByteView(body), std::move(headers), ResponseCookieJar{}, status,
                      std::move(text), std::string(kProtocol));
}

HTTPResponse empty_response(int64_t status, std::string text, Headers headers) {
  return HTTPResponse(std::vector<uint8_t>{}, std::move(headers), ResponseCookieJar{}, status, std::move(text),
                      std::string(kProtocol));
}

HTTPResponse method_not_allowed() {
  return json_response("{\"error\":\"method not allowed\"}", 405, "Method Not Allowed",
                       Headers{{"content-type", "application/json"}, {"Allow", "GET, HEAD"}});
}

// The file path for a relative path, or nothing when a segment is empty,
// "." or "..", or the path holds a backslash or a NUL byte.
std::optional<std::string> safe_join(const std::string& root, std::string_view rel) {
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path = root;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view seg =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading slash or a doubled slash also yields an empty segment, so "a//b" and "/etc" give
    // nothing, while "css/app.css" gives root + "/css/app.css".
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    path += '/';
    path += seg;
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
}

// Closes the descriptor unless it was handed to a response.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string header_text(const HTTPRequest& request, std::string_view name) {
  auto v = request.headers.get(name);
  return v ? v->to_string() : std::string();
}

}  // namespace

ByteRange parse_range(std::string_view value, int64_t size) {
  const std::string v = lowered(value);
  constexpr std::string_view unit = "bytes=";
  // The value was lowered, so the unit matches in any case. A missing unit, an empty set or
  // several ranges (a comma) give an empty result, which serve ignores and answers with the whole
  // file.
  if (v.compare(0, unit.size(), unit) != 0) return {};
  const std::string_view set = std::string_view(v).substr(unit.size());
  if (set.empty() || set.find(',') != std::string_view::npos) return {};
  const size_t dash = set.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first = set.substr(0, dash);
  const std::string_view second = set.substr(dash + 1);

  // Suffix form "-n" means the last n bytes. With size 1000, "bytes=-200" gives 800-999 and
  // "-5000" gives 0-999; "-0" or an empty file is unsatisfiable (kind 2).
  if (first.empty()) {
    const auto n = parse_decimal(second);
    if (!n) return {};
    if (size == 0 || *n < 1) return {2, 0, 0};
    return {1, *n >= size ? 0 : size - *n, size - 1};
  }
  const auto start = parse_decimal(first);
  if (!start) return {};
  // A start at or past the end is unsatisfiable. An open end runs to the last byte, an end past
  // the file is clipped (size 1000, "bytes=500-5000" gives 500-999), and an end before the start
  // is ignored like a malformed range.
  if (*start >= size) return {2, 0, 0};
  if (second.empty()) return {1, *start, size - 1};
  const auto end = parse_decimal(second);
  if (!end || *end < *start) return {};
  return {1, *start, std::min(*end, size - 1)};
}

namespace {

std::string_view content_type_view(std::string_view path) {
  constexpr std::string_view fallback = "application/octet-stream";
  const size_t dot = path.rfind('.');
  // A dot at position 0 counts as no extension, as does a path with no dot.
  if (dot == std::string_view::npos || dot == 0) return fallback;
  const std::string_view raw = path.substr(dot + 1);
  // Every known extension is short: a longer one needs no lowering.
  char buf[8];
  if (raw.size() > sizeof buf) return fallback;
  for (size_t i = 0; i < raw.size(); ++i) buf[i] = lower(raw[i]);
  const std::string_view ext(buf, raw.size());
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return fallback;
}

// The whole file's 200 head, its headers set in their order directly:
// content-type, etag, accept-ranges, connection, content-length.
HTTPResponse whole_file_response(std::string_view type, const std::string& tag, int64_t size, int fd) {
  Headers headers;
  headers.set("content-type", type);
  headers.set("etag", tag);
  headers.set("Accept-Ranges", "bytes");
  headers.set("connection", "keep-alive");
  headers.set_int("content-length", size);
  HTTPResponse resp(std::vector<uint8_t>{}, std::move(headers), ResponseCookieJar{}, 200, "OK",
                    std::string(kProtocol));
  // The body stays empty; the response carries the descriptor, offset 0 and the full size as the
  // file part to send.
  resp.file_fd = fd;
  resp.file_offset = 0;
  resp.file_length = size;
  return resp;
}

}  // namespace

std::string content_type_for(std::string_view path) { return std::string(content_type_view(path)); }

int _open_read(const std::string& path) {
  // Non-blocking so that a FIFO opens at once instead of waiting for a writer,
  // and never a controlling terminal should a link lead to one;
  // the caller refuses everything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Any negative result becomes -1, which serve turns into a 404.
  return fd < 0 ? -1 : fd;
}

HTTPResponse _not_found() {
  return json_response("{\"error\":\"not found\"}", 404, "Not Found", Headers{{"content-type", "application/json"}});
}

StaticFiles::StaticFiles(std::string_view prefix, std::string_view dir, std::string cache_control)
    : root_(dir), prefix_(prefix), cache_control_(std::move(cache_control)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // The prefix is made to start and end with "/": "static" becomes "/static/" and "" becomes "/".
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
  if (prefix_.front() != '/') prefix_.insert(prefix_.begin(), '/');
}

HTTPResponse StaticFiles::_with_cache_control(HTTPResponse response) const {
  if (!cache_control_.empty()) response.headers.set("cache-control", cache_control_);
  return response;
}

std::optional<HTTPResponse> StaticFiles::serve(const HTTPRequest& request) const {
  std::string_view path = request.uri.path;
  // The prefix without its last slash also matches, so "/static" is served like "/static/", that
  // is, as its index.html.
  const std::string_view bare_prefix = std::string_view(prefix_).substr(0, prefix_.size() - 1);
  if (path == bare_prefix) path = prefix_;
  if (path.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;

  const bool head = request.method == "HEAD";
  // Any other method under the prefix gets 405 with an Allow header instead of falling through to
  // other routes.
  if (!head && request.method != "GET") return method_not_allowed();

  std::string rel(path.substr(prefix_.size()));
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  const auto file_path = safe_join(root_, rel);
  if (!file_path) return _not_found();

  // Open first and describe what was opened: a file swapped between a stat
  // and an open would otherwise go out with another file's length.
  FdGuard fd(_open_read(*file_path));
  if (fd.get() < 0) return _not_found();
  struct stat st {};
  // Directories, FIFOs and other non-regular files get the same 404 as missing ones.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return _not_found();
  const int64_t size = st.st_size;
  // The tag depends on the size and nanosecond mtime of the file actually opened.
  const std::string tag =
      etag::weak_etag(size, etag::mtime_nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  // If-None-Match is checked before any range. A match gives 304, carrying only the etag and any
  // cache-control, for GET and HEAD alike.
  if (auto inm = request.headers.get("if-none-match")) {
    if (etag::if_none_match(inm->sv(), tag)) {
      return _with_cache_control(empty_response(304, "Not Modified", Headers{{"etag", tag}}));
    }
  }

  // Ranges apply only to GET and only without If-Range. HEAD requests and requests carrying
  // If-Range always get the whole-file 200.
  if (!head && request.headers.contains("range") && !request.headers.contains("if-range")) {
    const ByteRange r = parse_range(header_text(request, "range"), size);
    if (r.kind == 1) {
      HTTPResponse resp = empty_response(
          206, "Partial Content",
          Headers{{"content-type", content_type_for(rel)},
                  {"etag", tag},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
                                        std::to_string(size)}});
      // Example: "bytes=0-99" of a 1000-byte file sends 100 bytes from offset 0 with Content-Range
      // "bytes 0-99/1000"; release keeps FdGuard from closing the descriptor.
      resp = HTTPResponse::set_file_body(std::move(resp), fd.release(), r.start, r.end - r.start + 1);
      return _with_cache_control(std::move(resp));
    }
    if (r.kind == 2) {
      // Unlike the 206 and the 200, the 416 carries no content-type and no cache-control.
      return empty_response(416, "Range Not Satisfiable",
                            Headers{{"Content-Range", "bytes */" + std::to_string(size)}, {"etag", tag}});
    }
  }

  // release passes the descriptor to the response, so FdGuard leaves it open for sending.
  HTTPResponse resp = whole_file_response(content_type_view(rel), tag, size, fd.release());
  if (!cache_control_.empty()) resp.headers.set("cache-control", cache_control_);
  return resp;
}

}  // namespace qv_http::static_files
