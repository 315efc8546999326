/*
 * Checks the JSON text a doctor Report renders: a head of version, ok and exit, then one object
 * per section in the order each section first appears, then the checks array last. exit_code() is
 * the exit of the first failed check, and ok turns false on any failed check, even one whose exit
 * is zero.
 */
#include "qv_wsgi/startup/doctor.hpp"

#include <gtest/gtest.h>

namespace {

using qv_wsgi::doctor::Report;

TEST(DoctorReport, EmptyReportIsOkWithNoSections) {
  Report r;
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.render(), R"({"qvserve":"0.16.0","ok":true,"exit":0,"checks":[]})");
}

// A section keeps the place of its first add, so the later "a" entries land inside "a", ahead of
// "b". add_raw writes its value unquoted, which is why "3" renders as the number 3 and the list as
// JSON.
TEST(DoctorReport, LateFactJoinsItsSectionInInsertionOrder) {
  Report r;
  r.add_fact("a", "k1", "v1");
  r.add_raw("b", "n", "3");
  r.add_raw("a", "list", R"([{"x":"y"}])");
  r.add_fact("a", "k1", "again");  // keys are not merged
  EXPECT_EQ(r.render(),
            R"({"qvserve":"0.16.0","ok":true,"exit":0,"a":{"k1":"v1","list":[{"x":"y"}],)"
            R"("k1":"again"},"b":{"n":3},"checks":[]})");
}

// A later failure does not override an earlier one: exit 2 wins over 78 because "two" was added
// before "three".
TEST(DoctorReport, ExitIsTheFirstFailedCheckInInsertionOrder) {
  Report r;
  r.pass_check("one", "fine");
  r.fail_check("two", "bad", "fix it", 2);
  r.fail_check("three", "worse", "fix that", 78);
  EXPECT_EQ(r.exit_code(), 2);
  EXPECT_EQ(r.render(),
            R"({"qvserve":"0.16.0","ok":false,"exit":2,"checks":[)"
            R"({"name":"one","ok":true,"detail":"fine"},)"
            R"({"name":"two","ok":false,"detail":"bad","fix":"fix it","exit":2},)"
            R"({"name":"three","ok":false,"detail":"worse","fix":"fix that","exit":78}]})");
}

TEST(DoctorReport, EveryStringIsEscapedOntoOneLine) {
  Report r;
  r.version = "v\"1";
  r.add_fact("sec\n", "k\"ey", "line1\nline2\t\"q\" \\ \x01");
  r.fail_check("n\"", "Traceback:\n  \"x\"", "f\r", 1);
  std::string out = r.render();
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out,
            R"({"qvserve":"v\"1","ok":false,"exit":1,"sec\n":{"k\"ey":"line1\nline2\t\"q\" \\ \u0001"},)"
            R"("checks":[{"name":"n\"","ok":false,"detail":"Traceback:\n  \"x\"","fix":"f\r","exit":1}]})");
}

// ok and exit are kept apart: a failure with exit 0 makes ok false while exit_code() stays 0.
TEST(DoctorReport, FailedCheckWithExitZeroStillMakesTheReportNotOk) {
  Report r;
  r.fail_check("odd", "d", "f", 0);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_NE(r.render().find(R"("ok":false,"exit":0)"), std::string::npos);
}

}  // namespace
