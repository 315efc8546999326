// A body its producer holds: released exactly once (moved, sent whole, or
// dropped with its connection), sent without a copy.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "driven_loop.hpp"
#include "vintra_http/http/held_body.hpp"

namespace {

using loop_test::DrivenLoop;
using loop_test::HTTPRequest;
using loop_test::HTTPResponse;
using loop_test::get;
using loop_test::take_now;
using vintra_http::http::held_body::HeldBody;
namespace el = vintra_http::event_loop;

struct Owner {
  int releases = 0;
};

void count_release(void* owner) { static_cast<Owner*>(owner)->releases += 1; }

TEST(HeldBody, IsReleasedOnceWhateverItsMoves) {
  const std::string bytes(1000, 'b');
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  Owner owner;
  {
    HeldBody a(data, bytes.size(), &count_release, &owner);
    HeldBody b(std::move(a));
    EXPECT_TRUE(a.empty());
    HeldBody c;
    c = std::move(b);
    EXPECT_EQ(c.data(), data);
    EXPECT_EQ(c.size(), 1000u);
    EXPECT_EQ(owner.releases, 0);
    // Assigning over a held body releases the one it held.
    Owner other;
    c = HeldBody(data, 10, &count_release, &other);
    EXPECT_EQ(owner.releases, 1);
    c.reset();
    EXPECT_EQ(other.releases, 1);
  }
  EXPECT_EQ(owner.releases, 1);
  HeldBody list = HeldBody::of(std::vector<uint8_t>(300, 7));
  EXPECT_EQ(list.size(), 300u);
  EXPECT_EQ(list.data()[299], 7);
  list.reset();  // the list is freed (the sanitizer build sees a leak otherwise)
  EXPECT_TRUE(list.empty());
}

// Answers /held?n=N with N bytes of the pattern held by the service, and
// everything else as the usual test service does.
class HoldingService : public loop_test::TestService {
 public:
  std::string bytes = loop_test::pattern(3000000);
  Owner owner;
  HTTPResponse func(const HTTPRequest& request) override {
    if (request.uri.path != "/held") return TestService::func(request);
    HTTPResponse r = loop_test::text_response(200, "OK", "");
    r.held = HeldBody(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &count_release, &owner);
    r.headers.set_int("content-length", static_cast<int64_t>(bytes.size()));
    return r;
  }
};

TEST(HeldBody, IsSentFromTheProducersBufferAndReleasedOnceOut) {
  DrivenLoop<HoldingService> loop;
  auto& st = *loop.st;
  auto opened = loop.open(4096);
  const int64_t slot = opened.slot;
  const size_t n = loop.service.bytes.size();
  ASSERT_TRUE(opened.client.send(get("/held") + get("/")));
  for (int i = 0; i < 100 && st.provision_pool[slot].state != el::WRITING; ++i) loop.pump(1);
  ASSERT_EQ(st.provision_pool[slot].state, el::WRITING);
  // No copy: the outbox frames the head, the body is the service's own.
  EXPECT_LT(st.outbox[slot].size(), 512u);
  EXPECT_EQ(st.provision_pool[slot].body_apart.data(), reinterpret_cast<const uint8_t*>(loop.service.bytes.data()));
  const std::string got = read_until(loop, opened.client.fd(), "Hello, World!");
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.substr(0, head_end).find("content-length: 3000000"), std::string::npos);
  ASSERT_GE(got.size(), head_end + 4 + n);
  EXPECT_TRUE(got.substr(head_end + 4, n) == loop.service.bytes);
  EXPECT_TRUE(got.ends_with("Hello, World!"));
  EXPECT_EQ(loop.service.owner.releases, 1);
  EXPECT_EQ(st.slot_fd[slot], opened.fd);
}

// A client that never reads and then goes away: the body is released with
// its connection, once; a HEAD request's body is released unsent.
TEST(HeldBody, IsReleasedOnceWhenItsConnectionEndsOrNeedsNoBody) {
  DrivenLoop<HoldingService> loop;
  auto& st = *loop.st;
  {
    auto opened = loop.open(4096);
    ASSERT_TRUE(opened.client.send(get("/held")));
    for (int i = 0; i < 200 && st.provision_pool[opened.slot].state != el::WRITING; ++i) loop.pump(1);
    ASSERT_EQ(st.provision_pool[opened.slot].state, el::WRITING);
    loop.pump(5);
    EXPECT_GT(st.provision_pool[opened.slot].body_apart.size(), 0u);
    EXPECT_EQ(loop.service.owner.releases, 0);
    opened.client.close();  // unread bytes: the close resets the connection
    for (int i = 0; i < 400 && st.slot_fd[opened.slot] == opened.fd; ++i) loop.pump(1);
    EXPECT_NE(st.slot_fd[opened.slot], opened.fd);
    EXPECT_EQ(loop.service.owner.releases, 1);
  }
  auto opened = loop.open();
  ASSERT_TRUE(opened.client.send("HEAD /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 400 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    loop.pump(1);
    got += take_now(opened.client.fd());
  }
  EXPECT_NE(got.find("content-length: 3000000"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got.size();
  EXPECT_EQ(loop.service.owner.releases, 2);
}

// Encoding a whole message (an early answer, a stream's head) copies the
// held bytes behind the list's.
TEST(HeldBody, WholeMessageEncodingCarriesIt) {
  const std::string tail = "held tail";
  Owner owner;
  HTTPResponse r = loop_test::text_response(200, "OK", "front ");
  r.held = HeldBody(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), &count_release, &owner);
  const std::vector<uint8_t> wire = HTTPResponse::encode(std::move(r));
  const std::string text(wire.begin(), wire.end());
  EXPECT_TRUE(text.ends_with("\r\n\r\nfront held tail")) << text;
  EXPECT_EQ(owner.releases, 1);
}

}  // namespace
