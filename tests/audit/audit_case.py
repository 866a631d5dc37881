"""Cases of the acceptance run tests: the host copy and the child run.

The test build of `scripts.uplink_audit` has its host root fixed at
<build>/audit-case/app, so every case starts from a fresh copy of the sample
host there, edits it, and then imports the run in a child interpreter (the
run happens once per process).
"""
import json
import os
import runpy
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# Same rule as tests/conftest.py, which cannot be imported by name from here.
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
TEST_PYTHON = BUILD / "test-python"
CASE = BUILD / "audit-case"
SAMPLE_HOST = REPO / "sample_host"


class Host:
    """The case's copy of the sample host: `app` is the run's BASE."""

    def __init__(self, root):
        self.root = root
        self.app = root / "app"
        self.regression = root / "scripts" / "verify_context_mechanism.py"

    @property
    def base(self):
        return str(self.app)

    def path(self, rel):
        return self.app / rel

    def read(self, rel):
        return self.path(rel).read_text(encoding="utf-8")

    def write(self, rel, content):
        self.path(rel).write_text(content, encoding="utf-8")

    def append(self, rel, code):
        """Adds code at the end of a host module: later bindings win."""
        self.write(rel, self.read(rel) + "\n\n" + textwrap.dedent(code))

    def wrap(self, rel, head, body, returns):
        """Appends a function: `head` (ending in its def and first lines),
        then the lines of `body`, then `return <returns>`."""
        inner = textwrap.dedent(body).strip() + f"\nreturn {returns}\n"
        self.append(rel, textwrap.dedent(head).rstrip() + "\n" + textwrap.indent(inner, "    "))

    def replace(self, rel, old, new, count=-1):
        content = self.read(rel)
        # A variant that no longer finds its text would silently test nothing.
        assert old in content, f"{old!r} not in {rel}"
        self.write(rel, content.replace(old, new, count))

    def hub(self):
        """The host's free-model hub as the case left it, loaded on its own."""
        return runpy.run_path(str(self.path("core/free_model_hub.py")))

    def meta_keys(self):
        return list(self.hub()["_MODEL_META"])


def fresh_case():
    """Deletes the case folder and copies the sample host into it."""
    if CASE.exists():
        shutil.rmtree(CASE)
    CASE.mkdir(parents=True)
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(SAMPLE_HOST / "app", CASE / "app", ignore=ignore)
    shutil.copytree(SAMPLE_HOST / "scripts", CASE / "scripts", ignore=ignore)
    return Host(CASE)


@dataclass
class Run:
    stdout: str
    stderr: str
    returncode: int
    report_path: Path

    @property
    def lines(self):
        # Not splitlines(): only print's own newlines end a line.
        return self.stdout.removesuffix("\n").split("\n") if self.stdout else []

    @property
    def report(self):
        assert self.report_path.exists(), f"child wrote no report:\n{self.stderr}"
        return json.loads(self.report_path.read_text(encoding="utf-8"))

    @property
    def error(self):
        """None after a run that completed; else type, message and exit code."""
        return self.report["error"]


_IMPORT = """
try:
    import scripts.uplink_audit as m
except BaseException as exc:
    err, m = exc, None
else:
    err = None
report["error"] = None if err is None else {
    "type": type(err).__name__, "message": str(err),
    "code": err.code if isinstance(err, SystemExit) else None}
"""


def run_audit(workdir, prelude="", post="", *, pythonpath=(), env=None, catch=True, name="report"):
    """Runs the acceptance run in a child interpreter started in `workdir`.

    `prelude` runs before the import (stand-ins go there), `post` after it,
    with the module as `m` (None when the import failed), the exception as
    `err`, and `report`, a dict the child saves as JSON for the test. Only
    the run itself writes to stdout. With `catch=False` the import is left
    uncaught, to see the interpreter's own exit status.
    """
    report_path = Path(workdir) / f"{name}.json"
    if catch:
        code = ("import json, sys\nreport = {}\n" + textwrap.dedent(prelude) + _IMPORT
                + textwrap.dedent(post)
                + "\nsys.stdout.flush()\n"
                + f"with open({str(report_path)!r}, 'w', encoding='utf-8') as fh:\n"
                + "    json.dump(report, fh, ensure_ascii=False, default=repr)\n")
    else:
        code = textwrap.dedent(prelude) + "\nimport scripts.uplink_audit\n"
    child_env = dict(os.environ)
    paths = [str(TEST_PYTHON), *map(str, pythonpath)]
    paths += [p for p in child_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    child_env.update(PYTHONPATH=os.pathsep.join(paths), PYTHONIOENCODING="utf-8")
    child_env.update(env or {})
    # The workdir as cwd keeps the repository's own `scripts` folder off the
    # child's import path.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            encoding="utf-8", cwd=workdir, env=child_env, timeout=180)
    return Run(result.stdout, result.stderr, result.returncode, report_path)


