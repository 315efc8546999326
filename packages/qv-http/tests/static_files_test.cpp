/*
 * Tests the static file server against a real directory tree built under /tmp, holding plain
 * files, subdirectories, a FIFO, symbolic links, a non-ASCII name and a file kept outside the
 * served root. Each request goes through StaticFiles::serve, and the checks cover the status, the
 * headers and the bytes the response would send. A successful file response carries a descriptor,
 * an offset and a length instead of a body, so the helpers read those bytes with pread and close
 * the descriptor when the Served holder is destroyed. Further tests check mount normalisation, the
 * content-type table and parse_range on its own, and a forked child checks that serving a link to
 * a terminal never makes that terminal the controlling one.
 */
#include "qv_http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv_http/etag.hpp"

namespace sf = qv_http::static_files;
using sf::HTTPRequest;
using sf::HTTPResponse;
using sf::StaticFiles;
using vintra_http::header::Headers;

namespace {

// A real directory tree, removed at the end.
class Tree {
 public:
  // mkdtemp rewrites the trailing X's in place, so the template must be a writable array; it
  // throws on failure, so a constructed Tree always has a real root.
  Tree() {
    char tmpl[] = "/tmp/qv_static_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = d;
  }
  // The tree is removed through the shell with the root single-quoted. A nonzero exit is recorded
  // as a test failure rather than thrown, because a destructor that throws would terminate the
  // program.
  ~Tree() {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
  }
  const std::string& root() const { return root_; }
  // Joins without normalising: path("public/") gives root + "/public/", and the trailing slash is
  // kept.
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // An ASSERT inside a void helper returns only from the helper, but the failure is still recorded
  // on the running test.
  void dir(const std::string& rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  void file(const std::string& rel, const std::string& content) const {
    // O_TRUNC makes writing to an existing name replace its content instead of overlaying it.
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    size_t off = 0;
    // write may write fewer bytes than asked, so the loop advances by what was written; ASSERT_GT
    // stops on an error or a zero-byte write, either of which would otherwise loop forever.
    while (off < content.size()) {
      const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

 private:
  std::string root_;
};

// The target is appended to a fixed absolute loopback URI so that URI::parse splits its path and
// query; the remaining request arguments are left empty.
HTTPRequest request(const std::string& method, const std::string& target, std::vector<vintra_http::header::Header> headers = {}) {
  return HTTPRequest(vintra_http::uri::URI::parse("http://127.0.0.1:8000" + target), Headers(std::move(headers)),
                     {}, method, "HTTP/1.1", {});
}

std::string header(const HTTPResponse& r, const std::string& name) {
  auto v = r.headers.get(name);
  return v ? v->to_string() : "<none>";
}

// The bytes a file response would send, read from its descriptor.
std::string file_bytes(const HTTPResponse& r) {
  // The buffer is sized from file_length, and the read starts at file_offset; for a range of
  // 900-999 this reads 100 bytes from offset 900. pread leaves the descriptor's own position
  // unchanged.
  std::string out(static_cast<size_t>(r.file_length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(static_cast<int>(r.file_fd), out.data() + got, out.size() - got,
                              static_cast<off_t>(r.file_offset + static_cast<int64_t>(got)));
    // A short read or an error ends the loop, and the resize below shrinks the result to what was
    // actually read, so a failure shows up as a shorter string.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string body_text(const HTTPResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Counts the entries in /proc/self/fd, which includes ".", ".." and the directory's own
// descriptor. Those extras are the same on every call, so only the difference between two counts
// matters.
int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Serves one request and hands back the response, closing its descriptor
// once the caller has looked at it.
struct Served {
  // Empty when serve declined the request because its path is not under the prefix.
  std::optional<HTTPResponse> resp;
  std::string bytes;  // the file range's bytes, or the byte body
  // Closes only the descriptor handed over in the response; the leak check in the first test
  // relies on every Served releasing it here.
  ~Served() {
    if (resp && resp->file_fd >= 0) ::close(static_cast<int>(resp->file_fd));
  }
};

// bytes come from the descriptor's range when the response has one and from the in-memory body
// otherwise, so a test compares either kind the same way.
void serve(const StaticFiles& s, const HTTPRequest& req, Served& out) {
  out.resp = s.serve(req);
  if (out.resp) out.bytes = out.resp->file_fd >= 0 ? file_bytes(*out.resp) : body_text(*out.resp);
}

std::string thousand_bytes() {
  std::string s(1000, '\0');
  // Cycles a to z, so a range that is off by one byte yields different content; for example byte
  // 26 is 'a' again and byte 999 is 'l'.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  // secret.txt sits beside public, outside the served root, for the traversal cases. link.css is a
  // relative link to a file, dirlink is an absolute link to a directory, and zero is a link to a
  // device.
  void SetUp() override {
    t.dir("public");
    t.file("public/index.html", "<h1>home</h1>");
    t.file("public/style.css", "body{}");
    t.file("public/data.bin", thousand_bytes());
    t.file("public/empty.txt", "");
    t.dir("public/docs");
    t.file("public/docs/index.html", "docs");
    t.dir("public/bare");
    t.file("public/\xc3\xbcnicode \xe2\x9c\x93.txt", "non-ascii");
    ASSERT_EQ(::mkfifo(t.path("public/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("style.css", t.path("public/link.css").c_str()), 0);
    ASSERT_EQ(::symlink(t.path("public/bare").c_str(), t.path("public/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", t.path("public/zero").c_str()), 0);
    t.file("secret.txt", "outside");
  }
  Tree t;
};

TEST_F(StaticFilesTest, AnswersByPathAndMethod) {
  // The root is given with a trailing slash here, which the constructor strips according to the
  // mount test below.
  const StaticFiles s("/assets", t.path("public/"), "");
  struct Case {
    std::string method, target;
    int64_t status;  // 0 = not under the prefix
    std::string bytes;
  } cases[] = {
      {"GET", "/assets", 200, "<h1>home</h1>"},  // the bare prefix is the prefix
      {"GET", "/assets/", 200, "<h1>home</h1>"},
      {"GET", "/assets?x=1", 200, "<h1>home</h1>"},
      {"GET", "/assetsx", 0, ""},
      {"GET", "/other/style.css", 0, ""},
      {"GET", "/", 0, ""},
      {"GET", "/assets/style.css", 200, "body{}"},
      {"GET", "/assets/st%79le.css", 200, "body{}"},  // decoded before lookup
      {"GET", "/assets/link.css", 200, "body{}"},     // symbolic links are followed
      {"GET", "/assets/docs/", 200, "docs"},
      {"GET", "/assets/docs", 404, "{\"error\":\"not found\"}"},  // a directory without its slash
      {"GET", "/assets/bare/", 404, "{\"error\":\"not found\"}"},  // no index.html there
      {"GET", "/assets/dirlink", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/pipe", 404, "{\"error\":\"not found\"}"},  // a FIFO without a writer must not block
      {"GET", "/assets/zero", 404, "{\"error\":\"not found\"}"},  // a device behind a link is not a file
      {"GET", "/assets/missing.txt", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/%C3%BCnicode%20%E2%9C%93.txt", 200, "non-ascii"},
      {"GET", "/assets/../secret.txt", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/%2e%2e/secret.txt", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/docs/../style.css", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/./style.css", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets//style.css", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/docs//index.html", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/%5Cstyle.css", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/style.css%00.txt", 404, "{\"error\":\"not found\"}"},
      {"GET", "/assets/%2Fstyle.css", 404, "{\"error\":\"not found\"}"},  // an encoded slash stays in the name
      {"POST", "/assets/style.css", 405, "{\"error\":\"method not allowed\"}"},
      {"POST", "/assets/nothing-here", 405, "{\"error\":\"method not allowed\"}"},
      {"get", "/assets/style.css", 405, "{\"error\":\"method not allowed\"}"},  // methods compare exactly
      {"OPTIONS", "/assets", 405, "{\"error\":\"method not allowed\"}"},
      {"HEAD", "/assets/style.css", 200, "body{}"},  // HEAD carries the file too; the loop sends only the head
  };
  // Taken before the loop. Each Served closes its handed-out descriptor at the end of its
  // iteration, so any difference afterwards means a descriptor opened on some path was never
  // handed out or closed.
  const int fds_before = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served out;
    serve(s, request(c.method, c.target), out);
    // A status of 0 means serve must return nullopt, leaving the request to whatever else handles
    // it.
    if (c.status == 0) {
      EXPECT_FALSE(out.resp.has_value());
      continue;
    }
    ASSERT_TRUE(out.resp.has_value());
    EXPECT_EQ(out.resp->status_code, c.status);
    EXPECT_EQ(out.resp->protocol, "HTTP/1.1");
    EXPECT_EQ(out.bytes, c.bytes);
    // Every 200 answers with a descriptor opened close-on-exec, and its content-length equals the
    // file's size.
    if (c.status == 200) {
      EXPECT_GE(out.resp->file_fd, 0);
      EXPECT_EQ(header(*out.resp, "content-length"), std::to_string(c.bytes.size()));
      EXPECT_EQ(header(*out.resp, "accept-ranges"), "bytes");
      EXPECT_TRUE(::fcntl(static_cast<int>(out.resp->file_fd), F_GETFD) & FD_CLOEXEC);
    } else {
      // Error answers carry a small JSON body and no descriptor.
      EXPECT_EQ(out.resp->file_fd, -1);
      EXPECT_EQ(header(*out.resp, "content-type"), "application/json");
      EXPECT_EQ(header(*out.resp, "content-length"), std::to_string(c.bytes.size()));
    }
    if (c.status == 404) {
      EXPECT_EQ(out.resp->status_text, "Not Found");
    }
    if (c.status == 405) {
      EXPECT_EQ(out.resp->status_text, "Method Not Allowed");
      EXPECT_EQ(header(*out.resp, "allow"), "GET, HEAD");
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor not handed to a response was left open";
}

TEST_F(StaticFilesTest, HeadersOfTheWholeFile) {
  const StaticFiles s("/assets", t.path("public"), "");
  Served out;
  serve(s, request("GET", "/assets/data.bin"), out);
  ASSERT_TRUE(out.resp);
  const HTTPResponse& r = *out.resp;
  struct stat st {};
  ASSERT_EQ(::stat(t.path("public/data.bin").c_str(), &st), 0);
  // The expected tag is built independently from the size (1000) and the modification time in
  // nanoseconds (seconds times 1e9 plus the nanosecond part), so changing either one changes the
  // tag.
  const std::string tag = qv_http::etag::weak_etag(1000, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(r.status_text, "OK");
  // Besides their values, the order of the first three header names is fixed.
  ASSERT_GE(r.headers.count(), 3);
  EXPECT_EQ(r.headers.name_at(0).sv(), "content-type");
  EXPECT_EQ(r.headers.name_at(1).sv(), "etag");
  EXPECT_EQ(r.headers.name_at(2).sv(), "accept-ranges");
  EXPECT_EQ(header(r, "etag"), tag);
  // An empty cache-control string passed to the constructor means no cache-control header is sent
  // at all.
  EXPECT_EQ(header(r, "cache-control"), "<none>");
  EXPECT_EQ(r.file_offset, 0);
  EXPECT_EQ(r.file_length, 1000);
  EXPECT_EQ(out.bytes, thousand_bytes());
  EXPECT_TRUE(r.body.empty());
  // The descriptor is the file itself, not something opened beside it.
  struct stat fst {};
  ASSERT_EQ(::fstat(static_cast<int>(r.file_fd), &fst), 0);
  // Matching inodes prove the descriptor refers to the served file itself.
  EXPECT_EQ(fst.st_ino, st.st_ino);
}

TEST_F(StaticFilesTest, ByteRangesOnAThousandBytes) {
  const StaticFiles s("/assets", t.path("public"), "max-age=60");
  const std::string all = thousand_bytes();
  struct Case {
    std::string range;
    int64_t status;
    // start and end are inclusive and are checked only for 206 cases. For example, "bytes=-100" on
    // 1000 bytes is the suffix 900-999, "bytes=-5000" is clamped to the whole file, and
    // "bytes=500-5000" has its end clamped to 999.
    int64_t start, end;  // for 206
    std::vector<vintra_http::header::Header> extra;
    std::string method = "GET";
  } cases[] = {
      {"bytes=0-99", 206, 0, 99, {}},
      {"bytes=900-", 206, 900, 999, {}},
      {"bytes=-100", 206, 900, 999, {}},
      {"bytes=-5000", 206, 0, 999, {}},
      {"bytes=500-5000", 206, 500, 999, {}},
      {"bytes=999-999", 206, 999, 999, {}},
      {"BYTES=0-0", 206, 0, 0, {}},
      {"bytes=1000-", 416, 0, 0, {}},
      {"bytes=-0", 416, 0, 0, {}},
      {"bytes=5-1", 200, 0, 0, {}},
      {"bytes=0-1,5-6", 200, 0, 0, {}},
      {"abc", 200, 0, 0, {}},
      {"items=0-1", 200, 0, 0, {}},
      {"bytes=", 200, 0, 0, {}},
      {"bytes=-", 200, 0, 0, {}},
      {"bytes=x-5", 200, 0, 0, {}},
      {"bytes=+5-9", 200, 0, 0, {}},
      {"bytes=99999999999999999999-", 200, 0, 0, {}},  // does not fit 64 bits
      {"bytes=0-99", 200, 0, 0, {}, "HEAD"},
      {"bytes=0-99", 200, 0, 0, {{"if-range", "W/\"anything\""}}},
  };
  // Each case's extra headers are copied before the range is appended, so the case table itself is
  // not modified.
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    auto headers = c.extra;
    headers.push_back({"range", c.range});
    Served out;
    serve(s, request(c.method, "/assets/data.bin", headers), out);
    ASSERT_TRUE(out.resp);
    const HTTPResponse& r = *out.resp;
    EXPECT_EQ(r.status_code, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.status_text, "Partial Content");
      EXPECT_EQ(header(r, "content-range"),
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
      // The length is end - start + 1; for example 0-99 gives 100.
      EXPECT_EQ(header(r, "content-length"), std::to_string(c.end - c.start + 1));
      EXPECT_EQ(out.bytes, all.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.end - c.start + 1)));
      EXPECT_EQ(header(r, "cache-control"), "max-age=60");
      EXPECT_EQ(header(r, "content-type"), "application/octet-stream");
    } else if (c.status == 416) {
      EXPECT_EQ(r.status_text, "Range Not Satisfiable");
      // A 416 reports the full size after "*", still carries an etag, and has no descriptor and no
      // cache-control header.
      EXPECT_EQ(header(r, "content-range"), "bytes */1000");
      EXPECT_NE(header(r, "etag"), "<none>");
      EXPECT_EQ(header(r, "content-length"), "0");
      EXPECT_EQ(header(r, "cache-control"), "<none>");
      EXPECT_EQ(r.file_fd, -1);
    } else {
      EXPECT_EQ(header(r, "content-length"), "1000");
      EXPECT_EQ(header(r, "content-range"), "<none>");
      EXPECT_EQ(out.bytes, all);
      EXPECT_EQ(header(r, "cache-control"), "max-age=60");
    }
  }
}

TEST_F(StaticFilesTest, RevalidationAndCacheControlOnlyOnSuccess) {
  // The prefix has no leading slash here, which normalisation turns into /assets/.
  const StaticFiles s("assets", t.path("public"), "public, max-age=3600");
  Served first;
  serve(s, request("GET", "/assets/style.css"), first);
  ASSERT_TRUE(first.resp);
  // The tag from the first 200 is reused in the If-None-Match cases below.
  const std::string tag = header(*first.resp, "etag");
  EXPECT_EQ(header(*first.resp, "cache-control"), "public, max-age=3600");
  struct Case {
    std::string inm;
    int64_t status;
  } cases[] = {
      {"*", 304},
      {tag, 304},
      {"W/\"1-1\", " + tag, 304},
      {tag.substr(2), 200},  // without W/
      {"", 200},
      {"W/\"1-1\"", 200},
  };
  // "*", an exact weak match and a list containing the tag all give 304. The tag with W/ stripped,
  // an empty value and a different tag all give 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inm);
    Served out;
    serve(s, request("GET", "/assets/style.css", {{"if-none-match", c.inm}}), out);
    ASSERT_TRUE(out.resp);
    EXPECT_EQ(out.resp->status_code, c.status);
    // cache-control appears on both 200 and 304, but on none of the 404 and 405 answers below.
    EXPECT_EQ(header(*out.resp, "cache-control"), "public, max-age=3600");
    if (c.status == 304) {
      EXPECT_EQ(out.resp->status_text, "Not Modified");
      EXPECT_EQ(header(*out.resp, "etag"), tag);
      // The cached 200's type and length stand: a 304 restates neither.
      EXPECT_EQ(header(*out.resp, "content-length"), "<none>");
      EXPECT_EQ(header(*out.resp, "content-type"), "<none>");
      EXPECT_EQ(out.resp->file_fd, -1);
    }
  }
  // "*" revalidates any existing file, never a missing one.
  Served missing;
  serve(s, request("GET", "/assets/nope", {{"if-none-match", "*"}}), missing);
  EXPECT_EQ(missing.resp->status_code, 404);
  EXPECT_EQ(header(*missing.resp, "cache-control"), "<none>");
  Served post;
  serve(s, request("POST", "/assets/style.css"), post);
  EXPECT_EQ(header(*post.resp, "cache-control"), "<none>");
}

TEST_F(StaticFilesTest, EmptyFile) {
  const StaticFiles s("/", t.path("public"), "");
  Served whole;
  serve(s, request("GET", "/empty.txt"), whole);
  ASSERT_TRUE(whole.resp);
  EXPECT_EQ(whole.resp->status_code, 200);
  EXPECT_EQ(header(*whole.resp, "content-length"), "0");
  EXPECT_EQ(whole.resp->file_length, 0);
  // The size comes first in the tag, so a zero-length file's tag begins W/"0-.
  EXPECT_EQ(header(*whole.resp, "etag").substr(0, 5), "W/\"0-");
  for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
    Served out;
    serve(s, request("GET", "/empty.txt", {{"range", range}}), out);
    EXPECT_EQ(out.resp->status_code, 416) << range;
    EXPECT_EQ(header(*out.resp, "content-range"), "bytes */0") << range;
  }
}

TEST_F(StaticFilesTest, SeveralMebibytesAreNeverRead) {
  // 6 MiB plus 7 bytes, an odd size, filled with a varying pattern so that misplaced or repeated
  // blocks would not compare equal.
  std::string big(6 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  t.file("public/big.bin", big);
  const StaticFiles s("/", t.path("public"), "");
  Served whole;
  serve(s, request("GET", "/big.bin"), whole);
  ASSERT_TRUE(whole.resp);
  EXPECT_EQ(whole.resp->status_code, 200);
  EXPECT_EQ(header(*whole.resp, "content-length"), std::to_string(big.size()));
  // An empty body shows the file's content goes through the descriptor rather than being read into
  // memory.
  EXPECT_TRUE(whole.resp->body.empty());
  EXPECT_TRUE(whole.bytes == big);
  Served tail;
  serve(s, request("GET", "/big.bin", {{"range", "bytes=-3"}}), tail);
  // A suffix of 3 on a file of N bytes covers bytes N-3 through N-1.
  EXPECT_EQ(header(*tail.resp, "content-range"),
            "bytes " + std::to_string(big.size() - 3) + "-" + std::to_string(big.size() - 1) + "/" +
                std::to_string(big.size()));
  EXPECT_EQ(tail.bytes, big.substr(big.size() - 3));
}

TEST_F(StaticFilesTest, RootMountAnswersEverything) {
  // At the root mount every path is under the prefix, so serve never returns nullopt: a missing
  // path gets 404 and any other method gets 405.
  const StaticFiles s("/", t.path("public"), "");
  EXPECT_EQ(s.prefix(), "/");
  struct Case {
    std::string method, target;
    int64_t status;
  } cases[] = {
      {"GET", "/", 200}, {"GET", "/healthz", 404}, {"DELETE", "/api/x", 405}, {"GET", "/docs/", 200},
  };
  for (const auto& c : cases) {
    Served out;
    serve(s, request(c.method, c.target), out);
    ASSERT_TRUE(out.resp) << c.target;
    EXPECT_EQ(out.resp->status_code, c.status) << c.target;
  }
}

TEST_F(StaticFilesTest, TerminalBehindALinkIsNeverAdopted) {
  // A session leader without a terminal would make the first terminal it
  // opens its controlling one; serving a link to a terminal must not.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child does all the work and reports through its exit code: 10 to 12 for setup failures, 13
  // for an answer other than 404, 14 for an acquired terminal. _exit skips the atexit handlers and
  // static destructors copied from the parent.
  if (child == 0) {
    // setsid makes the child a session leader with no controlling terminal, so opening a terminal
    // without O_NOCTTY would make it the controlling one.
    if (::setsid() < 0) ::_exit(10);
    // O_NOCTTY keeps the setup itself from acquiring the master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(11);
    const char* pts = ::ptsname(master);
    if (pts == nullptr || ::symlink(pts, t.path("public/tty").c_str()) != 0) ::_exit(12);
    const StaticFiles s("/", t.path("public"), "");
    auto resp = s.serve(request("GET", "/tty"));
    if (!resp || resp->status_code != 404) ::_exit(13);
    // Opening /dev/tty fails when the process has no controlling terminal, so success here means
    // serving the link adopted the pts.
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    ::_exit(tty < 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Setup failures mean the environment offers no pseudo-terminal, so the test is skipped rather
  // than failed.
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no pseudo-terminal to try with";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "13: not a 404, 14: the terminal became ours";
}

// The prefix gains leading and trailing slashes, and an empty prefix becomes "/". The root loses
// trailing slashes unless it is "/" itself.
TEST(StaticFilesMount, PrefixAndRootNormalised) {
  struct Case {
    std::string prefix, dir, want_prefix, want_root;
  } cases[] = {
      {"/assets", "public/", "/assets/", "public"},
      {"/assets/", "public///", "/assets/", "public"},
      {"assets", "public", "/assets/", "public"},
      {"", "/", "/", "/"},
      {"/", "//", "/", "/"},
      {"a/b", "/srv/www/", "/a/b/", "/srv/www"},
  };
  for (const auto& c : cases) {
    const StaticFiles s(c.prefix, c.dir, "");
    EXPECT_EQ(s.prefix(), c.want_prefix) << c.prefix;
    EXPECT_EQ(s.root(), c.want_root) << c.dir;
  }
}

// The lookup ignores case (a.HTM, FILE.JSON) and uses only the last extension of the last path
// segment, so dir.css/file and archive.tar.gz fall back to octet-stream. A name that is only a
// leading dot, such as .env, falls back too, while .hidden.css is still CSS.
TEST(StaticFilesContentType, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},  {"a.HTM", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},        {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"FILE.JSON", "application/json"},
      {"i.svg", "image/svg+xml"},                  {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},                     {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},                      {"i.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},             {"r.txt", "text/plain; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},  {"m.wasm", "application/wasm"},
      {"f.woff2", "font/woff2"},                   {"d.pdf", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"}, {".env", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},    {"dir.old/file", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
      {"sub/.hidden.css", "text/css; charset=utf-8"}, {"x.woff", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::content_type_for(c.path), c.want) << c.path;
}

// Per these cases, kind 1 is a satisfiable range with a clamped start and end, 2 is unsatisfiable,
// and 0 means ignored or malformed. For example, "bytes=4-" on 5 bytes gives 4-4, while "bytes=5-"
// gives 2. An end of exactly INT64_MAX clamps to 0-4, but one beyond it does not fit and gives 0.
// Surrounding spaces are rejected.
TEST(StaticFilesParseRange, KindsAndBounds) {
  struct Case {
    std::string value;
    int64_t size, kind, start, end;
  } cases[] = {
      {"bytes=0-99", 1000, 1, 0, 99},   {"bytes=-1", 1, 1, 0, 0},
      {"bytes=0-", 0, 2, 0, 0},         {"bytes=-5", 0, 2, 0, 0},
      {"bytes=5-", 5, 2, 0, 0},         {"bytes=4-", 5, 1, 4, 4},
      {"bytes=3-3", 5, 1, 3, 3},        {"bytes=3-2", 5, 0, 0, 0},
      {"bytes=9223372036854775807-", 5, 2, 0, 0},
      {"bytes=0-9223372036854775807", 5, 1, 0, 4},
      {"bytes=0-9223372036854775808", 5, 0, 0, 0},
      {"bytes= 0-1", 5, 0, 0, 0},       {"bytes=0-1 ", 5, 0, 0, 0},
      {"bytes=--1", 5, 0, 0, 0},        {"bytes=0--1", 5, 0, 0, 0},
      {"bytes", 5, 0, 0, 0},            {"", 5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const sf::ByteRange r = sf::parse_range(c.value, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.value << " size " << c.size;
    if (c.kind == 1) {
      EXPECT_EQ(r.start, c.start) << c.value;
      EXPECT_EQ(r.end, c.end) << c.value;
    }
  }
}

}  // namespace
