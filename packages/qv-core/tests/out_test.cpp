/*
 * Checks by capturing descriptor 1 through a pipe: print_line ends each text with a newline, even
 * an empty one, and print_raw adds none.
 */
#include "qv_core/out.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Captures what the functions write to descriptor 1 through a pipe.
std::string capture(void (*fn)()) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  int saved = ::dup(1);
  ::dup2(p[1], 1);
  ::close(p[1]);
  fn();
  ::dup2(saved, 1);
  ::close(saved);
  // Once descriptor 1 is restored, no write end remains, so read hits end of file after everything
  // fn wrote.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return got;
}

TEST(PrintLine, WholeLinesWithNewline) {
  EXPECT_EQ(capture([] {
              qv_core::print_line("one");
              qv_core::print_line("");
              qv_core::print_raw(".");
              qv_core::print_line("two");
            }),
            "one\n\n.two\n");
}

}  // namespace
