// Responses to pipelined requests may be held back by the kernel while the
// next one is built: they must still all arrive, in order, and none may
// wait for a request that has not come. File bodies behind pipelined heads
// must carry exactly their range, and a file that gives fewer bytes than
// promised ends the connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driven_loop.hpp"

namespace {

using loop_test::DrivenLoop;
using loop_test::HTTPRequest;
using loop_test::HTTPResponse;
using loop_test::take_now;

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string post_echo(std::string_view body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The bodies of the complete responses in `wire`, in order.
std::vector<std::string> bodies(const std::string& wire) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t end = wire.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::string head = wire.substr(at, end - at);
    const size_t cl = head.find("content-length: ");
    const size_t n = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    if (wire.size() < end + 4 + n) break;
    out.push_back(wire.substr(end + 4, n));
    at = end + 4 + n;
  }
  return out;
}

// /range?o=OFFSET&n=LENGTH: that range of `file_path` as a file body, the
// length taken as given even past the file's end.
class RangeService : public loop_test::TestService {
 public:
  HTTPResponse func(const HTTPRequest& request) override {
    if (request.uri.path != "/range") return TestService::func(request);
    const int64_t offset = std::stoll(request.uri.query_params.at("o"));
    const int64_t length = std::stoll(request.uri.query_params.at("n"));
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no file");
    return HTTPResponse::set_file_body(loop_test::text_response(200, "OK", ""), fd, offset, length);
  }
};

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char tmpl[] = "/tmp/pipelined_file_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path = tmpl;
    if (fd_ >= 0) (void)!::write(fd_, content.data(), content.size());
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path.c_str());
  }
  std::string path;

 private:
  int fd_ = -1;
};

}  // namespace

// The batch split at every byte offset: whatever the loop got in one read,
// every request is answered once, in order.
TEST(PipelinedWrites, BatchSplitAtEveryOffsetAnswersEveryRequestInOrder) {
  TempFile file("file-body");
  const std::string batch = get("/") + post_echo("first") + get("/file") + post_echo("second") + get("/");
  const std::vector<std::string> want = {"Hello, World!", "first", "file-body", "second", "Hello, World!"};
  DrivenLoop<> loop;
  loop.service.file_path = file.path;
  for (size_t cut = 1; cut < batch.size(); ++cut) {
    auto c = loop.open();
    ASSERT_TRUE(c.client.send(batch.substr(0, cut)));
    loop.pump(1, 0);
    ASSERT_TRUE(c.client.send(batch.substr(cut)));
    std::string got;
    for (int round = 0; round < 200 && bodies(got).size() < want.size(); ++round) {
      loop.pump(1);
      got += take_now(c.client.fd());
    }
    EXPECT_EQ(bodies(got), want) << "split at " << cut;
  }
}

// A run of pipelined requests ending in a partial one: the answers of the
// complete ones are readable as soon as the pass that served them is over,
// file bodies included.
TEST(PipelinedWrites, AnswersAreOutWhenTheRunStopsAtAPartialRequest) {
  TempFile file("file-body");
  DrivenLoop<> loop;
  loop.service.file_path = file.path;
  struct Case {
    std::string complete;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {get("/") + get("/"), {"Hello, World!", "Hello, World!"}},
      {get("/file"), {"file-body"}},
      {get("/") + get("/file") + post_echo("x"), {"Hello, World!", "file-body", "x"}},
  };
  for (const Case& k : cases) {
    auto c = loop.open();
    ASSERT_TRUE(c.client.send(k.complete + "GET / HT"));
    const int64_t want_served = static_cast<int64_t>(k.want.size());
    for (int round = 0; round < 200 && loop.st->provision_pool[c.slot].requests_served < want_served; ++round)
      loop.pump(1);
    ASSERT_EQ(loop.st->provision_pool[c.slot].requests_served, want_served);
    EXPECT_EQ(bodies(take_now(c.client.fd())), k.want) << k.complete;
    // The rest of the partial request is answered too.
    ASSERT_TRUE(c.client.send("TP/1.1\r\nHost: t\r\n\r\n"));
    std::string got;
    for (int round = 0; round < 200 && got.empty(); ++round) {
      loop.pump(1);
      got += take_now(c.client.fd());
    }
    EXPECT_EQ(bodies(got), std::vector<std::string>{"Hello, World!"});
  }
}

TEST(FileBodies, RangesOfEverySizeComeOutExactly) {
  const std::string content = loop_test::pattern(40000);
  TempFile file(content);
  DrivenLoop<RangeService> loop;
  loop.service.file_path = file.path;
  const std::pair<int64_t, int64_t> ranges[] = {{0, 1}, {7, 13}, {0, 16384}, {1, 16384}, {0, 16385}, {100, 39900}};
  auto c = loop.open();
  std::string batch;
  std::vector<std::string> want;
  for (auto [offset, length] : ranges) {
    batch += get("/range?o=" + std::to_string(offset) + "&n=" + std::to_string(length));
    want.push_back(content.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  ASSERT_TRUE(c.client.send(batch));
  std::string got;
  for (int round = 0; round < 400 && bodies(got).size() < want.size(); ++round) {
    loop.pump(1);
    got += take_now(c.client.fd());
  }
  EXPECT_EQ(bodies(got), want);
}

// A file shorter than the range its response promised, small or large:
// the head and the bytes there are go out, then the connection ends and the
// request behind it is not answered.
TEST(FileBodies, AFileShorterThanItsRangeEndsTheConnection) {
  TempFile file("0123456789");
  DrivenLoop<RangeService> loop;
  loop.service.file_path = file.path;
  for (const char* length : {"20", "100000"}) {
    SCOPED_TRACE(length);
    auto c = loop.open();
    ASSERT_TRUE(c.client.send(get(std::string("/range?o=0&n=") + length) + get("/")));
    bool closed = false;
    std::string got;
    for (int round = 0; round < 400 && !closed; ++round) {
      loop.pump(1);
      char buf[65536];
      const ssize_t n = ::recv(c.client.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      closed = n == 0;
    }
    EXPECT_TRUE(closed);
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(got.find(std::string("content-length: ") + length + "\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(end + 4), "0123456789");
  }
}
