"""A small Flask application for the end-to-end tests."""
from flask import Flask, jsonify, request

app = Flask(__name__)


@app.get("/")
def index():
    return "Hello from Flask\n"


@app.get("/json")
def as_json():
    return jsonify(args=request.args.to_dict(), ua=request.headers.get("User-Agent"))


@app.post("/echo")
def echo():
    return request.get_data(), 200, {"Content-Type": "application/octet-stream"}


@app.get("/fail")
def fail():
    raise RuntimeError("view failed")


@app.get("/forever")
def forever():
    # A stream with no end: served on the loop it must be cut off, not
    # buffered until memory runs out.
    def chunks():
        while True:
            yield "x" * 65536
    return app.response_class(chunks(), mimetype="text/plain")
