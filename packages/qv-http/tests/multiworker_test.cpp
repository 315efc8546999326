#include "qv_http/process/multiworker.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_http/global_slot.hpp"

namespace {

namespace fs = std::filesystem;
using qv_http::global_slot::_child_pid_slot;
using qv_http::global_slot::_stop_request_slot;
using qv_http::global_slot::publish_child_pids;
using qv_http::multiworker::classify_wait_status;
using qv_http::multiworker::Ending;
using qv_http::multiworker::Outcome;
using qv_http::multiworker::RespawnVerdict;
using qv_http::multiworker::WorkerSupervisor;

// What a forked worker does: it gets the supervisor as the worker saw it at
// its fork (respawns and reload_generation tell which life this is) and its
// index, and its return value is its exit status.
using Behaviour = std::function<int(const WorkerSupervisor&, int64_t)>;

void pause_forever() {
  for (;;) ::pause();
}

// Saves a source the way an editor does, whole in one step (written aside,
// then renamed into place): a scan never sees it half written, so one save
// is one change.
void save_source(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path part = dir / ("." + name + ".part");
  std::ofstream(part.string()) << text;
  fs::rename(part, dir / name);
}

// Waits until `file` holds `needle` (a minute at most, for a hung run).
void wait_for_text(const fs::path& file, const std::string& needle) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file.string());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return;
    ::usleep(10'000);
  }
}

// Workers arrive here once they are running (their start line written,
// their handlers in place); one of them waits for all before it acts.
struct Barrier {
  int fds[2];
  Barrier() { EXPECT_EQ(::pipe(fds), 0); }
  ~Barrier() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void arrive() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void wait_for(int n) {
    char c;
    for (int i = 0; i < n; ++i) EXPECT_EQ(::read(fds[0], &c, 1), 1);
  }
};

// Runs the parent inside the test process with descriptor 1 sent to a file,
// so that the lines of the parent and of every worker can be read back.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    _stop_request_slot()->store(0);
    char tmpl[] = "/tmp/qv_super_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    reset();
    fs::remove_all(dir);
  }

  // Between the cases of one test: the process as SetUp left it.
  void reset() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    _stop_request_slot()->store(0);
    publish_child_pids({});
    fs::remove_all(dir / "src");
    output.clear();
    thrown.clear();
  }

  Outcome run(WorkerSupervisor& s, const Behaviour& worker) {
    std::string path = (dir / "out.txt").string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0644);
    EXPECT_GE(fd, 0);
    int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    Outcome out;
    std::string error;
    try {
      out = s._supervise();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (out.worker_index >= 0) ::_exit(worker(s, out.worker_index));
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    output = ss.str();
    thrown = error;
    return out;
  }

  int count(const std::string& needle) const {
    int n = 0;
    for (size_t at = output.find(needle); at != std::string::npos;
         at = output.find(needle, at + 1))
      ++n;
    return n;
  }
  bool has(const std::string& needle) const { return output.find(needle) != std::string::npos; }

  // Pids named by lines that match `pattern` (one capture group).
  std::vector<long> pids_of(const std::string& pattern) const {
    std::vector<long> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(output.begin(), output.end(), re);
         it != std::sregex_iterator(); ++it)
      out.push_back(std::stol((*it)[1]));
    return out;
  }

  static bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }

  void touch_new_file(const std::string& name) {
    save_source(dir / "src", name, "x = 1\n");
  }

  // One source file under dir/src, scanned every 20 ms; the directory.
  fs::path watch_sources(WorkerSupervisor& s) {
    fs::create_directories(dir / "src");
    touch_new_file("app.py");
    s.poll_ms = 20;
    s.enable_reload({(dir / "src").string()}, ".py");
    return dir / "src";
  }

  // What worker 0 does to set a reload off: a new source, once all
  // `workers` of its generation have arrived at `running`.
  static void add_source_when_running(const fs::path& src, Barrier& running, int workers) {
    running.wait_for(workers);
    save_source(src, "added.py", "z = 3\n");
  }

  fs::path dir;
  std::string output;
  std::string thrown;
};

