// Responses to pipelined requests may be held back by the kernel while the
// next one is built: they must still all arrive, in order, and none may
// wait for a request that has not come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driven_loop.hpp"

namespace {

using loop_test::DrivenLoop;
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
