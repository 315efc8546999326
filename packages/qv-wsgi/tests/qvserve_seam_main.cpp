// qvserve as the tests build it: the same program, except that the threaded
// start can be told what the interpreter says about free threading, so that
// serving threads run (one at a time) on a CPython that keeps the GIL.
// QV_TEST_FREE_THREADING: "off" = a free-threaded build with the GIL off,
// "on" = a free-threaded build with the GIL on; unset = ask the interpreter.
#include <cstdlib>
#include <string>

#include "qv_wsgi/startup/qvserve.hpp"
#include "qv_wsgi/startup/serve_threaded.hpp"

namespace {

qv_wsgi::threaded::FreeThreadingInfo told() {
  qv_wsgi::threaded::FreeThreadingInfo info = qv_wsgi::threaded::probe_free_threading();
  const char* v = std::getenv("QV_TEST_FREE_THREADING");
  std::string mode = v ? v : "";
  if (mode == "off" || mode == "on") {
    info.free_threaded = true;
    info.gil_enabled = mode == "on";
  }
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  qvserve::_set_free_threading_probe(&told);
  return qvserve::main(argc, argv);
}