TEST_F(Supervisor, WorkersThatExitCleanlyAreNotRespawned) {
  WorkerSupervisor s(3);
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t) { return 0; });
  EXPECT_EQ(out.parent_status, 0);
  EXPECT_TRUE(has("[parent] pid=" + std::to_string(::getpid()) + " supervising 3 workers\n"))
      << output;
  std::vector<long> started = pids_of(R"(\[worker \d\] pid=(\d+) starting\n)");
  std::vector<long> clean = pids_of(R"(\[parent\] worker pid=(\d+) exited cleanly\n)");
  EXPECT_EQ(std::set<long>(started.begin(), started.end()),
            std::set<long>(clean.begin(), clean.end()));
  EXPECT_EQ(clean.size(), 3u) << output;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count("[worker " + std::to_string(i) + "] pid="), 1);
  EXPECT_FALSE(has("respawn")) << output;
  EXPECT_EQ(s.respawns, 0);
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, ACrashOrAKillIsRespawnedOnTheSameIndex) {
  struct Case {
    int how;  // exit status, or minus a signal the worker raises
    std::string line;
  } cases[] = {
      {3, "crashed (exit_code=3)"},
      {1, "crashed (exit_code=1)"},
      {-SIGKILL, "killed by signal 9"},
      {-SIGUSR1, "killed by signal 10"},
  };
  for (const auto& c : cases) {
    reset();
    WorkerSupervisor s(2);
    int how = c.how;
    Outcome out = run(s, [how](const WorkerSupervisor& w, int64_t index) {
      if (index != 1 || w.respawns > 0) return 0;
      if (how < 0) ::raise(-how);
      return how;
    });
    EXPECT_EQ(out.parent_status, 0) << output;
    std::vector<long> first = pids_of(R"(\[worker 1\] pid=(\d+) starting\n)");
    ASSERT_EQ(first.size(), 1u) << output;
    EXPECT_TRUE(has("[parent] worker pid=" + std::to_string(first[0]) + " " + c.line + "\n"))
        << output;
    std::vector<long> again = pids_of(R"(\[worker respawn 1\] pid=(\d+) starting\n)");
    ASSERT_EQ(again.size(), 1u) << output;
    EXPECT_TRUE(has("[parent] respawned worker 1 as pid=" + std::to_string(again[0]) + "\n"))
        << output;
    EXPECT_TRUE(has("[parent] worker pid=" + std::to_string(again[0]) + " exited cleanly\n"));
    EXPECT_EQ(s.respawns, 1);
    EXPECT_EQ(count("exited cleanly"), 2) << output;
  }
}

// The supervisor's clock in a test that moves it: a millisecond a look, and
// ten seconds more once the watched supervisor has stopped respawning.
const WorkerSupervisor* stepped_watch = nullptr;
int64_t stepped_now = 0;
bool stepped_jumped = false;
int64_t stepped_clock() {
  stepped_now += 1'000'000;
  if (!stepped_jumped && stepped_watch != nullptr && stepped_watch->stopped_respawning) {
    stepped_jumped = true;
    stepped_now += 10'000'000'000;
  }
  return stepped_now;
}

TEST_F(Supervisor, FiveRapidCrashesStopRespawningUntilASlowCrash) {
  WorkerSupervisor s(2);
  stepped_watch = &s;
  stepped_now = 0;
  stepped_jumped = false;
  s.clock_fn = stepped_clock;
  const fs::path out_file = dir / "out.txt";
  Outcome out = run(s, [&out_file](const WorkerSupervisor& w, int64_t index) {
    if (index == 0) return 1;  // every life of worker 0 crashes at once
    if (w.respawns > 4) return 0;
    // Worker 1 crashes once the respawns stopped, well after the latest
    // fork by the moved clock: not rapid, respawned.
    wait_for_text(out_file, "stopping respawn");
    return 4;
  });
  stepped_watch = nullptr;
  EXPECT_EQ(out.parent_status, 1) << output;
  EXPECT_TRUE(s.stopped_respawning);
  EXPECT_EQ(count("[parent] respawned worker 0 as pid="), 4) << output;
  EXPECT_EQ(count("[worker respawn 0] pid="), 4) << output;
  EXPECT_EQ(count("[parent] 5 rapid crashes detected, stopping respawn\n"), 1) << output;
  size_t stop = output.find("rapid crashes detected");
  size_t slow = output.find("crashed (exit_code=4)");
  ASSERT_NE(slow, std::string::npos) << output;
  EXPECT_LT(stop, slow);
  // The refusal decided that crash alone: the slow crash comes back.
  EXPECT_EQ(count("[parent] respawned worker 1 as pid="), 1) << output;
  EXPECT_EQ(s.rapid_crashes, 0);
  EXPECT_TRUE(no_child_left());
}

