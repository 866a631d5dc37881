"""Shared test plumbing: where the built packages are, and child interpreters.

Each extension module may be initialised once per process, so a test that
needs a fresh import runs its code in a child interpreter (`run_child`).
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The memory guard's hooks, run for the whole suite.
from memory_guard import pytest_runtest_protocol, pytest_sessionfinish, pytest_terminal_summary  # noqa: F401

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
BUILD_PYTHON = BUILD / "python"

if str(BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(BUILD_PYTHON))


def child_env(import_root=BUILD_PYTHON, extra=None):
    env = dict(os.environ)
    parts = [str(import_root)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra or {})
    return env


def run_child(code, *, import_root=BUILD_PYTHON, cwd=None, timeout=120, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, encoding="utf-8", cwd=cwd,
        env=child_env(import_root, env), timeout=timeout,
    )


@pytest.fixture
def child():
    return run_child
