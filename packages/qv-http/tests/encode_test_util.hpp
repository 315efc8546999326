#pragma once
// Compares encoded responses whose date line comes from the clock.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "vintra_http/http/date.hpp"

namespace encode_test {

// Runs `encode`, and checks its bytes equal `want` with "{date}" standing
// for the HTTP date of some second during the call.
template <class Fn>
::testing::AssertionResult encodes_as(Fn encode, const std::string& want) {
  const time_t before = ::time(nullptr);
  const std::vector<uint8_t> got_bytes = encode();
  const time_t after = ::time(nullptr);
  const std::string got(got_bytes.begin(), got_bytes.end());
  std::string last;
  for (time_t t = before; t <= after; ++t) {
    last = want;
    const size_t at = last.find("{date}");
    if (at != std::string::npos) last.replace(at, 6, vintra_http::http::date::http_date_from_unix(t));
    if (got == last) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got:\n" << ::testing::PrintToString(got) << "\nwant:\n"
                                       << ::testing::PrintToString(last);
}

}  // namespace encode_test
