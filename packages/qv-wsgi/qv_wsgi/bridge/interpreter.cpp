#include "qv_wsgi/bridge/interpreter.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "qv_wsgi/bridge/capi.hpp"

namespace qv_wsgi::interpreter {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string on_path(const std::string& name) {
  std::string path = env("PATH");
  // No PATH names no directory; only an empty entry inside one means ".".
  if (path.empty()) return {};
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Single-quoted for /bin/sh: every ' becomes '\''.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Prints the first shared libpython that exists among the places a CPython
// build records. Written without double quotes, backslashes or dollars so
// it can travel inside a double-quoted shell word.
constexpr const char* kLibraryProbe =
    "import os,sys,sysconfig;"
    "g=sysconfig.get_config_var;"
    "names=[n for n in (g('INSTSONAME'),g('LDLIBRARY')) if n and not n.endswith('.a')];"
    "dirs=[d for d in (g('LIBDIR'),g('LIBPL'),os.path.join(sys.base_prefix,'lib')) if d];"
    "hits=[os.path.join(d,n) for d in dirs for n in names if os.path.isfile(os.path.join(d,n))];"
    "print(hits[0] if hits else '')";

std::string strip_whitespace(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

std::once_flag g_once;
bool g_started = false;
std::string g_error;

void start_now() {
  std::string python = find_python();
  std::string library = find_library(python);
  ::setenv("VELK_PYTHON_LIBRARY", library.c_str(), 1);
  ::setenv("PYTHONEXECUTABLE", python.c_str(), 1);
  std::string dir = program_dir();
  if (!dir.empty()) {
    std::string old = env("PYTHONPATH");
    std::string value = old.empty() ? dir : dir + ":" + old;
    ::setenv("PYTHONPATH", value.c_str(), 1);
  }

  // Global, so that extension modules (_ssl, _json, ...) find the C API.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw StartError("cannot load " + library + ": " + (why ? why : "dlopen failed"));
  }
  capi::Api table;
  std::string missing = capi::bind_api(handle, table);
  if (!missing.empty()) {
    throw StartError(library + " lacks the CPython symbol " + missing);
  }
  if (table.Py_IsInitialized() == 0) {
    // The program name lets CPython find its prefix beside the interpreter
    // and report it as sys.executable.
    wchar_t* name = nullptr;
    if (table.Py_SetProgramName != nullptr && table.Py_DecodeLocale != nullptr) {
      name = table.Py_DecodeLocale(python.c_str(), nullptr);
      if (name != nullptr) table.Py_SetProgramName(name);
    }
    // 0: no Python signal handlers; SIGINT and SIGTERM belong to the server.
    // Without them SIGPIPE would keep its default action, and an
    // application writing to a closed pipe or socket would kill the whole
    // worker instead of getting BrokenPipeError, as under plain CPython.
    struct sigaction current;
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    table.Py_InitializeEx(0);
    // CPython copied the name when it was set.
    if (name != nullptr && table.PyMem_RawFree != nullptr) table.PyMem_RawFree(name);
    if (table.Py_IsInitialized() == 0) throw StartError("CPython failed to initialise");
  }
  capi::install_api(table);
}

}  // namespace

std::string find_python() {
  std::string velk = env("VELK_PYTHON");
  if (!velk.empty()) {
    // The text after the last colon says what to do: a bare command name is the usual slip.
    if (!is_regular_file(velk)) {
      throw StartError("VELK_PYTHON is not a regular file (" + velk +
                       "): give it the path of an interpreter, for instance the output of `command -v python3`");
    }
    return velk;
  }
  for (const char* name : {"python3", "python"}) {
    std::string found = on_path(name);
    if (!found.empty()) return found;
  }
  throw StartError("no python3 or python found on PATH");
}

std::string find_library(const std::string& python) {
  std::string lib = env("VELK_PYTHON_LIBRARY");
  if (lib.empty()) {
    std::string cmd = shell_quote(python) + " -c \"" + kLibraryProbe + "\" 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw StartError("cannot run " + python + " to locate libpython");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    lib = strip_whitespace(out);
    if (lib.empty()) {
      throw StartError(python + " reports no shared libpython (a build without --enable-shared?)");
    }
  }
  if (!is_regular_file(lib)) throw StartError("libpython is not a regular file: " + lib);
  return lib;
}

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void ensure_started() {
  std::call_once(g_once, [] {
    try {
      start_now();
      g_started = true;
    } catch (const std::exception& e) {
      g_error = e.what();
    }
  });
  if (!g_started) throw StartError(g_error);
}

bool started() { return capi::api_ready(); }

}  // namespace qv_wsgi::interpreter

// The interpreter lives until the process ends and is never finalised (the
// server exits with _exit, workers fork from it), so what CPython, its
// extension modules and the libraries they load still hold at exit is not a
// leak of ours. LeakSanitizer reads this hook in sanitizer builds; elsewhere
// nothing calls it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\n"
         "leak:.cpython-\n"
         "leak:libcrypto\n"
         "leak:libssl\n";
}
