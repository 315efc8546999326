#pragma once
// Reports of a request whose application raised: the error's text on the
// reporting line, then the traceback of where it was raised, if one came
// with it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qv_core {

// An error that may carry the formatted traceback of the code that raised
// it, and the text its report line shows ("Class: text"), which what()
// leaves out. Both are empty for the server's own errors.
class TracedError : public std::runtime_error {
 public:
  explicit TracedError(const std::string& what) : std::runtime_error(what) {}
  explicit TracedError(const char* what) : std::runtime_error(what) {}
  TracedError(const std::string& what, std::string headline, std::string trace)
      : std::runtime_error(what), headline_(std::move(headline)), trace_(std::move(trace)) {}
  const std::string& headline() const noexcept { return headline_; }
  const std::string& trace() const noexcept { return trace_; }

 private:
  std::string headline_;
  std::string trace_;
};

// `prefix` and `text` on one line (CR and LF become blanks, so the text
// cannot forge lines of its own), then the lines of `trace`, all in one
// write so that concurrent reporters never interleave.
void report_raised(std::string_view prefix, std::string_view text, std::string_view trace);

// Same for a caught error: its what(), or for a TracedError its headline
// (when it has one) and its trace.
void report_raised(std::string_view prefix, const std::exception& e);

}  // namespace qv_core
