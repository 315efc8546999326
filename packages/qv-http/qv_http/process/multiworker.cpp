#include "qv_http/process/multiworker.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <utility>

#include "qv_core/out.hpp"
#include "qv_http/global_slot.hpp"
#include "vintra_http/c/errno_text.hpp"
#include "vintra_http/c/process.hpp"
#include "vintra_http/utils/error.hpp"

namespace qv_http::multiworker {

namespace {

using qv_core::print_line;
using std::to_string;

constexpr int64_t kDrainPollNs = 10'000'000;

void sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A signal cuts the sleep short; every caller loops anyway.
  ::nanosleep(&ts, nullptr);
}

// The parent's SIGTERM/SIGINT handler: record the stop, then forward the
// signal to every published worker. Only atomics and kill().
void propagate(int sig) {
  int saved = errno;
  global_slot::_stop_request_slot()->store(sig);
  std::atomic<int64_t>* table = global_slot::_child_pid_slot();
  int64_t n = table[0].load();
  if (n > global_slot::kMaxPublishedPids) n = global_slot::kMaxPublishedPids;
  for (int64_t i = 0; i < n; ++i) {
    int64_t pid = table[1 + i].load();
    if (pid >= 1) ::kill(static_cast<pid_t>(pid), sig);
  }
  errno = saved;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Reaped classify_wait_status(int status) {
  int sig = status & 0x7f;
  if (sig == 0) {
    int code = (status >> 8) & 0xff;
    if (code == 0) return {Ending::kClean, 0};
    if (code == kConfigErrorStatus) return {Ending::kConfigError, code};
    return {Ending::kCrashed, code};
  }
  if (sig == SIGTERM || sig == SIGINT) return {Ending::kStopSignal, sig};
  return {Ending::kKilled, sig};
}

WorkerSupervisor::WorkerSupervisor(int64_t workers)
    : num_workers(workers), max_respawns(10 * workers) {}

void WorkerSupervisor::enable_reload(std::vector<std::string> dirs, std::string suffix) {
  scanner.emplace(std::move(dirs), std::move(suffix));
}

int64_t WorkerSupervisor::fork_all() {
  // The workers' parent-death signal fires when the thread that forked them
  // ends; only the main thread lasts as long as the supervisor.
  if (::gettid() != ::getpid())
    throw vintra_http::utils::Error("the worker supervisor must run on the process's main thread");
  Outcome out = _supervise();
  if (out.worker_index >= 0) return out.worker_index;
  ::_exit(out.parent_status);
}

RespawnVerdict WorkerSupervisor::_respawn_policy(int64_t now_ns) {
  if (respawns >= max_respawns) return RespawnVerdict::kMaxReached;
  if (now_ns - last_fork_ns > kRapidCrashNs) {
    rapid_crashes = 0;
  } else {
    rapid_crashes += 1;
    if (rapid_crashes >= kRapidCrashLimit) return RespawnVerdict::kRapidStop;
  }
  respawns += 1;
  return RespawnVerdict::kRespawn;
}

void WorkerSupervisor::_remove_pid(int64_t pid) {
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] == pid) {
      pids[i] = -1;
      global_slot::publish_child_pids(pids);
      last_reaped_index = static_cast<int64_t>(i);
      return;
    }
  }
}

int64_t WorkerSupervisor::_alive_count() const {
  int64_t n = 0;
  for (int64_t pid : pids)
    if (pid > 0) ++n;
  return n;
}

void WorkerSupervisor::_kill_all(int sig) const {
  for (int64_t pid : pids)
    if (pid > 0) ::kill(static_cast<pid_t>(pid), sig);
}

bool WorkerSupervisor::stop_requested() const {
  return global_slot::_stop_request_slot()->load() != 0;
}

Outcome WorkerSupervisor::parent_end() const {
  Outcome out;
  out.parent_status = stopped_respawning ? 1 : 0;
  return out;
}

pid_t WorkerSupervisor::spawn(int64_t index, Start start) {
  last_fork_ns = clock_fn();
  const pid_t parent = ::getpid();
  // Blocked across the fork so that a stop arriving now reaches the child
  // only after it dropped the parent's forwarding handler.
  sigset_t set = stop_signals(), old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  pid_t pid = fork_fn();
  int err = errno;
  if (pid == 0) {
    worker_index = index;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // A worker whose supervisor is gone (killed, out of memory) stops as on
    // SIGTERM rather than serve on with nobody to respawn or stop it. The
    // signal follows the forking thread: fork_all runs on the main thread.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Gone already, before the line above took effect.
    if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
    global_slot::_child_pid_slot()[0].store(0);
    global_slot::_stop_request_slot()->store(0);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::string self = to_string(::getpid());
    switch (start) {
      case Start::kFirst:
        print_line("[worker " + to_string(index) + "] pid=" + self + " starting");
        break;
      case Start::kRespawn:
        print_line("[worker respawn " + to_string(index) + "] pid=" + self + " starting");
        break;
      case Start::kReload:
        print_line("[worker " + to_string(index) + "] pid=" + self + " starting (reload " +
                   to_string(reload_generation) + ")");
        break;
    }
    return 0;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    // No orphans: the workers already running go before the error is told.
    stop_and_reap(SIGTERM);
    throw vintra_http::c::errno_text::errno_error("fork() failed, errno: ", err);
  }
  return pid;
}

