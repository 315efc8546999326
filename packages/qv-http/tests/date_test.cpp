/*
 * Checks http_date_from_unix against a table of Unix seconds and the exact IMF-fixdate text each
 * should give. The table covers the epoch, one second before it, a leap day, year ends, a year
 * that needs five digits, and both int64 extremes.
 */
#include "vintra_http/http/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using vintra_http::http::date::http_date_from_unix;

TEST(HttpDate, Texts) {
  // Each pair is seconds since the epoch and the text wanted. Negative seconds count back before
  // the epoch rather than failing.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {1718445005, "Sat, 15 Jun 2024 09:50:05 GMT"},
      {1760000000, "Thu, 09 Oct 2025 08:53:20 GMT"},
      {1745625600, "Sat, 26 Apr 2025 00:00:00 GMT"},
      {1742169600, "Mon, 17 Mar 2025 00:00:00 GMT"},
      {1738368000, "Sat, 01 Feb 2025 00:00:00 GMT"},
      {1747008000, "Mon, 12 May 2025 00:00:00 GMT"},
      {1748995200, "Wed, 04 Jun 2025 00:00:00 GMT"},
      {1752105600, "Thu, 10 Jul 2025 00:00:00 GMT"},
      {1755043200, "Wed, 13 Aug 2025 00:00:00 GMT"},
      {1757721600, "Sat, 13 Sep 2025 00:00:00 GMT"},
      {1763251200, "Sun, 16 Nov 2025 00:00:00 GMT"},
      {1766620800, "Thu, 25 Dec 2025 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
      // Too large for a broken-down year.
      {INT64_MAX, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {INT64_MIN, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  // Streaming t into the message names the failing row, since EXPECT_EQ goes on through the rest
  // of the table.
  for (const auto& [t, want] : cases) EXPECT_EQ(http_date_from_unix(t), want) << t;
}
