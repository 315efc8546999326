// Cost of the queue layer's hot operations: a wait that returns 64 ready
// descriptors, a re-add that changes nothing, and a one-shot write armed and
// collected.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/kqueue_backend.hpp"

namespace {

using namespace vintra_http::c::kqueue;
using vintra_http::c::kqueue_backend::KqueueBackend;

// Holds n connected AF_UNIX stream pairs; the benchmarks register the a ends and write into the b
// ends, and the destructor closes both ends of every pair.
struct Pairs {
  std::vector<int> a, b;
  explicit Pairs(int n) {
    for (int i = 0; i < n; ++i) {
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      a.push_back(sv[0]);
      b.push_back(sv[1]);
    }
  }
  ~Pairs() {
    for (int fd : a) ::close(fd);
    for (int fd : b) ::close(fd);
  }
};

// One byte goes into each peer before its read end is registered, and nothing ever reads it, so
// all 64 descriptors stay readable on every poll(0); items processed counts 64 per iteration.
void BM_Poll64Ready(benchmark::State& state) {
  auto be = KqueueBackend::create().value();
  Pairs p(64);
  for (size_t i = 0; i < p.a.size(); ++i) {
    (void)::write(p.b[i], "x", 1);
    be.try_add_read(p.a[i]);
  }
  for (auto _ : state) {
    auto n = be.poll(0);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Poll64Ready);

// The descriptor is registered once before the loop, so each timed call re-adds a read interest
// that already exists.
void BM_ReAddUnchanged(benchmark::State& state) {
  auto be = KqueueBackend::create().value();
  Pairs p(1);
  be.try_add_read(p.a[0]);
  for (auto _ : state) be.try_add_read(p.a[0]);
}
BENCHMARK(BM_ReAddUnchanged);

void BM_WriteOneShotArmAndCollect(benchmark::State& state) {
  auto be = KqueueBackend::create().value();
  Pairs p(1);
  be.try_add_read(p.a[0]);
  for (auto _ : state) {
    // Armed again on every iteration, since a one-shot interest is used up once poll collects it.
    be.try_add_write_oneshot(p.a[0]);
    auto n = be.poll(0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WriteOneShotArmAndCollect);

void BM_TimerReArm(benchmark::State& state) {
  auto be = KqueueBackend::create().value();
  uint64_t i = 0;
  // (i++ & 1023) cycles over 1024 ids above the base, so after the first 1024 iterations each call
  // re-arms a timer that was already added.
  for (auto _ : state) be.try_add_timer(0x200000 + (i++ & 1023), 30000);
}
BENCHMARK(BM_TimerReArm);

}  // namespace
