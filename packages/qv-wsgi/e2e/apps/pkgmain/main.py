"""Found only through the last candidate, MODULE.main:app."""


def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"pkgmain.main:app"]
