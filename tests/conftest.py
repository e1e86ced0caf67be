"""Fixtures shared by the test modules."""

import faulthandler

import pytest


@pytest.fixture
def deadlock_watchdog():
    # A run that never gives the interpreter lock back, or workers blocked on it,
    # cannot be interrupted from Python: end the process with a traceback of
    # every thread rather than hang the suite.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
