/*
 * Exercises the descriptor-level wrappers in vintra_http's c namespace and the Socket teardown
 * against real kernel objects: loopback TCP listeners, Unix socket pairs, pipes and a forked
 * child. Each test drives a wrapper into a success and into the specific errno cases it
 * classifies, then checks the typed error kind or text it returns. A Listener fixture owns a
 * nonblocking listening socket and connects plain blocking clients to it from chosen 127/8 source
 * addresses, so accepted peers have known addresses and ports. The fd_open and nonblocking helpers
 * read kernel state through fcntl to check what the wrappers did to a descriptor.
 */
#include "loopback_listener.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/pipe.hpp"
#include "vintra_http/c/process.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/c/socketpair.hpp"
#include "vintra_http/socket.hpp"

namespace {

using namespace vintra_http;
using namespace vintra_http::c::socket_error;
namespace cs = vintra_http::c::socket;

// Asks the kernel for the descriptor flags; fcntl fails with -1 once the number is closed, so this
// tells whether it is still open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listener on 127.0.0.1 and clients from any 127/8 address.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    // SOCK_NONBLOCK makes accept on this socket return EAGAIN when no connection is queued, which
    // the first accept_with_peer call below relies on instead of blocking forever.
    fd = qv_test::listen_on_loopback(SOCK_NONBLOCK, port);
    EXPECT_GE(fd, 0);
  }
  ~Listener() { ::close(fd); }
  // Binds the client to the source address with port 0, since value-initialisation leaves sin_port
  // zero, so the kernel picks an ephemeral port. The blocking connect completes against the
  // listener's backlog before any accept. The chosen port is read back with getsockname when the
  // caller asks for it.
  int connect_from(const char* source, int* source_port = nullptr) const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &s.sin_addr);
    EXPECT_EQ(::bind(c, (sockaddr*)&s, sizeof s), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(c, (sockaddr*)&a, sizeof a), 0);
    if (source_port) {
      socklen_t len = sizeof s;
      ::getsockname(c, (sockaddr*)&s, &len);
      *source_port = ntohs(s.sin_port);
    }
    return c;
  }
};

TEST(AcceptWithPeer, AddressPortAndFlags) {
  Listener l;
  // No client has connected yet, so the nonblocking accept must fail with the eagain kind, and
  // take_next is false for that kind.
  auto none = cs::accept_with_peer(l.fd);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(AcceptError::Kind::eagain));
  EXPECT_FALSE(none.error().take_next());

  struct Case { const char* source; const char* expect; };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.10.0.7", "127.10.0.7"},
                        Case{"127.0.100.20", "127.0.100.20"}}) {
    SCOPED_TRACE(c.source);
    int port = 0;
    int client = l.connect_from(c.source, &port);
    auto got = cs::accept_with_peer(l.fd);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->address, c.expect);
    EXPECT_EQ(got->port, port);
    EXPECT_TRUE(nonblocking(got->fd));
    // Accepted descriptors must come back both nonblocking and close-on-exec, checked straight
    // from the kernel flags.
    EXPECT_NE(::fcntl(got->fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(got->fd);
    ::close(client);
  }
}

