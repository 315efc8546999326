#pragma once
// qvserve --doctor: the report of what start-up would find, instead of serving.
#include "qv_wsgi/startup/cli.hpp"
#include "qv_wsgi/startup/doctor.hpp"

namespace qvserve {

// Runs the checks, starts the interpreter and resolves the application (its
// module's top-level code runs); binds, forks and starts nothing. Resolution
// writes what it found into `opts`.
qv_wsgi::doctor::Report _doctor_report(qv_wsgi::cli::ServeOptions& opts);

// Prints the report as one line and returns its exit status.
int _run_doctor(qv_wsgi::cli::ServeOptions& opts);

}  // namespace qvserve
