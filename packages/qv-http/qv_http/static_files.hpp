#pragma once
// Files under a --static PREFIX=DIR mount, answered without entering Python.
// GET and HEAD only, weak ETags with If-None-Match, single byte ranges. The
// body is never read here: the response carries an open descriptor with an
// offset and a length, and the loop sends that range with sendfile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace qv_http::static_files {

using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

// What parse_range made of a Range header.
struct ByteRange {
  int64_t kind = 0;  // 0 = ignore the header, 1 = satisfiable, 2 = not satisfiable
  int64_t start = 0;
  int64_t end = 0;  // last byte included
};

// A Range value against a file of `size` bytes. Only one range of the
// "bytes" unit is honoured; anything malformed, several ranges or another
// unit is ignored so that the whole file is served.
ByteRange parse_range(std::string_view value, int64_t size);

// Content type by the text after the last "." of the relative path.
std::string content_type_for(std::string_view path);

// A read-only, non-blocking, close-on-exec descriptor the caller owns, or -1.
int _open_read(const std::string& path);

// 404 "Not Found" with {"error":"not found"}.
HTTPResponse _not_found();

class StaticFiles {
 public:
  // `dir` loses trailing "/" while more than one character remains;
  // `prefix` gets a trailing and a leading "/" where missing.
  StaticFiles(std::string_view prefix, std::string_view dir, std::string cache_control);

  // Nothing when the request's path is not under the prefix; otherwise the
  // answer (200, 206, 304, 404, 405 or 416). Never throws for anything a
  // client sends.
  std::optional<HTTPResponse> serve(const HTTPRequest& request) const;

  HTTPResponse _with_cache_control(HTTPResponse response) const;

  const std::string& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& cache_control() const { return cache_control_; }

 private:
  std::string root_;
  std::string prefix_;
  std::string cache_control_;
};

}  // namespace qv_http::static_files
