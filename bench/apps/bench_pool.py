"""Views for bench/blocking_pool.sh: hello, a 50 ms sleep, and CPU-bound
Python that holds the interpreter."""
import time

from flask import Flask

app = Flask(__name__)


@app.get("/")
def hello():
    return "Hello, World!"


@app.get("/sleep")
def sleep():
    time.sleep(0.05)
    return "slept"


@app.get("/cpu")
def cpu():
    n = 0
    for i in range(2_000_000):
        n += i * i
    return str(n)
