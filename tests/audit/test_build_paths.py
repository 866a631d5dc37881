"""The host paths given to the build reach the acceptance run byte for byte.

Each case configures a scratch build of the repository (only the run's
module is built), so these tests need cmake and ninja like `make build`.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from audit_case import REPO, SAMPLE_HOST

# ':' (a list separator to CMake's path handling on POSIX), a backslash and
# a quote (ordinary file name characters there), a space and non-ASCII text.
AWKWARD_DIR = 'srv:a\\we"ird 代理'


def configure(build_dir, base, script):
    return subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
         "-DUPLINK_AUDIT_TEST_BUILD=OFF", f"-DUPLINK_AUDIT_BASE={base}", f"-DUPLINK_AUDIT_REGRESSION_SCRIPT={script}"],
        capture_output=True, text=True, encoding="utf-8")


@pytest.fixture(scope="module")
def awkward_build(tmp_path_factory):
    """The run built for a copy of the sample host under AWKWARD_DIR."""
    if not (shutil.which("cmake") and shutil.which("ninja")):
        pytest.fail("cmake and ninja are needed to build the module")
    root = tmp_path_factory.mktemp("paths") / AWKWARD_DIR
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(SAMPLE_HOST / "app", root / "app", ignore=ignore)
    shutil.copytree(SAMPLE_HOST / "scripts", root / "scripts", ignore=ignore)
    build_dir = root.parent / "build"
    base, script = root / "app", root / "scripts" / "verify_context_mechanism.py"
    configured = configure(build_dir, base, script)
    assert configured.returncode == 0, configured.stderr
    built = subprocess.run(["cmake", "--build", str(build_dir), "--target", "uplink_audit"],
                           capture_output=True, text=True, encoding="utf-8")
    assert built.returncode == 0, built.stdout + built.stderr
    return build_dir, base


def test_awkward_host_paths_arrive_exactly(awkward_build, tmp_path):
    build_dir, base = awkward_build
    report = tmp_path / "report.json"
    # The module object is kept after a failed run, whose BASE is bound first.
    code = textwrap.dedent(f"""
        import importlib.util, json, os, sys
        spec = importlib.util.find_spec("scripts.uplink_audit")
        m = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = m
        error = None
        try:
            spec.loader.exec_module(m)
        except BaseException as exc:
            error = type(exc).__name__
        sys.stdout.flush()
        with open({str(report)!r}, "w", encoding="utf-8") as fh:
            json.dump({{"BASE": m.BASE, "cwd": os.getcwd(), "path0": sys.path[0], "error": error}}, fh)
        """)
    env = {**os.environ, "PYTHONPATH": str(build_dir / "python"), "PYTHONIOENCODING": "utf-8"}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, encoding="utf-8",
                         cwd=tmp_path, env=env, timeout=180)
    seen = json.loads(report.read_text(encoding="utf-8"))
    assert (seen["BASE"], seen["cwd"], seen["path0"]) == (str(base),) * 3
    # Files read under BASE, and the regression script run by its path
    # (a machine without node fails the front-end check: SystemExit).
    assert seen["error"] in (None, "SystemExit"), run.stderr
    assert "  PASS  解析链含 _discover_vision_entry" in run.stdout.splitlines()
    assert "  PASS  30项上下文回归全绿" in run.stdout.splitlines()


@pytest.mark.parametrize("base", ["relative/app", "~/app", "C:\\agent\\app"],
                         ids=["relative", "tilde", "windows drive"])
def test_a_posix_target_refuses_a_path_that_is_not_absolute_there(tmp_path, base):
    configured = configure(tmp_path / "build", base, "/srv/app/scripts/verify.py")
    assert configured.returncode != 0
    # CMake wraps long messages: compare the words.
    assert f"UPLINK_AUDIT_BASE must be an absolute path, got '{base}'" in " ".join(configured.stderr.split())
