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