std::atomic<int64_t> fake_now{0};
int64_t slow_clock() { return fake_now += 2'000'000'000; }  // never a rapid crash

TEST_F(Supervisor, MaxRespawnsIsTenPerWorkerOverTheParentsLife) {
  WorkerSupervisor s(2);
  s.clock_fn = slow_clock;
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t) { return 2; });
  EXPECT_EQ(out.parent_status, 1);
  EXPECT_EQ(s.max_respawns, 20);
  EXPECT_EQ(s.respawns, 20);
  EXPECT_EQ(count("[parent] respawned worker"), 20) << output;
  EXPECT_EQ(count("crashed (exit_code=2)"), 22) << output;
  // The 21st and the 22nd crash are both refused.
  EXPECT_EQ(count("[parent] max respawns (20) reached, not respawning\n"), 2) << output;
  EXPECT_FALSE(has("rapid"));
  EXPECT_TRUE(no_child_left());
}

TEST(RespawnPolicy, RapidWindowCountsFromTheLatestForkAndMaxIsFinal) {
  constexpr int64_t fast = 10'000'000, edge = 999'999'999, slow = 1'000'000'000;
  struct Case {
    const char* name;
    int64_t max;
    std::vector<int64_t> gaps;  // ns from the latest fork to each crash
    std::vector<RespawnVerdict> verdicts;
  };
  using V = RespawnVerdict;
  std::vector<Case> cases = {
      {"four rapid are respawned, the fifth is not", 100, {fast, fast, fast, fast, fast},
       {V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRapidStop}},
      {"999,999,999 ns is rapid, 1 s is not", 100, {edge, edge, edge, edge, slow, edge},
       {V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn}},
      {"the fifth at the edge stops", 100, {edge, edge, edge, edge, edge},
       {V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRapidStop}},
      {"one slow crash resets the run", 100,
       {fast, fast, fast, fast, slow, fast, fast, fast, fast, fast},
       {V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn,
        V::kRespawn, V::kRespawn, V::kRespawn, V::kRapidStop}},
      {"after a rapid stop a slow crash is respawned", 100,
       {fast, fast, fast, fast, fast, fast, 5 * slow},
       {V::kRespawn, V::kRespawn, V::kRespawn, V::kRespawn, V::kRapidStop, V::kRapidStop,
        V::kRespawn}},
      {"max respawns refuses even slow crashes", 2, {5 * slow, 5 * slow, 5 * slow, 5 * slow},
       {V::kRespawn, V::kRespawn, V::kMaxReached, V::kMaxReached}},
      {"max is checked before the rapid rule", 1, {5 * slow, fast, fast},
       {V::kRespawn, V::kMaxReached, V::kMaxReached}},
  };
  for (const auto& c : cases) {
    WorkerSupervisor s(1);
    s.max_respawns = c.max;
    s.last_fork_ns = 1'000'000'000'000;
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      int64_t now = s.last_fork_ns + c.gaps[i];
      RespawnVerdict v = s._respawn_policy(now);
      EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdicts[i])) << c.name << " #" << i;
      if (v == V::kRespawn) s.last_fork_ns = now;  // what the respawn's fork does
    }
  }
}

