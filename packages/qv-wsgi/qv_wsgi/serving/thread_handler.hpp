#pragma once
// serving/: how one process serves: pool threads, executor lanes, topologies.
//
// The shape of the handler a worker thread builds for itself from a
// ThreadContext. The pool and serving-thread bodies are templates over a
// ThreadHandler, so nothing here ties them to one implementation.
#include <concepts>
#include <memory>

#include "qv_wsgi/options/thread_context.hpp"

namespace qv_wsgi::thread_handler {

using cli::ThreadContext;

// A handler type a worker thread can build for itself: H::make(ctx) gives a
// fresh handler owned by the calling thread, or throws with the reason.
template <class H>
concept ThreadHandler = requires(const ThreadContext& ctx) {
  { H::make(ctx) } -> std::same_as<std::unique_ptr<H>>;
};

}  // namespace qv_wsgi::thread_handler
