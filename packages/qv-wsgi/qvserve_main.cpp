// The qvserve program; all of start-up lives in qv_wsgi/qvserve so that tests
// can link it.
#include "qv_wsgi/startup/qvserve.hpp"

int main(int argc, char** argv) { return qvserve::main(argc, argv); }