TEST(WaitStatus, Classified) {
  struct Case {
    int status;
    Ending ending;
    int code;
  } cases[] = {
      {0, Ending::kClean, 0},
      {3 << 8, Ending::kCrashed, 3},
      {255 << 8, Ending::kCrashed, 255},
      {78 << 8, Ending::kConfigError, 78},
      {SIGTERM, Ending::kStopSignal, 15},
      {SIGINT, Ending::kStopSignal, 2},
      {SIGKILL, Ending::kKilled, 9},
      {SIGSEGV | 0x80, Ending::kKilled, 11},  // with a core dump
  };
  for (const auto& c : cases) {
    auto r = classify_wait_status(c.status);
    EXPECT_EQ(static_cast<int>(r.ending), static_cast<int>(c.ending)) << c.status;
    EXPECT_EQ(r.code, c.code) << c.status;
  }
}

TEST_F(Supervisor, AWorkerKilledBySigintTakesTheOthersDown) {
  WorkerSupervisor s(3);
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t index) {
    if (index == 0) {
      ::usleep(100'000);
      ::raise(SIGINT);
    }
    pause_forever();
    return 0;
  });
  EXPECT_EQ(out.parent_status, 0) << output;
  std::vector<long> first = pids_of(R"(\[worker 0\] pid=(\d+) starting\n)");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(has("[parent] worker pid=" + std::to_string(first[0]) +
                  " killed by signal 2\n[parent] propagating signal 2 to remaining workers\n"))
      << output;
  EXPECT_FALSE(has("respawn")) << output;
  EXPECT_TRUE(no_child_left());
}

void exit_zero(int) { ::_exit(0); }
void exit_three(int) { ::_exit(3); }

TEST_F(Supervisor, SigtermToTheParentIsForwardedAndNothingIsRespawnedAfterIt) {
  for (bool crash_on_stop : {false, true}) {
    reset();
    Barrier barrier;
    WorkerSupervisor s(2);
    Outcome out = run(s, [&barrier, crash_on_stop](const WorkerSupervisor& w, int64_t index) {
      if (w.respawns > 0) return 0;  // a respawn after the stop shows as a clean exit
      ::signal(SIGTERM, index == 1 && crash_on_stop ? exit_three : exit_zero);
      barrier.arrive();
      if (index == 0) {
        barrier.wait_for(2);
        ::kill(::getppid(), SIGTERM);
      }
      pause_forever();
      return 0;
    });
    EXPECT_EQ(out.parent_status, 0) << output;
    EXPECT_EQ(_stop_request_slot()->load(), SIGTERM);
    EXPECT_EQ(count("exited cleanly"), crash_on_stop ? 1 : 2) << output;
    EXPECT_EQ(count("crashed (exit_code=3)"), crash_on_stop ? 1 : 0) << output;
    EXPECT_FALSE(has("respawn")) << output;
    EXPECT_TRUE(no_child_left());
  }
}

TEST_F(Supervisor, ExitStatus78StopsTheOthersAndEndsWith78) {
  WorkerSupervisor s(3);
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t index) {
    if (index == 1) return 78;
    pause_forever();
    return 0;
  });
  EXPECT_EQ(out.parent_status, 78) << output;
  std::vector<long> one = pids_of(R"(\[worker 1\] pid=(\d+) starting\n)");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(has("[parent] worker pid=" + std::to_string(one[0]) + " crashed (exit_code=78)\n"))
      << output;
  EXPECT_FALSE(has("respawn")) << output;
  EXPECT_FALSE(has("did not drain")) << output;
  EXPECT_TRUE(no_child_left());
}

int fork_calls = 0;
int fail_at = 0;
pid_t failing_fork() {
  if (++fork_calls == fail_at) {
    errno = EAGAIN;
    return -1;
  }
  return ::fork();
}