TEST(AcceptWithPeer, FailuresAreTyped) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);  // never listening
  auto r = cs::accept_with_peer(s);
  ASSERT_FALSE(r.ok());
  // A socket that never called listen gives EINVAL. After close the same number gives EBADF, and a
  // pipe end gives ENOTSOCK, so each of the three kinds is reached by a real call.
  EXPECT_TRUE(r.error().is(AcceptError::Kind::einval));
  ::close(s);
  r = cs::accept_with_peer(s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(AcceptError::Kind::ebadf));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  r = cs::accept_with_peer(p[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(AcceptError::Kind::enotsock));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RecvSend, DataEagainAndExplicitLength) {
  int sv[2];
  // SOCK_NONBLOCK on both ends lets the empty recv and the fill loop below end with EAGAIN instead
  // of hanging.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::vector<uint8_t> buf(16, 0);
  auto empty = cs::recv(sv[0], buf.data(), buf.size(), 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is<RecvEAGAINError>());

  const char msg[] = "hello world";
  auto sent = cs::send(sv[1], msg, 5, 0);  // the length, not the source, decides
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 5u);
  // The destination's own size does not limit the call, only the length.
  uint8_t raw[16];
  auto got = cs::recv(sv[0], raw, 3, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string((char*)raw, 3), "hel");
  got = cs::recv(sv[0], raw, sizeof raw, 0);
  ASSERT_TRUE(got.ok());
  // The first recv took three of the five bytes sent, so the two left are all this call returns
  // even with a 16-byte buffer.
  EXPECT_EQ(std::string((char*)raw, *got), "lo");

  // Fill the peer until the send would block.
  std::vector<uint8_t> chunk(65536, 'x');
  bool blocked = false;
  // At most 1000 chunks of 64 KiB, about 64 MB, bound the loop, so a buffer that never fills fails
  // the blocked check instead of spinning.
  for (int i = 0; i < 1000 && !blocked; ++i) {
    auto r = cs::send(sv[1], chunk.data(), chunk.size(), 0);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is<SendEAGAINError>());
      blocked = true;
    }
  }
  EXPECT_TRUE(blocked);

  // End of stream, then a send to a peer that is gone: EPIPE, no signal.
  ::close(sv[0]);
  // With SIGPIPE's default action the test process would end here, so reaching the checks shows
  // the wrapper reports EPIPE as an error. EPIPE has no SendError variant of its own and arrives
  // as the generic utils::Error.
  auto broken = cs::send(sv[1], msg, sizeof msg, 0);
  ASSERT_FALSE(broken.ok());
  ASSERT_TRUE(broken.error().is<utils::Error>());
  EXPECT_EQ(broken.error().get_if<utils::Error>()->message(),
            "SendError: An error occurred while attempting to send data to the socket. Error code: Broken pipe");
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto notsock = cs::recv(p[0], raw, 1, MSG_DONTWAIT);
  ASSERT_FALSE(notsock.ok());
  EXPECT_TRUE(notsock.error().is<RecvENOTSOCKError>());
  EXPECT_TRUE(cs::send(p[1], "x", 1, 0).error().is<SendENOTSOCKError>());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RecvSend, ResetByPeerIsTheGenericRecvError) {
  Listener l;
  int client = l.connect_from("127.0.0.1");
  auto server = cs::accept_with_peer(l.fd);
  ASSERT_TRUE(server.ok());
  // l_onoff 1 with l_linger 0 makes close drop the connection with a reset instead of the normal
  // shutdown, so the client's next recv sees ECONNRESET.
  linger lg{1, 0};  // close sends a reset
  ASSERT_EQ(::setsockopt(server->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ::close(server->fd);
  uint8_t buf[8];
  auto r = cs::recv(client, buf, sizeof buf, 0);
  ASSERT_FALSE(r.ok());
  // ECONNRESET has no named RecvError variant, so it carries the generic text with the host
  // description appended.
  EXPECT_EQ(r.error().text(),
            "RecvError: An error occurred while attempting to receive data from the socket. Error code: Connection reset by peer");
  auto eof = cs::recv(client, buf, sizeof buf, 0);  // the reset is consumed
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(*eof, 0u);
  ::close(client);
}

TEST(Setsockopt, ValuesAndErrors) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Reading TCP_NODELAY back with the raw getsockopt confirms the wrapper delivered the value 1 to
  // the kernel.
  ASSERT_TRUE(cs::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, 1).ok());
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(cs::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, 1).ok());
  // 99999 is expected to name no option at SOL_SOCKET, which the wrapper classifies as enoprotoopt
  // with a fixed text.
  auto unknown = cs::setsockopt(s, SOL_SOCKET, 99999, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(SetsockoptError::Kind::enoprotoopt));
  EXPECT_EQ(unknown.error().text(),
            "setsockopt (ENOPROTOOPT): The option is unknown at the level indicated.");
  ::close(s);
  // s was closed just above, so the same number now gives ebadf; the pipe end on the next line
  // gives enotsock.
  EXPECT_TRUE(cs::setsockopt(s, SOL_SOCKET, SO_SNDBUF, 4096).error().is(SetsockoptError::Kind::ebadf));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(cs::setsockopt(p[0], SOL_SOCKET, SO_SNDBUF, 4096).error().is(SetsockoptError::Kind::enotsock));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(SocketpairDgram, BlockingEndsKeepDatagramBoundaries) {
  auto pair = c::socketpair::socketpair_dgram();
  ASSERT_TRUE(pair.ok());
  // socketpair_dgram hands back two blocking descriptors, as the nonblocking helper confirms.
  auto [a, b] = *pair;
  EXPECT_FALSE(nonblocking(a));
  EXPECT_FALSE(nonblocking(b));
  ASSERT_TRUE(cs::send(b, "12345678", 8, 0).ok());
  ASSERT_TRUE(cs::send(b, "ab", 2, 0).ok());
  uint8_t buf[64];
  // Two sends of 8 and 2 bytes come back as two reads of 8 and 2 even with a 64-byte buffer,
  // because datagram sockets keep message boundaries. A stream pair could return all 10 bytes in
  // one read.
  EXPECT_EQ(cs::recv(a, buf, sizeof buf, 0).value(), 8u);
  EXPECT_EQ(cs::recv(a, buf, sizeof buf, 0).value(), 2u);
  ASSERT_TRUE(c::kqueue::set_nonblocking(a).ok());
  EXPECT_TRUE(nonblocking(a));
  // The queue is drained and a is now nonblocking, so the third recv returns EAGAIN at once
  // instead of blocking.
  EXPECT_TRUE(cs::recv(a, buf, sizeof buf, 0).error().is<RecvEAGAINError>());
  ::close(a);
  ::close(b);
}

