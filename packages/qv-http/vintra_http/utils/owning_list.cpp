/*
 * Prints the abort line for a failed list allocation, naming the site that asked for it, then
 * traps; it never returns.
 */
#include "vintra_http/utils/owning_list.hpp"

#include <string>

#include "qv_core/out.hpp"

namespace vintra_http::utils {

void abort_alloc_failed(AllocSite where) {
  std::string line = "ABORT: ";
  line += where.file;
  line += ':';
  line += std::to_string(where.line);
  line += ": alloc failed: returned a null pointer";
  qv_core::print_line(line);
  __builtin_trap();
}

}  // namespace vintra_http::utils
