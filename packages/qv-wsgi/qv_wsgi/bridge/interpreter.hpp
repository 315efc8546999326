#pragma once
// Finding, loading and starting the process's one CPython.
//
// The interpreter is VELK_PYTHON, else the first python3, then python, on
// PATH. Its shared libpython is VELK_PYTHON_LIBRARY, else whatever a probe
// run of that interpreter prints. The library is loaded RTLD_GLOBAL (the
// standard extension modules resolve their C-API symbols against it) and
// every function we call is bound by name.
#include <stdexcept>
#include <string>

namespace qv_wsgi::interpreter {

// Start-up of the interpreter failed; what() says why.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interpreter executable to use (VELK_PYTHON, else PATH). Throws StartError.
std::string find_python();

// The shared libpython of `python`, from VELK_PYTHON_LIBRARY or a probe run.
// Throws StartError when it names no regular file.
std::string find_library(const std::string& python);

// The directory of the running program ("" when it cannot be read).
std::string program_dir();

// Starts the interpreter on first use: locates and loads libpython, binds
// the C API, sets PYTHONEXECUTABLE, VELK_PYTHON_LIBRARY and PYTHONPATH, and
// initialises CPython without its signal handlers. The calling thread then
// holds the thread state. Later calls return at once, or throw the first
// call's error again. Call it first from the main thread, before any other
// thread exists.
void ensure_started();

bool started();

}  // namespace qv_wsgi::interpreter
