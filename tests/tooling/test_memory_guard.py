"""The suite's memory guard (tests/memory_guard.py), run on suites of its own."""
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="getrusage is POSIX")

BIG = 256  # MiB that a test of the scratch suite makes resident
CHILD = f"""
    import subprocess, sys
    def test_child():
        subprocess.run([sys.executable, "-c", "b = b'x' * ({BIG} * 2**20)"], check=True)
"""
OWN = f"""
    def test_own():
        b = b"x" * ({BIG} * 2**20)
        assert len(b)
"""


def run_suite(tmp_path, body, limit_mib=None):
    (tmp_path / "conftest.py").write_text(
        "from memory_guard import pytest_runtest_protocol, pytest_sessionfinish, pytest_terminal_summary\n")
    (tmp_path / "test_scratch.py").write_text(textwrap.dedent(body) + "\n\ndef test_small():\n    pass\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO / "tests"), env.get("PYTHONPATH")]))
    env.pop("SUITE_MEMORY_LIMIT_MIB", None)
    if limit_mib is not None:
        env["SUITE_MEMORY_LIMIT_MIB"] = str(limit_mib)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)


@pytest.mark.parametrize("body, which, test", [
    (OWN, "test process", "test_own"),
    (CHILD, "largest child process", "test_child"),
])
def test_a_process_beyond_the_limit_fails_the_run_and_is_named(tmp_path, body, which, test):
    result = run_suite(tmp_path, body, limit_mib=BIG - 100)
    assert "2 passed" in result.stdout, result.stdout
    assert result.returncode == 1, result.stdout
    assert f"MEMORY LIMIT: the {which} reached" in result.stdout
    assert f"by the end of test_scratch.py::{test}" in result.stdout


@pytest.mark.parametrize("body", [OWN, CHILD], ids=["own", "child"])
def test_within_the_limit_the_run_passes_and_reports_its_peaks(tmp_path, body):
    result = run_suite(tmp_path, body)
    assert result.returncode == 0, result.stdout + result.stderr
    [line] = [l for l in result.stdout.splitlines() if l.startswith("peak resident memory:")]
    assert "(limit 2048 MiB each)" in line and "MEMORY LIMIT" not in result.stdout
    peaks = dict(re.findall(r"(test process|largest child process) (\d+) MiB", line))
    assert int(peaks["test process" if body is OWN else "largest child process"]) >= BIG
