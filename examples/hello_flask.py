"""A tiny Flask application: ./dev.sh serve runs it on http://127.0.0.1:8000."""
from flask import Flask, jsonify, request

app = Flask(__name__)


@app.get("/")
def hello():
    return "Hello from Flask on qvserve!\n"


@app.get("/hello/<name>")
def hello_name(name):
    return jsonify(greeting=f"Hello, {name}!", query=request.args.to_dict())


@app.post("/echo")
def echo():
    return request.get_data(), 200, {"Content-Type": request.content_type or "text/plain"}
