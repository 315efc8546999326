#pragma once
// The --doctor report: facts grouped in sections and a list of checks, each
// failed check carrying the exit status the server itself would use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_wsgi::doctor {

struct Report {
  // Facts, as parallel lists in insertion order.
  std::vector<std::string> sections;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<bool> raw;  // true: the value is already JSON (number, bool, array)
  // Checks, as parallel lists in insertion order.
  std::vector<std::string> check_names;
  std::vector<bool> check_ok;
  std::vector<std::string> check_details;
  std::vector<std::string> check_fixes;
  std::vector<int64_t> check_exits;
  std::string version = "0.16.0";

  void add_fact(std::string_view section, std::string_view key, std::string_view value);
  void add_raw(std::string_view section, std::string_view key, std::string_view value);
  void pass_check(std::string_view name, std::string_view detail);
  void fail_check(std::string_view name, std::string_view detail, std::string_view fix,
                  int64_t exit);

  // The exit of the first failed check, 0 when none failed.
  int64_t exit_code() const;
  // One compact JSON object, no trailing newline.
  std::string render() const;
};

}  // namespace qv_wsgi::doctor