bool WorkerSupervisor::drain_until(int64_t deadline_ns) {
  while (_alive_count() > 0 && clock_fn() < deadline_ns) {
    auto r = vintra_http::c::process::waitpid_nonblocking();
    if (!r) return false;
    if (r->pid == -1) {
      // No child at all: whatever the table still names is not ours.
      for (auto& pid : pids) pid = -1;
      global_slot::publish_child_pids(pids);
      return true;
    }
    if (r->pid > 0) {
      _remove_pid(r->pid);
    } else {
      sleep_ns(kDrainPollNs);
    }
  }
  return _alive_count() == 0;
}

void WorkerSupervisor::stop_and_reap(int sig) {
  _kill_all(sig);
  if (drain_until(clock_fn() + drain_ns)) return;
  _kill_all(SIGKILL);
  while (_alive_count() > 0) {
    auto r = vintra_http::c::process::waitpid_blocking(-1);
    if (!r) return;
    _remove_pid(r->pid);
  }
}

void WorkerSupervisor::reap_rest() {
  for (;;) {
    auto r = vintra_http::c::process::waitpid_nonblocking();
    if (!r) throw std::move(r).error();
    if (r->pid == -1) return;
    if (r->pid > 0) {
      _remove_pid(r->pid);
      continue;
    }
    auto b = vintra_http::c::process::waitpid_blocking(-1);
    if (!b) throw std::move(b).error();
    _remove_pid(b->pid);
  }
}

WorkerSupervisor::Step WorkerSupervisor::handle_reaped(int64_t pid, int status, Outcome& out) {
  _remove_pid(pid);
  Reaped r = classify_wait_status(status);
  std::string who = "[parent] worker pid=" + to_string(pid);
  switch (r.ending) {
    case Ending::kClean:
      print_line(who + " exited cleanly");
      return Step::kLiveGone;
    case Ending::kConfigError:
      // The worker told why; a new one would only say it again.
      print_line(who + " crashed (exit_code=" + to_string(r.code) + ")");
      stop_and_reap(SIGTERM);
      out = Outcome{};
      out.parent_status = kConfigErrorStatus;
      return Step::kEnd;
    case Ending::kStopSignal:
      print_line(who + " killed by signal " + to_string(r.code));
      print_line("[parent] propagating signal " + to_string(r.code) + " to remaining workers");
      _kill_all(r.code);
      reap_rest();
      out = parent_end();
      return Step::kEnd;
    case Ending::kCrashed:
      print_line(who + " crashed (exit_code=" + to_string(r.code) + ")");
      break;
    case Ending::kKilled:
      print_line(who + " killed by signal " + to_string(r.code));
      break;
  }
  // A stop was asked: the server is going down, nothing comes back.
  if (stop_requested()) return Step::kLiveGone;
  if (scanner) {
    // A developer's server: the failure is most likely the code being
    // edited (a syntax error), which a restart now would only meet again.
    waiting_for_change += 1;
    print_line("[parent] worker " + to_string(last_reaped_index) + " failed; waiting for a change under " +
               scanner->describe() + " to start it again");
    return Step::kWaiting;
  }
  switch (_respawn_policy(clock_fn())) {
    case RespawnVerdict::kMaxReached:
      print_line("[parent] max respawns (" + to_string(max_respawns) + ") reached, not respawning");
      stopped_respawning = true;
      return Step::kLiveGone;
    case RespawnVerdict::kRapidStop:
      print_line("[parent] " + to_string(kRapidCrashLimit) +
                 " rapid crashes detected, stopping respawn");
      stopped_respawning = true;
      return Step::kLiveGone;
    case RespawnVerdict::kRespawn:
      break;
  }
  int64_t index = last_reaped_index;
  pid_t child = spawn(index, Start::kRespawn);
  if (child == 0) {
    out = Outcome{};
    out.worker_index = index;
    return Step::kChild;
  }
  if (index >= 0 && index < static_cast<int64_t>(pids.size())) {
    pids[static_cast<size_t>(index)] = child;
    global_slot::publish_child_pids(pids);
  }
  print_line("[parent] respawned worker " + to_string(index) + " as pid=" + to_string(child));
  // A stop that came while the new worker was not yet published.
  if (int64_t sig = global_slot::_stop_request_slot()->load()) _kill_all(static_cast<int>(sig));
  return Step::kGoOn;
}

