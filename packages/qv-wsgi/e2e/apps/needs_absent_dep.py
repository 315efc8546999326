"""Imports a module no interpreter has, as an application does when it is
started by a python3 without its dependencies."""
import qv_absent_dependency  # noqa: F401


def application(environ, start_response):
    start_response("200 OK", [])
    return [b"never served"]
