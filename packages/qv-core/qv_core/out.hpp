#pragma once
// Message lines go to descriptor 1 in one write each, never through a stdio
// buffer: several exit paths use _exit, and readers of the pipe must see
// whole lines even when several threads or processes print at once.
#include <string_view>

namespace qv_core {

// Writes `text` followed by "\n" with a single write(2) to descriptor 1
// (retrying only what a short write or EINTR leaves). Errors are ignored:
// there is nobody left to tell.
void print_line(std::string_view text);

// Same without the line end (the bind retries print "." on their own).
void print_raw(std::string_view text);

}  // namespace qv_core
