#include "qv_wsgi/startup/load_failure.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/startup/qvserve.hpp"

namespace qvserve {

namespace {

namespace capi = qv_wsgi::capi;
namespace bridge = qv_wsgi::bridge;

constexpr std::string_view kTracebackMarker = "Traceback (most recent call last)";
constexpr std::string_view kNotFound = "No module named '";
constexpr std::string_view kDependencyNotFound = "ModuleNotFoundError: No module named '";

// What the interpreter says about itself and where an import of `missing`
// looked: a dotted name in its parent package's directories, any other on
// sys.path. Paths are made absolute, as the import resolved them.
constexpr const char* kFacts = R"(import os
import platform
import sys

def facts(missing, app_dir):
    v = sys.version_info
    version = "%s %d.%d.%d" % (platform.python_implementation(), v[0], v[1], v[2])
    parent, _, leaf = missing.rpartition(".")
    if parent:
        places = getattr(sys.modules.get(parent), "__path__", None) or []
    else:
        places = sys.path
    places = [os.path.abspath(str(p) or ".") for p in places]
    return (sys.executable or "", sys.prefix or "", version, leaf,
            os.path.abspath(app_dir or "."), places)
)";

struct Facts {
  std::string executable;
  std::string prefix;
  std::string version;  // "CPython 3.11.2"
  std::string leaf;     // the last part of the missing name
  std::string app_dir;  // absolute
  std::vector<std::string> places;
};

// The quoted name after `prefix` at the start of `why`.
std::optional<std::string> missing_name(std::string_view why, std::string_view prefix) {
  if (why.substr(0, prefix.size()) != prefix) return std::nullopt;
  size_t end = why.find('\'', prefix.size());
  if (end == std::string_view::npos || end == prefix.size()) return std::nullopt;
  return std::string(why.substr(prefix.size(), end - prefix.size()));
}

std::optional<Facts> ask_interpreter(const std::string& missing, const std::string& app_dir) {
  try {
    if (!qv_wsgi::interpreter::started()) return std::nullopt;
    // A failed handler build may come back without the thread state.
    capi::AttachedThreadState attached;
    const capi::Api& a = capi::api();
    capi::Ref ns = bridge::exec_in_new_namespace(kFacts);
    capi::Ref key = bridge::_py_str("facts");
    capi::Ref fn = capi::Ref::check(a.PyObject_GetItem(ns.get(), key.get()));
    std::vector<capi::Ref> args;
    args.push_back(bridge::_py_str(missing));
    args.push_back(bridge::_py_str(app_dir));
    capi::Ref t = bridge::tuple_of(std::move(args));
    capi::Ref answer = capi::Ref::check(a.PyObject_CallObject(fn.get(), t.get()));
    auto item = [&](capi::PyObject* seq, int64_t i) {
      return capi::Ref::check(a.PyObject_GetItem(seq, bridge::_py_int(i).get()));
    };
    Facts f;
    f.executable = capi::str_of(item(answer.get(), 0).get());
    f.prefix = capi::str_of(item(answer.get(), 1).get());
    f.version = capi::str_of(item(answer.get(), 2).get());
    f.leaf = capi::str_of(item(answer.get(), 3).get());
    f.app_dir = capi::str_of(item(answer.get(), 4).get());
    capi::Ref places = item(answer.get(), 5);
    capi::Py_ssize_t n = a.PyObject_Length(places.get());
    if (n < 0) capi::throw_pending();
    for (capi::Py_ssize_t i = 0; i < n; ++i)
      f.places.push_back(capi::str_of(item(places.get(), i).get()));
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "/usr/bin/python3 (CPython 3.11.2, from VELK_PYTHON)"; the prefix is named
// when the executable is not inside it, as with a pyenv shim.
std::string interpreter_words(const Facts& f) {
  std::string exe = f.executable.empty() ? std::string("python3") : f.executable;
  std::string out = exe + " (" + f.version;
  if (!f.prefix.empty() && exe.rfind(f.prefix + "/", 0) != 0) out += " in " + f.prefix;
  const char* velk = std::getenv("VELK_PYTHON");
  if (velk != nullptr && *velk != '\0') return out + ", from VELK_PYTHON)";
  return out + ", the first " + exe.substr(exe.rfind('/') + 1) + " on PATH)";
}

std::string joined(const std::vector<std::string>& items, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) {
    if (i > from) out += ", ";
    out += items[i];
  }
  return out;
}

// "; looked for LEAF.py and LEAF/ in ..." or "" when nothing was searched
// (a dotted name whose parent is a plain module).
std::string where_it_looked(const std::string& missing, const Facts& f) {
  if (f.places.empty()) return "";
  std::string out = "; looked for " + f.leaf + ".py and " + f.leaf + "/ in ";
  if (missing.find('.') != std::string::npos) {
    std::string parent = missing.substr(0, missing.rfind('.'));
    return out + joined(f.places, 0) + " (the package " + parent + ")";
  }
  size_t rest = 0;
  if (f.places.front() == f.app_dir) {
    out += f.app_dir + " (--app-dir) and then ";
    rest = 1;
  }
  out += "the sys.path of " + interpreter_words(f);
  if (rest < f.places.size()) out += ": " + joined(f.places, rest);
  return out;
}

}  // namespace

LoadFailure _load_failure(const qv_wsgi::cli::ServeOptions& opts, std::string_view why) {
  LoadFailure out;
  out.detail = "could not load " + opts.served() + " from " + opts.app_dir + ": " + std::string(why);
  out.fix =
      "check --app-dir and the MODULE[:ATTR] spec; a bare MODULE also tries "
      "MODULE.asgi, MODULE.wsgi, MODULE:app and MODULE.main:app";
  bool traceback = why.find(kTracebackMarker) != std::string_view::npos;
  if (traceback) {
    // The module was found, and something it imports was not.
    std::optional<std::string> missing = missing_name(why, kDependencyNotFound);
    if (!missing) return out;
    std::optional<Facts> f = ask_interpreter(*missing, opts.app_dir);
    if (!f) return out;
    // The traceback's own last newline would leave a blank line before it.
    while (!out.detail.empty() && out.detail.back() == '\n') out.detail.pop_back();
    out.advice = "the interpreter in use, " + interpreter_words(*f) + ", has no module '" +
                 *missing + "'; set VELK_PYTHON to a python3 that has it (a virtualenv's " +
                 "bin/python3, for instance)";
    out.fix = "set VELK_PYTHON to a python3 that has the module '" + *missing +
              "' (a virtualenv's bin/python3, for instance), or install it for " + f->executable;
    return out;
  }
  std::optional<std::string> missing = missing_name(why, kNotFound);
  if (!missing) return out;
  if (std::optional<Facts> f = ask_interpreter(*missing, opts.app_dir))
    out.detail += where_it_looked(*missing, *f);
  return out;
}

void _fail_to_load(const qv_wsgi::cli::ServeOptions& opts, std::string_view why) {
  LoadFailure failure = _load_failure(opts, why);
  std::string message = failure.detail;
  if (!failure.advice.empty()) message += "\nqvserve: " + failure.advice;
  _fail(message, 1);
}

}  // namespace qvserve