Outcome WorkerSupervisor::reap_loop() {
  int64_t live = num_workers;
  while (live > 0) {
    auto r = vintra_http::c::process::waitpid_blocking(-1);
    if (!r) {
      _kill_all(SIGTERM);
      throw std::move(r).error();
    }
    Outcome out;
    if (take_reaped(r->pid, r->status, live, out)) return out;
  }
  return parent_end();
}

// One reaped child: a live worker gone lowers `live`; true when the caller
// returns `out` (this process became a worker, or the server ends).
bool WorkerSupervisor::take_reaped(int64_t pid, int status, int64_t& live, Outcome& out) {
  switch (handle_reaped(pid, status, out)) {
    case Step::kGoOn:
    case Step::kWaiting:
      return false;
    case Step::kLiveGone:
      --live;
      return false;
    case Step::kChild:
    case Step::kEnd:
      return true;
  }
  return false;
}

WorkerSupervisor::Step WorkerSupervisor::reload(Outcome& out) {
  reload_generation += 1;
  print_line("[parent] change under " + scanner->describe() + " - reload " +
             to_string(reload_generation));
  _kill_all(SIGTERM);
  int64_t t0 = clock_fn();
  if (!drain_until(t0 + drain_ns) && _alive_count() > 0) {
    print_line("[parent] " + to_string(_alive_count()) +
               " worker(s) did not drain in time, killing");
    _kill_all(SIGKILL);
    while (_alive_count() > 0) {
      auto r = vintra_http::c::process::waitpid_blocking(-1);
      if (!r) throw std::move(r).error();
      _remove_pid(r->pid);
    }
  }
  // A stop asked during the drain ends the server instead of a new generation.
  if (stop_requested()) {
    out = parent_end();
    return Step::kEnd;
  }
  scanner->remember(scanner->scan());  // before the forks, as at the start
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] > 0) continue;
    pid_t child = spawn(static_cast<int64_t>(i), Start::kReload);
    if (child == 0) {
      out = Outcome{};
      out.worker_index = static_cast<int64_t>(i);
      return Step::kChild;
    }
    pids[i] = child;
  }
  waiting_for_change = 0;
  global_slot::publish_child_pids(pids);
  if (int64_t sig = global_slot::_stop_request_slot()->load()) _kill_all(static_cast<int>(sig));
  print_line("[parent] reload " + to_string(reload_generation) + " complete");
  return Step::kGoOn;
}

Outcome WorkerSupervisor::reload_loop() {
  int64_t live = num_workers;
  while (live > 0) {
    auto r = vintra_http::c::process::waitpid_nonblocking();
    if (!r) {
      _kill_all(SIGTERM);
      throw std::move(r).error();
    }
    // No child at all: done, unless failed workers wait for a change.
    if (r->pid == -1 && (waiting_for_change == 0 || stop_requested())) break;
    Outcome out;
    if (r->pid <= 0) {
      sleep_ns(poll_ms * 1'000'000);
      if (stop_requested() || !scanner->remember(scanner->scan())) continue;
      switch (reload(out)) {
        case Step::kChild:
        case Step::kEnd:
          return out;
        default:
          break;
      }
      live = _alive_count();
      continue;
    }
    if (take_reaped(r->pid, r->status, live, out)) return out;
  }
  return parent_end();
}

Outcome WorkerSupervisor::_supervise() {
  global_slot::_stop_request_slot()->store(0);
  // Armed before the first fork: a stop asked while workers are being
  // forked is recorded, and forwarded once their pids are published.
  ::signal(SIGTERM, propagate);
  ::signal(SIGINT, propagate);
  pids.clear();
  // The sources as the workers will load them: a change saved while they
  // start comes after this look, and reloads them.
  if (scanner) scanner->remember(scanner->scan());
  for (int64_t i = 0; i < num_workers; ++i) {
    pid_t child = spawn(i, Start::kFirst);
    if (child == 0) {
      Outcome out;
      out.worker_index = i;
      return out;
    }
    pids.push_back(child);
  }
  global_slot::publish_child_pids(pids);
  int64_t expected = std::min<int64_t>(static_cast<int64_t>(pids.size()),
                                       global_slot::kMaxPublishedPids);
  if (global_slot::_child_pid_slot()[0].load() != expected) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    print_line(
        "[parent] signal propagation unavailable; workers will not be reaped if the supervisor "
        "alone is signalled");
  }
  if (int64_t sig = global_slot::_stop_request_slot()->load()) _kill_all(static_cast<int>(sig));
  // The parent alone: a closed standard output must not end the supervision.
  ::signal(SIGPIPE, SIG_IGN);
  print_line("[parent] pid=" + to_string(::getpid()) + " supervising " + to_string(num_workers) +
             " workers");
  if (!scanner) return reap_loop();
  print_line("[parent] watching " + scanner->describe() + " (" + to_string(scanner->last.count) +
             " files) for changes every " + to_string(poll_ms) + "ms");
  return reload_loop();
}

}  // namespace qv_http::multiworker
