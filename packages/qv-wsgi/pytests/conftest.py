"""Fixtures shared by the publisher tests."""
from bus_lanes import lanes, page  # noqa: F401 (fixtures for the tests of this folder)
