"""S7: the host's older regression script, run by the same interpreter; and
how both sections that start programs call subprocess."""
import os
import subprocess
import sys
import textwrap

import pytest

from audit_expect import BANNER, S7_RESULT, text, transcript, upto

# Records each subprocess.run call; `raise_timeout` makes the timed one
# expire at once instead of waiting for it.
SPY = textwrap.dedent("""
    import subprocess
    RUNS = []
    _run = subprocess.run
    def spy(*args, **kwargs):
        RUNS.append([list(args[0]), len(args), [[k, v, type(v).__name__] for k, v in kwargs.items()]])
        if raise_timeout and "timeout" in kwargs:
            raise subprocess.TimeoutExpired(args[0], kwargs["timeout"])
        return _run(*args, **kwargs)
    subprocess.run = spy
    """)


def regression_detail(host):
    """The ends of the script's two streams, from running it as the run does."""
    r = subprocess.run([sys.executable, str(host.regression)], capture_output=True, text=True,
                       cwd=host.base)
    return r.stdout[-300:] + r.stderr[-300:]


@pytest.mark.parametrize("script, passes", [
    ('print("RESULT: 30 pass, 0 fail")\nraise SystemExit(5)', True),
    ('print("checks done; RESULT: 30 pass, 0 failures noted")', True),
    ('print("RESULT: 29 pass, 1 fail")\nraise SystemExit(1)', False),
    ('print("RESULT: 31 pass, 0 fail")', False),
    ('print("RESULT: 130 pass, 0 fail")', False),
    ('import sys\nprint("RESULT: 30 pass, 0 fail", file=sys.stderr)', False),
    ('print("starting")\nraise RuntimeError("context store broke")', False),
], ids=["non-zero status", "mid-line", "one failure", "31 passes", "130 passes", "only on stderr",
        "crash"])
def test_regression_result_line(host, audit, script, passes):
    host.regression.write_text(script + "\n", encoding="utf-8")
    fails = {} if passes else {S7_RESULT: regression_detail(host)}
    run = audit()
    assert (run.error and run.error["code"]) == (None if passes else 1), run.stderr
    assert run.stdout == text(transcript(host.meta_keys(), fails=fails))


def test_long_streams_give_their_last_300_characters(host, audit):
    host.regression.write_text('import sys\nprint("a" * 100 + "o" * 400)\n'
                               'print("b" * 100 + "e" * 450, file=sys.stderr)\n', encoding="utf-8")
    run = audit()
    detail = "o" * 299 + "\n" + "e" * 299 + "\n"
    assert run.stdout == text(transcript(host.meta_keys(), fails={S7_RESULT: detail}))


def test_missing_script_fails_with_the_interpreter_complaint(host, audit):
    host.regression.unlink()
    detail = regression_detail(host)
    assert "verify_context_mechanism.py" in detail
    run = audit()
    assert run.stdout == text(transcript(host.meta_keys(), fails={S7_RESULT: detail}))


def test_script_runs_in_base_with_the_caller_environment(host, audit):
    # And in a process of its own: the run's fake SDK does not reach it.
    host.regression.write_text(f"""
import os
try:
    import openai
    sdk = "importable"
except ImportError:
    sdk = None
seen = [os.getcwd() == {host.base!r}, os.environ.get("AUDIT_PROBE"), sdk]
print("RESULT: 30 pass, 0 fail" if seen == [True, "probe-7", None] else seen)
""", encoding="utf-8")
    run = audit(env={"AUDIT_PROBE": "probe-7"})
    assert run.error is None, run.stdout
    assert run.stdout == text(transcript(host.meta_keys()))


def test_both_programs_are_started_as_given(host, audit):
    run = audit(prelude="raise_timeout = False\n" + SPY, post="report['runs'] = RUNS")
    assert run.error is None, run.stderr
    assert run.report["runs"] == [
        [["node", "--check", host.base + "/web/ui/admin/admin-free-models.js"], 1,
         [["capture_output", True, "bool"], ["text", True, "bool"]]],
        [[sys.executable, str(host.regression)], 1,
         [["capture_output", True, "bool"], ["text", True, "bool"], ["timeout", 100, "int"]]],
    ]


def test_time_out_ends_the_run_without_a_check_line(host, audit):
    run = audit(prelude="raise_timeout = True\n" + SPY)
    assert run.error["type"] == "TimeoutExpired"
    assert run.lines == upto(transcript(host.meta_keys()), BANNER[7])


@pytest.mark.skipif(os.name == "nt", reason="the stand-in interpreter is a shell script")
def test_interpreter_is_the_one_running_the_run(host, audit, tmp_path):
    record = tmp_path / "interpreter-args"
    wrapper = tmp_path / "python-wrapper"
    wrapper.write_text(f'#!/bin/sh\necho "$@" > {record}\nexec {sys.executable} "$@"\n')
    wrapper.chmod(0o755)
    run = audit(prelude=f"sys.executable = {str(wrapper)!r}")
    assert run.error is None, run.stdout
    assert record.read_text().split() == [str(host.regression)]


def test_interpreter_that_cannot_start_ends_the_run(host, audit, tmp_path):
    run = audit(prelude=f"sys.executable = {str(tmp_path / 'no-such-python')!r}")
    assert run.error["type"] == "FileNotFoundError"
    assert run.lines == upto(transcript(host.meta_keys()), BANNER[7])
