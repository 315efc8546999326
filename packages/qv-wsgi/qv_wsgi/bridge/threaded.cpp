/*
 * Runs a small Python probe in a fresh namespace and turns its three-string answer into
 * FreeThreadingInfo: the interpreter version, whether the build sets Py_GIL_DISABLED, and whether
 * the GIL is enabled right now.
 */
#include "qv_wsgi/bridge/threaded.hpp"

#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"

namespace qv_wsgi::threaded {

namespace {

// An interpreter without sys._is_gil_enabled counts as GIL-enabled. Every answer is a string, so
// the C++ side only compares text.
constexpr const char* kProbe = R"(import sys
import sysconfig

def info():
    v = sys.version_info
    ft = "1" if sysconfig.get_config_var("Py_GIL_DISABLED") else "0"
    check = getattr(sys, "_is_gil_enabled", None)
    gil = "True" if check is None or check() else "False"
    return ("%d.%d.%d" % (v[0], v[1], v[2]), ft, gil)
)";

}  // namespace

FreeThreadingInfo probe_free_threading() {
  interpreter::ensure_started();
  const capi::Api& a = capi::api();
  capi::Ref ns = bridge::exec_in_new_namespace(kProbe);
  capi::Ref key = bridge::_py_str("info");
  capi::Ref fn = capi::Ref::check(a.PyObject_GetItem(ns.get(), key.get()));
  capi::Ref answer = capi::Ref::check(a.PyObject_CallObject(fn.get(), nullptr));
  FreeThreadingInfo out;
  capi::Ref item0 = capi::Ref::check(a.PyObject_GetItem(answer.get(), bridge::_py_int(0).get()));
  capi::Ref item1 = capi::Ref::check(a.PyObject_GetItem(answer.get(), bridge::_py_int(1).get()));
  capi::Ref item2 = capi::Ref::check(a.PyObject_GetItem(answer.get(), bridge::_py_int(2).get()));
  out.version = capi::str_of(item0.get());
  // Any text other than "1" here, or "True" below, leaves the flag false.
  out.free_threaded = capi::str_of(item1.get()) == "1";
  out.gil_enabled = capi::str_of(item2.get()) == "True";
  return out;
}

}  // namespace qv_wsgi::threaded