TEST_F(Supervisor, AFailedForkStopsAndReapsTheWorkersAlreadyRunning) {
  struct Case {
    const char* when;
    int workers;
    int fail_at;
    bool reload;
  } cases[] = {
      {"first forks", 3, 3, false},
      {"respawn", 2, 3, false},
      {"reload re-fork", 2, 4, true},
  };
  for (const auto& c : cases) {
    reset();
    fs::create_directories(dir / "src");
    touch_new_file("app.py");
    fork_calls = 0;
    fail_at = c.fail_at;
    WorkerSupervisor s(c.workers);
    s.fork_fn = failing_fork;
    s.poll_ms = 20;
    if (c.reload) s.enable_reload({(dir / "src").string()}, ".py");
    std::string when = c.when;
    fs::path src = dir / "src";
    Outcome out = run(s, [when, src](const WorkerSupervisor& w, int64_t index) {
      if (when == "respawn" && index == 0 && w.respawns == 0) return 3;
      if (when == "reload re-fork" && index == 0 && w.reload_generation == 0) {
        ::usleep(100'000);
        save_source(src, "new.py", "y = 2\n");
      }
      pause_forever();
      return 0;
    });
    EXPECT_EQ(thrown, "fork() failed, errno: Resource temporarily unavailable") << c.when;
    EXPECT_EQ(out.worker_index, -1);
    EXPECT_EQ(s._alive_count(), 0) << c.when;
    EXPECT_TRUE(no_child_left()) << c.when << "\n" << output;
  }
}

// Where the forks below tell the test the pid of each new worker.
int worker_pid_pipe = -1;

void report_pid() {
  const pid_t self = ::getpid();
  (void)!::write(worker_pid_pipe, &self, sizeof self);
}

pid_t reporting_fork() {
  const pid_t pid = ::fork();
  if (pid == 0) report_pid();
  return pid;
}

// The supervisor dies right after this fork, and its new worker goes on
// only once it is gone: the death comes before anything the worker sets
// up after its fork.
pid_t fork_then_die() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid > 0) ::kill(parent, SIGKILL);
  if (pid == 0) {
    report_pid();
    for (int i = 0; i < 20000 && ::getppid() == parent; ++i) ::usleep(1000);
  }
  return pid;
}

