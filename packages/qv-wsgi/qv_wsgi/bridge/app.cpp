#include "qv_wsgi/bridge/app.hpp"

#include <charconv>

#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/bridge/environ.hpp"
#include "qv_wsgi/bridge/module_text.hpp"
#include "qv_wsgi/bridge/response.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace qv_wsgi::app {

using capi::api;
using capi::PyObject;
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
  if (n < 0) capi::throw_pending();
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

WSGIApp::WSGIApp(const std::string& module, const std::string& server_name, const std::string& server_port,
                 const std::string& attribute, const std::string& project_path, bool multiprocess,
                 bool multithread, const std::string& protocol, bool lifespan,
                 const std::string& script_name) {
  const capi::Api& a = api();
  if (!project_path.empty()) prepend_to_path(project_path);
  Ref mod = Ref::check(a.PyImport_ImportModule(module.c_str()));
  Ref application = Ref::check(a.PyObject_GetAttrString(mod.get(), attribute.c_str()));

  std::vector<Ref> args;
  args.push_back(std::move(application));
  args.push_back(bridge::_py_str(protocol));
  args.push_back(bridge::_py_bool(lifespan));
  Ref answer = bridge.call("set_app", bridge::tuple_of(std::move(args)));
  is_asgi = capi::str_of(answer.get()) == "asgi";
  // A WSGI application is called without run()'s protocol test.
  if (!is_asgi) bridge.run_ = bridge.lookup("_run_wsgi");

  Ref env = Ref::check(a.PyDict_New());
  PyObject* d = env.get();
  bridge::_base_set(d, "SERVER_NAME", bridge::_py_str(server_name));
  bridge::_base_set(d, "SERVER_PORT", bridge::_py_str(server_port));
  {
    // The prefix's bytes in the Latin-1 tunnel, like the PATH_INFO cut from
    // the same path.
    Ref key = bridge::_py_str("SCRIPT_NAME");
    bridge._set_latin1(d, key.get(), script_name);
  }
  bridge::_base_set(d, "REMOTE_ADDR", bridge::_py_str(""));
  bridge::_base_set(d, "wsgi.url_scheme", bridge::_py_str("http"));
  {
    std::vector<Ref> version;
    version.push_back(bridge::_py_int(1));
    version.push_back(bridge::_py_int(0));
    bridge::_base_set(d, "wsgi.version", bridge::tuple_of(std::move(version)));
  }
  Ref sys = Ref::check(a.PyImport_ImportModule("sys"));
  bridge::_base_set(d, "wsgi.errors", Ref::check(a.PyObject_GetAttrString(sys.get(), "stderr")));
  bridge::_base_set(d, "wsgi.multithread", bridge::_py_bool(multithread));
  bridge::_base_set(d, "wsgi.multiprocess", bridge::_py_bool(multiprocess));
  bridge::_base_set(d, "wsgi.run_once", bridge::_py_bool(false));
  // The body is always read whole before the call.
  bridge::_base_set(d, "wsgi.input_terminated", bridge::_py_bool(true));
  // Every request sets these: holding them here gives each copy their
  // slots already, in the order they are set, so setting them replaces a
  // value rather than growing the dict.
  for (PyObject* key : {bridge.key_request_method.get(), bridge.key_path_info.get(), bridge.key_query_string.get(),
                        bridge.key_server_protocol.get()}) {
    if (a.PyDict_SetItem(d, key, bridge::_py_str("").get()) != 0) capi::throw_pending();
  }
  // Room for the request's own keys in every copy. A copy takes the
  // template's table as it is (while at most a third of its entries are
  // deleted), so filler keys grow that table and are deleted again:
  // headers and wsgi.input then go in without the dict growing.
  {
    const capi::Py_ssize_t real = a.PyObject_Length(d);
    if (real < 0) capi::throw_pending();
    std::vector<Ref> fillers;
    for (capi::Py_ssize_t i = 0; i < real / 2; ++i) {
      fillers.push_back(bridge::_py_str(" qv filler " + std::to_string(i)));
      if (a.PyDict_SetItem(d, fillers.back().get(), capi::none()) != 0) capi::throw_pending();
    }
    for (const Ref& key : fillers) {
      if (a.PyDict_DelItem(d, key.get()) != 0) capi::throw_pending();
    }
  }
  bridge.base_environ = std::move(env);

  std::vector<Ref> scope;
  scope.push_back(bridge::_py_str(server_name));
  scope.push_back(bridge::_py_str(server_port));
  scope.push_back(bridge::_py_str(script_name));
  bridge.call("set_scope_base", bridge::tuple_of(std::move(scope)));
  bridge.prefix_len = static_cast<int64_t>(script_name.size());
}

