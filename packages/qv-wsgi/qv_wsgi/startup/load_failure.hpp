#pragma once
// Why the application could not be loaded, in words a newcomer can act on:
// which interpreter ran the import and where it looked.
#include <string>
#include <string_view>

#include "qv_wsgi/startup/cli.hpp"

namespace qvserve {

struct LoadFailure {
  // "could not load SPEC from DIR: WHY"; a module missing from the search
  // path ends with where the import looked.
  std::string detail;
  // A line after the detail (no prefix), or "": set when the application
  // imports a module the interpreter in use lacks, naming that interpreter
  // and VELK_PYTHON.
  std::string advice;
  // What to change (the doctor's "fix").
  std::string fix;
};

// `why` is the resolution's error text. The interpreter is asked about
// itself only for a missing module; a failing question leaves the plain text.
LoadFailure _load_failure(const qv_wsgi::cli::ServeOptions& opts, std::string_view why);

// The start-up's report of _load_failure: one write, then _exit(1).
[[noreturn]] void _fail_to_load(const qv_wsgi::cli::ServeOptions& opts, std::string_view why);

}  // namespace qvserve
