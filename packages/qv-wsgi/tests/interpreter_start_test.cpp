// Interpreter start-up failures, each in a fresh child process: the start
// happens once per process and its failure sticks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/bridge/interpreter.hpp"
#include "qv_wsgi/bridge/threaded.hpp"

namespace {

namespace interpreter = qv_wsgi::interpreter;

// Runs `body` in a child with the given environment changes (a null value
// unsets) and returns what it wrote.
std::string in_child(std::vector<std::pair<const char*, const char*>> env, std::string (*body)()) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (auto& [name, value] : env) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::string out = body();
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string start_twice() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    try {
      interpreter::ensure_started();
      out += "started;";
    } catch (const interpreter::StartError& e) {
      out += std::string(e.what()) + ";";
    }
  }
  // Every entry that needs the interpreter reports the same failure.
  try {
    qv_wsgi::threaded::probe_free_threading();
  } catch (const std::exception& e) {
    out += std::string("probe: ") + e.what() + ";";
  }
  try {
    qv_wsgi::app::detect_protocol("m", "app", "auto");
  } catch (const std::exception& e) {
    out += std::string("detect: ") + e.what();
  }
  return out;
}

// A regular file that is no library at all, at an absolute path: __FILE__
// is relative when the build maps source paths (ccache's base directory),
// and the test does not run where it was compiled.
std::string not_a_library() {
  static std::string path = [] {
    char name[] = "/tmp/qv_not_a_library_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) {
      const char text[] = "not a shared library\n";
      (void)!::write(fd, text, sizeof text - 1);
      ::close(fd);
    }
    return std::string(name);
  }();
  return path;
}

TEST(InterpreterStart, FailuresAreReportedAndSticky) {
  const std::string junk = not_a_library();
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string why;
  };
  const Case cases[] = {
      {{{"VELK_PYTHON", "/nonexistent/python3"}}, "VELK_PYTHON is not a regular file (/nonexistent/python3): give it the path of an interpreter, for instance the output of `command -v python3`"},
      {{{"VELK_PYTHON", "/usr/bin/python3"}, {"VELK_PYTHON_LIBRARY", "/nonexistent/libpython.so"}},
       "libpython is not a regular file: /nonexistent/libpython.so"},
      {{{"VELK_PYTHON", "/usr/bin/python3"}, {"VELK_PYTHON_LIBRARY", junk.c_str()}},
       "cannot load " + junk + ": " + junk + ": file too short"},
      {{{"VELK_PYTHON", "/bin/true"}, {"VELK_PYTHON_LIBRARY", nullptr}},
       "/bin/true reports no shared libpython (a build without --enable-shared?)"},
      {{{"VELK_PYTHON", nullptr}, {"PATH", "/nonexistent"}}, "no python3 or python found on PATH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_child(c.env, start_twice),
              c.why + ";" + c.why + ";probe: " + c.why + ";detect: " + c.why);
  }
  ::unlink(junk.c_str());
}

std::string g_cwd;

std::string find_from_cwd() {
  if (::chdir(g_cwd.c_str()) != 0) return "chdir failed";
  try {
    return interpreter::find_python();
  } catch (const interpreter::StartError& e) {
    return e.what();
  }
}

TEST(InterpreterStart, NoPathSearchesNoDirectory) {
  // An unset or empty PATH names no directory: a python3 lying in the
  // working directory is not taken for the interpreter.
  char dir[] = "/tmp/qv_cwd_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  g_cwd = dir;
  std::string fake = g_cwd + "/python3";
  FILE* f = ::fopen(fake.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::fputs("#!/bin/sh\n", f);
  ::fclose(f);
  ::chmod(fake.c_str(), 0755);
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(in_child({{"VELK_PYTHON", nullptr}, {"PATH", path}}, find_from_cwd),
              "no python3 or python found on PATH");
  }
  // An empty entry inside PATH still means the working directory.
  EXPECT_EQ(in_child({{"VELK_PYTHON", nullptr}, {"PATH", "/nonexistent:"}}, find_from_cwd), "./python3");
  ::unlink(fake.c_str());
  ::rmdir(dir);
}

TEST(InterpreterStart, LibraryWithoutTheCApiIsRefused) {
  std::string out = in_child({{"VELK_PYTHON", "/usr/bin/python3"},
                              {"VELK_PYTHON_LIBRARY", "/lib/x86_64-linux-gnu/libz.so.1"}},
                             [] {
                               try {
                                 interpreter::ensure_started();
                               } catch (const interpreter::StartError& e) {
                                 return std::string(e.what());
                               }
                               return std::string("started");
                             });
  EXPECT_EQ(out, "/lib/x86_64-linux-gnu/libz.so.1 lacks the CPython symbol Py_IsInitialized");
}

TEST(InterpreterStart, StartsAndExportsTheLocation) {
  std::string out = in_child({{"VELK_PYTHON", "/usr/bin/python3"}, {"VELK_PYTHON_LIBRARY", nullptr},
                              {"PYTHONPATH", "/some/where"}},
                             [] {
                               interpreter::ensure_started();
                               return std::string(::getenv("VELK_PYTHON_LIBRARY")) + "|" +
                                      ::getenv("PYTHONEXECUTABLE") + "|" + ::getenv("PYTHONPATH");
                             });
  EXPECT_EQ(out, "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0|/usr/bin/python3|" +
                     interpreter::program_dir() + ":/some/where");
}

}  // namespace