vintra_http::http::response::HTTPResponse WSGIApp::serve(const vintra_http::http::request::HTTPRequest& request) {
  const capi::Api& a = api();
  bridge::PyBridge& b = bridge;
  Ref env = Ref::check(b.dict_copy(b.base_environ.get()));
  PyObject* d = env.get();

  const std::string& path = request.uri.path;
  size_t p = 0;
  if (b.prefix_len >= 1 && static_cast<size_t>(b.prefix_len) <= path.size()) p = static_cast<size_t>(b.prefix_len);
  b.set_cached(d, b.key_request_method.get(), b.method_text, request.method);
  b.set_cached(d, b.key_path_info.get(), b.path_text, std::string_view(path).substr(p));
  b.set_cached(d, b.key_query_string.get(), b.query_text, request.uri.raw_query);
  b.set_cached(d, b.key_server_protocol.get(), b.protocol_text, request.protocol);
  if (!request.peer_address.empty()) {
    b.set_cached(d, b.key_remote_addr.get(), b.addr_text, request.peer_address);
    char port[24];
    auto [end, ec] = std::to_chars(port, port + sizeof port, request.peer_port);
    b.set_cached(d, b.key_remote_port.get(), b.port_text, std::string_view(port, static_cast<size_t>(end - port)));
  }

  const auto& h = request.headers;
  for (int64_t i = 0; i < h.count(); ++i) {
    bridge::EnvKey& entry = b.env_key_at(static_cast<size_t>(i), h.name_at(i).sv());
    if (!entry.key) continue;
    b.set_cached(d, entry.key.get(), entry.last, h.value_at(i).sv());
  }

  std::string_view body_view(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  Ref body_bytes = b._py_bytes_span(body_view);
  PyObject* args[2] = {d, body_bytes.get()};
  PyObject* returned = a.PyObject_Vectorcall(b.run_.get(), args, 2, nullptr);
  if (returned == nullptr) b.throw_app_error();
  Ref result = Ref::steal(returned);

  capi::Py_ssize_t n = a.PyObject_Length(result.get());
  if (n < 0) capi::throw_pending();
  // The bridge module answers with a tuple: its items are read borrowed.
  // Anything else is indexed, with the errors indexing gives.
  const bool tuple = n >= 3 && capi::type_is(result.get(), a.PyTuple_Type);
  Ref held[4];
  auto item = [&](int64_t i) -> PyObject* {
    if (tuple) {
      PyObject* o = a.PyTuple_GetItem(result.get(), static_cast<capi::Py_ssize_t>(i));
      if (o == nullptr) capi::throw_pending();
      return o;
    }
    Ref key = bridge::_py_int(i);
    held[i] = Ref::check(a.PyObject_GetItem(result.get(), key.get()));
    return held[i].get();
  };
  bool streamed = false;
  if (n >= 4) {
    int truth = a.PyObject_IsTrue(item(3));
    if (truth < 0) capi::throw_pending();
    streamed = truth == 1;
  }
  try {
    PyObject* status_obj = item(0);
    std::string_view status_view;
    std::string status_text;
    if (!capi::exact_str_view(status_obj, status_view)) {
      status_text = capi::str_of(status_obj);
      status_view = status_text;
    }
    PyObject* headers = item(1);
    PyObject* body = item(2);
    auto response = response::build_response(b, status_view, headers, body, streamed, request.method == "HEAD");
    b.streamed = streamed;
    return response;
  } catch (...) {
    // The module kept the stream for a caller that now gets an error and
    // will neither pull nor close it.
    if (streamed) {
      try {
        b.stream_close();
      } catch (const capi::PyError&) {
      }
    }
    throw;
  }
}

void WSGIApp::shutdown() noexcept {
  try {
    bridge.call("lifespan_shutdown");
  } catch (...) {
    // Nothing to report: the bridge is going away.
  }
}

}  // namespace qv_wsgi::app
