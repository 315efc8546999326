"""A WSGI view that holds its connection as a server-sent event stream on
the channel named by ?c= (the qv-hold contract, under --realtime)."""
from urllib.parse import parse_qs


def app(environ, start_response):
    channel = parse_qs(environ.get("QUERY_STRING", "")).get("c", ["news"])[0]
    start_response("200 OK", [("qv-hold", "stream"), ("qv-channel", channel)])
    return [b""]
