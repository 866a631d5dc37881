"""The suite's memory guard: no test process may need more than 2 GiB.

At the end of the run the peak resident memory of the test process and of
the largest child process it waited for is reported; a run in which either
went beyond the limit fails, naming the test during which it first did.
SUITE_MEMORY_LIMIT_MIB sets another limit (for the guard's own test).
"""
import os

import pytest

try:
    import resource
except ImportError:  # Windows: no getrusage
    resource = None

LIMIT = int(os.environ.get("SUITE_MEMORY_LIMIT_MIB", "2048")) * 2**20
_over = []  # (test, which process, peak) where the limit was first passed


def _peaks():
    # ru_maxrss counts KiB on Linux and the BSDs, bytes on macOS.
    unit = 1 if os.uname().sysname == "Darwin" else 1024
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * unit
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * unit
    return {"test process": own, "largest child process": children}


def _mib(n):
    return f"{n / 2**20:.0f} MiB"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    yield
    if resource is None:
        return
    for which, peak in _peaks().items():
        if peak > LIMIT and all(w != which for _, w, _ in _over):
            _over.append((item.nodeid, which, peak))


def pytest_sessionfinish(session, exitstatus):
    if _over and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if resource is None:
        return
    peaks = _peaks()
    terminalreporter.write_line(
        "peak resident memory: " + ", ".join(f"{which} {_mib(peak)}" for which, peak in peaks.items())
        + f" (limit {_mib(LIMIT)} each)")
    for test, which, peak in _over:
        terminalreporter.write_line(f"MEMORY LIMIT: the {which} reached {_mib(peak)} by the end of {test}",
                                    red=True, bold=True)
