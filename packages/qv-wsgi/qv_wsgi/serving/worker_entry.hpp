#pragma once
// The frame every worker thread runs (blocking-pool, ASGI executor and
// serving threads): take the interpreter, run the thread's serve routine,
// report an error as one line instead of letting it leave the thread, give
// the interpreter back, and store the status as the very last act, so a
// joiner that sees it knows the thread no longer holds the interpreter.
#include <cstdint>
#include <string>

#include "qv_http/process/threads.hpp"

namespace qv_wsgi::worker_entry {

using qv_http::threads::ThreadBlock;

enum class WorkerKind { Pool, Executor, Serving };

// "blocking-thread[i]", "asgi-executor" or "thread[i]".
std::string worker_prefix(WorkerKind kind, int64_t index);

// The serve routine of one kind of thread; throws to end the thread with
// an error.
using ServeFn = void (*)(ThreadBlock& block);

// The pthread start routine's body: `arg` is the thread's ThreadBlock.
// Prints "<prefix> raised: <text>" when `serve` throws; stores status 0 or
// -1 after releasing the interpreter. Always returns null.
void* run_worker(void* arg, WorkerKind kind, ServeFn serve) noexcept;

}  // namespace qv_wsgi::worker_entry
