#pragma once
// WSGIApp: one mounted application with its own bridge. Also the start-up
// queries that classify an application and set up sys.path.
#include <string>

#include "qv_wsgi/bridge/bridge.hpp"

namespace vintra_http::http::request {
struct HTTPRequest;
}
namespace vintra_http::http::response {
struct HTTPResponse;
}

namespace qv_wsgi::app {

// Imports module:attr in a throw-away namespace and classifies the object;
// true means ASGI. `forced` ("auto", "wsgi", "asgi") replaces only the
// answer: the import and the callable check always run. Throws with the
// text of what the bridge module's detect_spec raised.
bool detect_protocol(const std::string& module, const std::string& attr, const std::string& forced);

// Puts `dir` in front of sys.path unless an entry equals it already.
void prepend_to_path(const std::string& dir);

class WSGIApp {
 public:
  WSGIApp(const std::string& module, const std::string& server_name, const std::string& server_port,
          const std::string& attribute, const std::string& project_path, bool multiprocess,
          bool multithread, const std::string& protocol, bool lifespan,
          const std::string& script_name);
  WSGIApp(WSGIApp&&) noexcept = default;
  WSGIApp& operator=(WSGIApp&&) noexcept = default;

  // One request through the application. Records in bridge.streamed
  // whether the response's body is to be pulled with stream_next.
  vintra_http::http::response::HTTPResponse serve(const vintra_http::http::request::HTTPRequest& request);

  // Completes the lifespan; never fails.
  void shutdown() noexcept;

  bridge::PyBridge bridge;
  bool is_asgi = false;
};

}  // namespace qv_wsgi::app
