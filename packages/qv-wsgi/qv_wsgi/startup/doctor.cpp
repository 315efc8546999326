/*
 * Collects a doctor report and renders it as one JSON object. add_fact and add_raw append to four
 * parallel fact lists, and pass_check and fail_check append to five parallel check lists, so index
 * i means the same entry in every list of its group. render writes the version, an overall ok flag
 * and exit_code(), then one object per section and then the checks array.
 */
#include "qv_wsgi/startup/doctor.hpp"

#include "qv_core/json_escape.hpp"

namespace qv_wsgi::doctor {

using qv_core::json_escape::escape_json_string_into;

// add_fact and add_raw fill the same four lists and differ only in the raw flag; render pairs them
// by index, so every push here must stay together.
void Report::add_fact(std::string_view section, std::string_view key, std::string_view value) {
  sections.emplace_back(section);
  keys.emplace_back(key);
  values.emplace_back(value);
  raw.push_back(false);
}

void Report::add_raw(std::string_view section, std::string_view key, std::string_view value) {
  sections.emplace_back(section);
  keys.emplace_back(key);
  values.emplace_back(value);
  raw.push_back(true);
}

void Report::pass_check(std::string_view name, std::string_view detail) {
  check_names.emplace_back(name);
  check_ok.push_back(true);
  check_details.emplace_back(detail);
  // A passed check still gets an empty fix and exit 0, so the check lists stay the same length;
  // render leaves out fix and exit for passed checks.
  check_fixes.emplace_back();
  check_exits.push_back(0);
}

void Report::fail_check(std::string_view name, std::string_view detail, std::string_view fix,
                        int64_t exit) {
  check_names.emplace_back(name);
  check_ok.push_back(false);
  check_details.emplace_back(detail);
  check_fixes.emplace_back(fix);
  check_exits.push_back(exit);
}

// The first failure in insertion order decides: checks failing with 2 and then 78 give 2.
int64_t Report::exit_code() const {
  for (size_t i = 0; i < check_ok.size(); ++i)
    if (!check_ok[i]) return check_exits[i];
  return 0;
}

std::string Report::render() const {
  std::string out = "{\"qvserve\":";
  escape_json_string_into(out, version);
  bool ok = true;
  // With no checks at all, ok stays true and exit is 0.
  for (bool passed : check_ok) ok = ok && passed;
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"exit\":" + std::to_string(exit_code());

  // Sections in the order of their first fact; a late fact joins its
  // section's object rather than opening the section again.
  std::vector<std::string_view> order;
  // Example: facts in sections "python", "app", "python" give the order python, app, and the third
  // fact is written inside the single python object.
  for (const auto& s : sections) {
    bool seen = false;
    for (auto o : order) seen = seen || o == s;
    if (!seen) order.push_back(s);
  }
  for (auto section : order) {
    out += ',';
    escape_json_string_into(out, section);
    out += ":{";
    bool first = true;
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sections[i] != section) continue;
      if (!first) out += ',';
      first = false;
      escape_json_string_into(out, keys[i]);
      out += ':';
      // A raw value is appended as it stands, so it must already be valid JSON or the whole report
      // is not.
      if (raw[i])
        out += values[i];
      else
        escape_json_string_into(out, values[i]);
    }
    out += '}';
  }

  out += ",\"checks\":[";
  for (size_t i = 0; i < check_names.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    escape_json_string_into(out, check_names[i]);
    out += check_ok[i] ? ",\"ok\":true" : ",\"ok\":false";
    out += ",\"detail\":";
    escape_json_string_into(out, check_details[i]);
    if (!check_ok[i]) {
      out += ",\"fix\":";
      escape_json_string_into(out, check_fixes[i]);
      out += ",\"exit\":" + std::to_string(check_exits[i]);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace qv_wsgi::doctor
