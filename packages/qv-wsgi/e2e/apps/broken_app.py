raise RuntimeError("broken_app fails while it is imported")
