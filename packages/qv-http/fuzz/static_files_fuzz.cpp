// StaticFiles::serve with arbitrary decoded paths, methods and Range values
// against a small real tree: it never throws, never answers from outside the
// tree, and every file range lies inside its file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv_http/static_files.hpp"

namespace {

// Kept global so that the atexit handler knows which directory to remove.
std::string tree_root;

// The exit status of rm is discarded.
void remove_tree() {
  const std::string cmd = "rm -rf '" + tree_root + "'";
  if (std::system(cmd.c_str()) != 0) return;
}

// Builds a fresh directory under /tmp with the mount's files under pub/, a 7-byte file, /secret,
// outside it, and a FIFO inside it. Any failure to create a file aborts.
std::string make_tree() {
  char tmpl[] = "/tmp/qv_static_fuzz_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  if (d == nullptr) std::abort();
  const std::string root = d;
  ::mkdir((root + "/pub").c_str(), 0755);
  ::mkdir((root + "/pub/sub").c_str(), 0755);
  const std::pair<const char*, std::string> files[] = {
      {"/pub/index.html", "<p>x</p>"}, {"/pub/a.css", std::string(1000, 'c')}, {"/pub/empty", ""},
      {"/pub/sub/index.html", "sub"},  {"/secret", "outside"},
  };
  for (const auto& [rel, text] : files) {
    const int fd = ::open((root + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  ::mkfifo((root + "/pub/fifo").c_str(), 0644);
  tree_root = root;
  std::atexit(remove_tree);
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the tree and the mount are built once per process rather than once per input.
  static const std::string root = make_tree();
  // Mounts root/pub/ under "/s"; the tree also holds /secret, outside the served directory.
  static const qv_http::static_files::StaticFiles mount("/s", root + "/pub/", "max-age=1");
  using vintra_http::http::request::HTTPRequest;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // method byte, then the decoded path up to the first '\n', then a Range value.
  if (in.empty()) return 0;
  static const char* methods[] = {"GET", "HEAD", "POST", "get"};
  // The lowercase "get" checks that method names are matched by case.
  const std::string method = methods[static_cast<uint8_t>(in[0]) % 4];
  in.remove_prefix(1);
  const size_t nl = in.find('\n');
  vintra_http::uri::URI uri;
  // With no newline, nl is npos and the whole remainder becomes the path, with no Range header.
  uri.path = std::string(in.substr(0, nl));
  vintra_http::header::Headers headers;
  if (nl != std::string_view::npos) headers.set("range", in.substr(nl + 1));
  const HTTPRequest req(std::move(uri), std::move(headers), {}, method, "HTTP/1.1", {});

  auto resp = mount.serve(req);
  if (!resp) return 0;
  const int64_t status = resp->status_code;
  // An answer from a file must be 200 or 206, must come from a regular file, which rules out the
  // FIFO, and its range must lie within the file's size.
  if (resp->file_fd >= 0) {
    if (status != 200 && status != 206) std::abort();
    struct stat st {};
    if (::fstat(static_cast<int>(resp->file_fd), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    if (resp->file_offset < 0 || resp->file_length < 0 || resp->file_offset + resp->file_length > st.st_size) {
      std::abort();
    }
    // No file under pub/ is 7 bytes long, so that size can only mean /secret was served.
    if (st.st_size == 7) std::abort();  // the file outside the mount
    ::close(static_cast<int>(resp->file_fd));
  } else if (status != 304 && status != 404 && status != 405 && status != 416) {
    std::abort();
  }
  return 0;
}
