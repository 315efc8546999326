#pragma once
// process/: process-level parts: the worker supervisor, reload, threads, signals.
//
// The prefork supervisor. The start-up process forks the workers after the
// listener, the bus lanes and the shared id page exist (so each worker
// inherits them) and before Python starts, then stays behind as a parent
// that never serves: it reaps workers, respawns crashed ones within limits,
// forwards SIGTERM and SIGINT, and with a scanner restarts every worker when
// a watched file changes.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv_http/process/reload.hpp"

namespace qv_http::multiworker {

// A worker that exits with this status met a configuration error it would
// meet again: it is not respawned, and the parent stops the others and ends
// with the same status.
inline constexpr int kConfigErrorStatus = 78;

// Crashes no later than this after the latest fork of any worker are rapid;
// the fifth rapid crash in a row is not respawned.
inline constexpr int64_t kRapidCrashNs = 999'999'999;
inline constexpr int64_t kRapidCrashLimit = 5;

int64_t monotonic_ns();

// How one reaped worker ended, from its wait status.
enum class Ending { kClean, kCrashed, kConfigError, kStopSignal, kKilled };
struct Reaped {
  Ending ending;
  int code;  // exit code, or the signal for the two signal endings
};
Reaped classify_wait_status(int status);

enum class RespawnVerdict { kMaxReached, kRapidStop, kRespawn };

// How a process leaves the supervisor: a worker with its index (and how it
// was started), or the parent with the status it ends with.
struct Outcome {
  int64_t worker_index = -1;  // >= 0 only in a worker
  int parent_status = 0;
};

class WorkerSupervisor {
 public:
  // num_workers as given, max_respawns 10 times that, poll_ms 300.
  explicit WorkerSupervisor(int64_t workers);

  // Watches `dirs` for files ending in `suffix`; replaces any earlier scanner.
  void enable_reload(std::vector<std::string> dirs, std::string suffix);

  // Forks the workers and supervises them. Returns the worker's index in a
  // worker; the parent never returns (it _exits with _supervise's status).
  // Throws utils::Error for a failed fork or wait, after stopping and
  // reaping every worker still running.
  int64_t fork_all();

  // fork_all without the parent's _exit: tests drive the parent through it.
  Outcome _supervise();

  // The policy step for one crash at `now_ns`; updates rapid_crashes and
  // prints nothing.
  RespawnVerdict _respawn_policy(int64_t now_ns);

  void _remove_pid(int64_t pid);
  int64_t _alive_count() const;
  void _kill_all(int sig) const;

  std::vector<int64_t> pids;
  int64_t worker_index = -1;
  int64_t num_workers;
  int64_t max_respawns;
  int64_t respawns = 0;
  int64_t rapid_crashes = 0;
  int64_t last_fork_ns = 0;
  int64_t last_reaped_index = -1;
  std::optional<reload::MtimeScanner> scanner;
  int64_t poll_ms = 300;
  int64_t reload_generation = 0;
  bool stopped_respawning = false;
  // Under reload: workers that failed and wait for the next change of the
  // watched files to start again (their pid entries are empty).
  int64_t waiting_for_change = 0;

  // How long a reload (or a stop after a configuration error or a failed
  // fork) waits for workers to leave after SIGTERM before SIGKILL.
  int64_t drain_ns = 5'000'000'000;
  // Seams for tests: the fork call and the clock.
  pid_t (*fork_fn)() = &::fork;
  int64_t (*clock_fn)() = &monotonic_ns;

 private:
  enum class Start { kFirst, kRespawn, kReload };
  // Forks the worker for `index`. In the child: resets the signals, empties
  // its copy of the pid table, prints its starting line and returns 0. In
  // the parent: the new pid. Throws after stopping the others when the fork
  // fails.
  pid_t spawn(int64_t index, Start start);
  // After a stop request or a configuration error: SIGTERM (or `sig`) to
  // every worker, drain for drain_ns, then SIGKILL what is left and reap it.
  void stop_and_reap(int sig);
  // Reaps without blocking until every entry is gone or `deadline_ns`
  // passes; false when live entries remain.
  bool drain_until(int64_t deadline_ns);
  // Reaps every child that is left, blocking when none is ready.
  void reap_rest();
  // The common handling of one reaped pid; a worker outcome when a respawn
  // made this process the new worker, a parent outcome when the parent ends.
  // kWaiting: under reload, a failed worker is left for the next change.
  enum class Step { kGoOn, kLiveGone, kWaiting, kChild, kEnd };
  Step handle_reaped(int64_t pid, int status, Outcome& out);
  bool take_reaped(int64_t pid, int status, int64_t& live, Outcome& out);
  Outcome parent_end() const;
  bool stop_requested() const;
  Outcome reload_loop();
  Outcome reap_loop();
  // Step of the reload loop: kill, drain, re-fork. kChild / kEnd as above.
  Step reload(Outcome& out);
};

}  // namespace qv_http::multiworker
