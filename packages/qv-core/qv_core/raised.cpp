/*
 * Builds a raised error's report as one string and hands it to print_line, so the line and its
 * traceback leave in a single write; the exception overload picks the text and trace, then defers
 * to the string overload.
 */
#include "qv_core/raised.hpp"

#include "qv_core/out.hpp"

namespace qv_core {

void report_raised(std::string_view prefix, std::string_view text, std::string_view trace) {
  std::string out;
  out.reserve(prefix.size() + text.size() + trace.size() + 1);
  out.append(prefix);
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  if (!trace.empty()) {
    out.push_back('\n');
    // A CR would let a line overwrite what a terminal shows of the one before.
    for (char c : trace) out.push_back(c == '\r' ? ' ' : c);
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  print_line(out);
}

void report_raised(std::string_view prefix, const std::exception& e) {
  const auto* traced = dynamic_cast<const TracedError*>(&e);
  if (traced == nullptr) {
    report_raised(prefix, e.what(), {});
    return;
  }
  // An empty headline falls back to what(), so a TracedError made with only a message reports like
  // any other exception.
  const std::string_view text = traced->headline().empty() ? std::string_view(e.what()) : traced->headline();
  report_raised(prefix, text, traced->trace());
}

}  // namespace qv_core
