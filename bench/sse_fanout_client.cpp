// Native held-stream clients for the fan-out benchmark (bench/fanout_sse.py):
// Python clients spend more time reading than the server spends sending, so
// their delays measure themselves. One process holds COUNT streams on one
// epoll set.
//
//   sse_fanout_client PORT FIRST COUNT TOTAL SIZE SECONDS
//
// Connects COUNT clients to GET /events, waits for each ": open" comment,
// prints "ready", waits for a line on stdin, then reads until every client
// has TOTAL events of SIZE bytes or SECONDS + 15 s have passed. Delays are
// taken on every event of every tenth client (index FIRST + i), as the
// Python clients do. Prints "C index events" per client, "D nanoseconds"
// per sampled event and "G gaps", then exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sse_fanout_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Client {
  int fd = -1;
  int64_t index = 0;
  int64_t bytes = 0;
  int64_t last_seq = -1;
  bool done = false;
  std::string tail;
};

int open_stream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  static const char req[] = "GET /events HTTP/1.1\r\nhost: x\r\n\r\n";
  if (::send(fd, req, sizeof req - 1, 0) != static_cast<ssize_t>(sizeof req - 1)) die("send");
  return fd;
}

// Reads the head and the ": open" comment; anything past it is an error,
// since no event is published before "go".
void await_open(int fd) {
  std::string head;
  char buf[4096];
  while (head.find(": open\n\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("stream head");
    head.append(buf, static_cast<size_t>(n));
  }
  if (!head.ends_with(": open\n\n")) {
    std::fprintf(stderr, "sse_fanout_client: bytes after the open comment\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sse_fanout_client PORT FIRST COUNT TOTAL SIZE SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int64_t first = std::atoll(argv[2]);
  const int64_t count = std::atoll(argv[3]);
  const int64_t total = std::atoll(argv[4]);
  const int64_t size = std::atoll(argv[5]);
  const int64_t seconds = std::atoll(argv[6]);
  if (count < 1 || size < 36 || total < 1) return 2;

  std::vector<Client> clients(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    clients[static_cast<size_t>(i)].fd = open_stream(port);
    clients[static_cast<size_t>(i)].index = first + i;
  }
  const int ep = ::epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  for (size_t i = 0; i < clients.size(); ++i) {
    await_open(clients[i].fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev) != 0) die("epoll_ctl");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 1;

  std::vector<int64_t> delays;
  delays.reserve(static_cast<size_t>(total * (count / 10 + 1)));
  int64_t gaps = 0;
  int64_t open = count;
  const int64_t deadline = now_ns() + (seconds + 15) * 1000000000LL;
  std::vector<char> buf(262144);
  epoll_event events[256];
  while (open > 0 && now_ns() < deadline) {
    const int n = ::epoll_wait(ep, events, 256, 500);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      Client& c = clients[events[k].data.u64];
      const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) continue;
      if (got == 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.done = true;
        --open;
        continue;
      }
      c.bytes += got;
      if (c.index % 10 == 0) {
        const int64_t now = now_ns();
        c.tail.append(buf.data(), static_cast<size_t>(got));
        size_t at = 0;
        for (size_t end; (end = c.tail.find("\n\n", at)) != std::string::npos; at = end + 2) {
          // "data: " then 19 digits of the stamp, a blank, 7 digits of the sequence.
          const std::string ev = c.tail.substr(at, end - at);
          if (ev.size() < 33) continue;
          delays.push_back(now - std::atoll(ev.substr(6, 19).c_str()));
          const int64_t seq = std::atoll(ev.substr(26, 7).c_str());
          if (seq != c.last_seq + 1) ++gaps;
          c.last_seq = seq;
        }
        c.tail.erase(0, at);
      }
      if (c.bytes / size >= total) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.done = true;
        --open;
      }
    }
  }
  std::string out;
  for (const Client& c : clients) out += "C " + std::to_string(c.index) + " " + std::to_string(c.bytes / size) + "\n";
  for (int64_t d : delays) out += "D " + std::to_string(d) + "\n";
  out += "G " + std::to_string(gaps) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  for (const Client& c : clients) ::close(c.fd);
  return 0;
}