TEST(SetNonblocking, BadDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  // p[0] was closed just above. The expected text shows that F_GETFL is the fcntl step that fails
  // and that the failure is reported with the host description of EBADF.
  auto r = c::kqueue::set_nonblocking(p[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fcntl F_GETFL failed, errno: Bad file descriptor");
}

TEST(ShutdownPipe, BlockingEndsThatCarryBytes) {
  auto p = c::pipe::create_shutdown_pipe();
  ASSERT_TRUE(p.ok());
  auto [r, w] = *p;
  EXPECT_FALSE(nonblocking(r));
  EXPECT_FALSE(nonblocking(w));
  // A one-byte write on the write end reaches the read end unchanged.
  ASSERT_EQ(::write(w, "s", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(r, &c, 1), 1);
  EXPECT_EQ(c, 's');
  ::close(r);
  ::close(w);
}

TEST(Waitpid, ChildStatusNoChildAndRunningChild) {
  // With no child at all the nonblocking wait still succeeds, reporting pid -1 and status 0. This
  // needs the test process to hold no unreaped children at this point.
  auto none = c::process::waitpid_nonblocking();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pid, -1);
  EXPECT_EQ(none->status, 0);

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end. If the parent then closes without writing, read
  // returns 0 and the child exits 9 instead of waiting forever, so the expected 7 proves the byte
  // arrived.
  if (child == 0) {
    char c;
    ::close(gate[1]);
    ssize_t n = ::read(gate[0], &c, 1);
    ::_exit(n == 1 ? 7 : 9);
  }
  ::close(gate[0]);
  // The child is still blocked on the gate, so the nonblocking wait reports pid 0.
  auto running = c::process::waitpid_nonblocking();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->pid, 0);
  EXPECT_EQ(running->status, 0);
  ASSERT_EQ(::write(gate[1], "g", 1), 1);
  ::close(gate[1]);
  auto done = c::process::waitpid_blocking(child);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->pid, child);
  ASSERT_TRUE(WIFEXITED(done->status));
  EXPECT_EQ(WEXITSTATUS(done->status), 7);

  // The blocking wait above already reaped the child, so a second wait fails with ECHILD and is
  // reported as an error, not as a pid.
  auto gone = c::process::waitpid_blocking(child);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "waitpid() failed, errno: No child processes");
}

TEST(SocketTeardown, ShutdownCloseAndFlags) {
  using vintra_http::socket::Socket;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Teardown of this open connection closes the descriptor, sets closed and empties both address
  // strings; the peer then reads end of stream.
  Socket s{sv[0], true, false, "127.0.0.1", 8000, "10.0.0.7", 5555};
  ASSERT_TRUE(s.teardown().ok());
  EXPECT_FALSE(fd_open(sv[0]));
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.local_address.empty());
  EXPECT_TRUE(s.remote_address.empty());
  // The peer saw the shutdown.
  char c;
  EXPECT_EQ(::read(sv[1], &c, 1), 0);

  // Already closed: nothing is closed (the number may belong to someone else).
  Socket done{sv[1], false, true, "", 0, "", 0};
  ASSERT_TRUE(done.teardown().ok());
  EXPECT_TRUE(fd_open(sv[1]));
  ::close(sv[1]);

  // A listener: plain close; a descriptor that is already gone is ignored.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  Socket listener{l, false, false, "", 0, "", 0};
  ASSERT_TRUE(listener.teardown().ok());
  EXPECT_FALSE(fd_open(l));
  // l was already closed by the teardown above; teardown of another Socket holding that number
  // still reports success.
  Socket stale{l, true, false, "", 0, "", 0};
  EXPECT_TRUE(stale.teardown().ok());
}

}  // namespace
