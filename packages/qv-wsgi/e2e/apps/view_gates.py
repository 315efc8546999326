"""Gates a test holds its views with: a view marks the file `started` once
it runs, and waits for the file `until` that the test creates. The limit
only ends the wait of a test that died."""
import os
import time


def mark(path):
    """Creates `path` whole (written aside, then renamed), with the pid."""
    part = path + ".part"
    with open(part, "w") as f:
        f.write(str(os.getpid()))
    os.rename(part, path)


def wait_for(path, limit=120):
    deadline = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)
