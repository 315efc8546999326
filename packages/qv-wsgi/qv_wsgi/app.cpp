/*
 * Two helpers that each start the embedded interpreter before using it. detect_protocol executes
 * the bridge module text in a fresh namespace and calls its detect_spec with the module and
 * attribute names, then picks ASGI or WSGI. prepend_to_path puts a directory at the front of
 * Python's sys.path unless it is already there.
 */
#include "qv_wsgi/app.hpp"

#include "qv_wsgi/interpreter.hpp"
#include "qv_wsgi/module_text.hpp"

namespace qv_wsgi::app {

using capi::api;
using capi::Ref;

bool detect_protocol(const std::string& module, const std::string& attr, const std::string& forced) {
  interpreter::ensure_started();
  const capi::Api& a = api();
  Ref ns = bridge::exec_in_new_namespace(module_text::bridge_module_text());
  Ref key = bridge::_py_str("detect_spec");
  Ref fn = Ref::check(a.PyObject_GetItem(ns.get(), key.get()));
  std::vector<Ref> args;
  args.push_back(bridge::_py_str(module));
  args.push_back(bridge::_py_str(attr));
  Ref t = bridge::tuple_of(std::move(args));
  // detect_spec is called before `forced` is looked at, so it runs even when the protocol is
  // forced. Any forced value other than "wsgi" or "asgi", such as "auto", gives true only when
  // detect_spec answered the string "asgi".
  Ref answer = Ref::check(a.PyObject_CallObject(fn.get(), t.get()));
  if (forced == "wsgi") return false;
  if (forced == "asgi") return true;
  return capi::str_of(answer.get()) == "asgi";
}

void prepend_to_path(const std::string& dir) {
  interpreter::ensure_started();
  const capi::Api& a = api();
  Ref sys = Ref::check(a.PyImport_ImportModule("sys"));
  Ref path = Ref::check(a.PyObject_GetAttrString(sys.get(), "path"));
  capi::Py_ssize_t n = a.PyObject_Length(path.get());
  // A negative length means the query failed, so the pending Python error is raised instead of
  // scanning.
  if (n < 0) capi::throw_pending();
  // Entries are compared by their string form. An exact match returns early, so calling twice with
  // the same directory leaves it in sys.path once.
  for (capi::Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::check(a.PyObject_GetItem(path.get(), bridge::_py_int(i).get()));
    if (capi::str_of(item.get()) == dir) return;
  }
  Ref insert = Ref::check(a.PyObject_GetAttrString(path.get(), "insert"));
  std::vector<Ref> args;
  args.push_back(bridge::_py_int(0));
  args.push_back(bridge::_py_str(dir));
  Ref t = bridge::tuple_of(std::move(args));
  Ref::check(a.PyObject_CallObject(insert.get(), t.get()));
}

}  // namespace qv_wsgi::app