// Reaps `pid` (a child of this process, or an orphan it inherited as the
// subreaper) within a deadline that only ends a hung test; SIGKILLs it
// when the deadline passes. Its wait status, or -1 when it had to be killed.
int reap_within(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(Supervisor, WorkersStopAsOnSigtermWhenTheSupervisorDies) {
  // Orphaned workers come to this process, which can then tell how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* when;
    int workers;
    pid_t (*fork)();
  } cases[] = {
      {"killed while they serve", 2, reporting_fork},
      {"dead before the worker could ask to be told", 1, fork_then_die},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    worker_pid_pipe = p[1];
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      WorkerSupervisor s(c.workers);
      s.fork_fn = c.fork;
      if (s._supervise().worker_index >= 0) pause_forever();
      ::_exit(0);
    }
    ::close(p[1]);
    std::vector<pid_t> workers;
    pid_t pid = 0;
    while (static_cast<int>(workers.size()) < c.workers && ::read(p[0], &pid, sizeof pid) == sizeof pid)
      workers.push_back(pid);
    ::close(p[0]);
    ASSERT_EQ(static_cast<int>(workers.size()), c.workers) << c.when;
    ::kill(supervisor, SIGKILL);
    EXPECT_EQ(reap_within(supervisor), SIGKILL) << c.when;
    for (pid_t w : workers) {
      const int status = reap_within(w);
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
          << c.when << ": worker " << w << " status " << status;
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, AChangeRestartsEveryWorker) {
  WorkerSupervisor s(2);
  fs::path src = watch_sources(s);
  Barrier running;
  Outcome out = run(s, [src, &running](const WorkerSupervisor& w, int64_t index) {
    if (w.reload_generation == 1) return 0;
    running.arrive();
    if (index == 0) add_source_when_running(src, running, 2);
    pause_forever();
    return 0;
  });
  EXPECT_EQ(out.parent_status, 0) << output;
  std::string d = (dir / "src").string();
  EXPECT_TRUE(has("[parent] watching " + d + " (1 files) for changes every 20ms\n")) << output;
  EXPECT_TRUE(has("[parent] change under " + d + " - reload 1\n")) << output;
  EXPECT_EQ(count("[worker "), 4) << output;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(count("[worker " + std::to_string(i) + "] pid="), 2) << output;
  EXPECT_EQ(count(" starting (reload 1)\n"), 2) << output;
  EXPECT_TRUE(has("[parent] reload 1 complete\n")) << output;
  EXPECT_FALSE(has("did not drain")) << output;
  // The old generation leaves without lines; the new one exits cleanly.
  EXPECT_EQ(count("exited cleanly"), 2) << output;
  EXPECT_EQ(s.respawns, 0);
  EXPECT_EQ(s.reload_generation, 1);
  EXPECT_TRUE(no_child_left());
}

// A source saved while a generation is being forked (here: right after its
// last fork) may be older than what its workers loaded: it reloads them.
int edit_forks = 0;
fs::path edit_dir;
pid_t fork_then_edit() {
  const pid_t pid = ::fork();
  if (pid > 0 && (++edit_forks == 2 || edit_forks == 4))
    save_source(edit_dir, "edit" + std::to_string(edit_forks) + ".py", "e = 1\n");
  return pid;
}

TEST_F(Supervisor, AChangeSavedWhileTheWorkersStartIsNotMissed) {
  WorkerSupervisor s(2);
  edit_dir = watch_sources(s);
  edit_forks = 0;
  s.fork_fn = fork_then_edit;
  Outcome out = run(s, [](const WorkerSupervisor& w, int64_t) {
    if (w.reload_generation == 2) return 0;
    // Ended by the reload; one that never comes ends the run with clean
    // exits instead of a hang.
    for (int i = 0; i < 3000; ++i) ::usleep(10'000);
    return 0;
  });
  EXPECT_EQ(out.parent_status, 0) << output;
  EXPECT_TRUE(has("[parent] reload 1 complete\n")) << output;
  EXPECT_TRUE(has("[parent] reload 2 complete\n")) << output;
  EXPECT_EQ(count(" starting (reload 2)\n"), 2) << output;
  EXPECT_EQ(count("exited cleanly"), 2) << output;
  EXPECT_TRUE(no_child_left());
}

// Under reload a failed worker (a syntax error being edited) is not
// respawned at once, so no run of rapid crashes ends the server: it waits,
// with one line, for the next change and starts again then.
TEST_F(Supervisor, UnderReloadAFailedWorkerWaitsForTheNextChange) {
  WorkerSupervisor s(2);
  fs::path src = watch_sources(s);
  std::atomic<bool> done{false};
  // An editor saving from outside the workers, each time after both
  // workers of the generation said they wait.
  const fs::path out_file = dir / "out.txt";
  std::thread editor([&] {
    for (int saves = 0; saves < 6 && !done.load();) {
      ::usleep(20'000);
      std::ifstream in(out_file.string());
      std::stringstream text;
      text << in.rdbuf();
      const std::string seen = text.str();
      int waiting = 0;
      for (size_t at = seen.find("waiting for a change"); at != std::string::npos;
           at = seen.find("waiting for a change", at + 1))
        ++waiting;
      if (waiting < 2 * (saves + 1)) continue;
      save_source(src, "edit" + std::to_string(saves) + ".py", "v = 1\n");
      ++saves;
    }
  });
  Outcome out = run(s, [](const WorkerSupervisor& w, int64_t) {
    // Six failing generations of both workers: more than five rapid crashes.
    return w.reload_generation < 6 ? 1 : 0;
  });
  done.store(true);
  editor.join();
  EXPECT_EQ(out.parent_status, 0) << output;
  const std::string d = src.string();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(count("[parent] worker " + std::to_string(i) + " failed; waiting for a change under " + d +
                    " to start it again\n"),
              6)
        << output;
  EXPECT_TRUE(has("[parent] reload 6 complete\n")) << output;
  EXPECT_EQ(count(" starting (reload 6)\n"), 2) << output;
  EXPECT_FALSE(has("rapid")) << output;
  EXPECT_FALSE(has("respawn")) << output;
  EXPECT_EQ(s.respawns, 0);
  EXPECT_EQ(count("exited cleanly"), 2) << output;
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, UnderReloadAStopWhileEveryWorkerWaitsEndsTheServer) {
  WorkerSupervisor s(1);
  watch_sources(s);
  // The stop comes once the worker has failed and waits for a change.
  const fs::path out_file = dir / "out.txt";
  std::thread stopper([out_file] {
    wait_for_text(out_file, "waiting for a change");
    ::kill(::getpid(), SIGTERM);
  });
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t) { return 1; });
  stopper.join();
  EXPECT_EQ(out.parent_status, 0) << output;
  EXPECT_EQ(count("failed; waiting for a change"), 1) << output;
  EXPECT_FALSE(has("starting (reload")) << output;
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, AWorkerIgnoringSigtermIsKilledAfterTheDrain) {
  WorkerSupervisor s(2);
  s.drain_ns = 300'000'000;
  fs::path src = watch_sources(s);
  Barrier running;
  Outcome out = run(s, [src, &running](const WorkerSupervisor& w, int64_t index) {
    if (w.reload_generation == 1) return 0;
    if (index == 1) ::signal(SIGTERM, SIG_IGN);
    running.arrive();
    if (index == 0) add_source_when_running(src, running, 2);
    pause_forever();
    return 0;
  });
  EXPECT_EQ(out.parent_status, 0) << output;
  EXPECT_TRUE(has("reload 1\n[parent] 1 worker(s) did not drain in time, killing\n")) << output;
  EXPECT_EQ(count(" starting (reload 1)\n"), 2) << output;
  EXPECT_TRUE(has("[parent] reload 1 complete\n")) << output;
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, SigtermDuringAReloadDrainStopsInsteadOfReforking) {
  WorkerSupervisor s(2);
  fs::path src = watch_sources(s);
  Barrier running;
  Outcome out = run(s, [src, &running](const WorkerSupervisor& w, int64_t index) {
    if (w.reload_generation > 0) return 0;
    if (index == 0) {
      // Asked to drain, it asks the parent to stop.
      ::signal(SIGTERM, [](int) {
        ::kill(::getppid(), SIGTERM);
        ::usleep(50'000);
        ::_exit(0);
      });
    }
    running.arrive();
    if (index == 0) add_source_when_running(src, running, 2);
    pause_forever();
    return 0;
  });
  EXPECT_EQ(out.parent_status, 0) << output;
  EXPECT_TRUE(has(" - reload 1\n")) << output;
  EXPECT_FALSE(has("starting (reload")) << output;
  EXPECT_FALSE(has("reload 1 complete")) << output;
  EXPECT_TRUE(no_child_left());
}

TEST_F(Supervisor, NoWorkersWithAScannerEndsAtOnce) {
  fs::create_directories(dir / "src");
  WorkerSupervisor s(0);
  s.enable_reload({(dir / "src").string(), "/nonexistent"}, ".py");
  Outcome out = run(s, [](const WorkerSupervisor&, int64_t) { return 0; });
  EXPECT_EQ(out.parent_status, 0);
  EXPECT_EQ(output, "[parent] pid=" + std::to_string(::getpid()) + " supervising 0 workers\n" +
                        "[parent] watching " + (dir / "src").string() +
                        ", /nonexistent (0 files) for changes every 300ms\n");
}

TEST(PublishChildPids, CountCoversOnlyWrittenWordsAndStopsAt64) {
  auto* t = _child_pid_slot();
  publish_child_pids({11, -1, 13});
  EXPECT_EQ(t[0].load(), 3);
  EXPECT_EQ(t[1].load(), 11);
  EXPECT_EQ(t[2].load(), 0);
  EXPECT_EQ(t[3].load(), 13);
  std::vector<int64_t> many;
  for (int i = 0; i < 70; ++i) many.push_back(100 + i);
  publish_child_pids(many);
  EXPECT_EQ(t[0].load(), 64);
  EXPECT_EQ(t[64].load(), 163);
  publish_child_pids({7});
  EXPECT_EQ(t[0].load(), 1);
  EXPECT_EQ(t[1].load(), 7);
  publish_child_pids({});
  EXPECT_EQ(t[0].load(), 0);
}

}  // namespace
