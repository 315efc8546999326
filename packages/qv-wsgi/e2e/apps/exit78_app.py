"""Stands for a configuration error a worker would meet again on every
start: it says why and exits with status 78 while it is imported."""
import os

os.write(1, b"exit78_app: this configuration cannot be served\n")
os._exit(78)
