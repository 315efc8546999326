#pragma once
// Starts the embedded interpreter the way every test expects: Debian's
// /usr/bin/python3, whose dist-packages hold the framework fixtures.
#include <stdlib.h>

#include <string>
#include <vector>

#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"

namespace qv_test {

inline void start_python() {
  ::setenv("VELK_PYTHON", "/usr/bin/python3", 1);
  qv_wsgi::interpreter::ensure_started();
}

// tests/fixtures, found beside this header. A compiler cache may have
// made __FILE__ relative to the build directory.
inline std::string fixtures_dir() {
  std::string here = __FILE__;
#ifdef QV_TEST_BINARY_DIR
  if (!here.empty() && here[0] != '/') here = std::string(QV_TEST_BINARY_DIR) + "/" + here;
#endif
  return here.substr(0, here.rfind('/')) + "/fixtures";
}

// Executes `code` in a fresh namespace and returns str() of its global
// `result`.
inline std::string py_eval(const std::string& code) {
  using qv_wsgi::capi::Ref;
  Ref ns = qv_wsgi::bridge::exec_in_new_namespace(code);
  Ref key = qv_wsgi::bridge::_py_str("result");
  Ref v = Ref::check(qv_wsgi::capi::api().PyObject_GetItem(ns.get(), key.get()));
  return qv_wsgi::capi::str_of(v.get());
}

// Calls ns[name](*args) on a bridge's namespace and returns str() of it.
inline std::string call_str(const qv_wsgi::bridge::PyBridge& b, const char* name,
                            std::vector<qv_wsgi::capi::Ref> args = {}) {
  qv_wsgi::capi::Ref r = b.call(name, qv_wsgi::bridge::tuple_of(std::move(args)));
  return qv_wsgi::capi::str_of(r.get());
}

}  // namespace qv_test
