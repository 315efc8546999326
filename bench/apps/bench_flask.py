"""Flask hello-world for bench/wsgi_vs_gunicorn.sh."""
from flask import Flask

app = Flask(__name__)


@app.get("/")
def hello():
    return "Hello, World!"
