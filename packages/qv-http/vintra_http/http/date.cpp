/*
 * Formats Unix seconds as an IMF-fixdate in UTC. It breaks the time down with gmtime_r and appends
 * each field to one string.
 */
#include "vintra_http/http/date.hpp"

#include <ctime>

namespace vintra_http::http::date {

namespace {

// Zero-pads small values to two digits, so 7 becomes "07".
void append_two(std::string& out, int v) {
  if (v < 10) out.push_back('0');
  out += std::to_string(v);
}

}  // namespace

std::string http_date_from_unix(int64_t seconds) {
  // Both tables stop one entry short: a weekday index of 6 falls through the range test to "Sat",
  // and a month index of 11 falls through to "Dec".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov"};
  // gmtime_r: several loops of one process format dates at the same time.
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";

  std::string out;
  out.reserve(32);
  out += (tm.tm_wday >= 0 && tm.tm_wday <= 5) ? kDays[tm.tm_wday] : "Sat";
  out += ", ";
  append_two(out, tm.tm_mday);
  out += ' ';
  out += (tm.tm_mon >= 0 && tm.tm_mon <= 10) ? kMonths[tm.tm_mon] : "Dec";
  out += ' ';
  // tm_year counts from 1900, and it is widened to int64_t before the addition.
  out += std::to_string(static_cast<int64_t>(tm.tm_year) + 1900);
  out += ' ';
  append_two(out, tm.tm_hour);
  out += ':';
  append_two(out, tm.tm_min);
  out += ':';
  append_two(out, tm.tm_sec);
  out += " GMT";
  return out;
}

}  // namespace vintra_http::http::date
