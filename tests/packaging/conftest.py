"""Wheels built from this tree and venvs that install them.

Both wheels (the default one, and one given the acceptance run's host paths)
are built once per session, side by side, by the same front end as `make
wheel`; each venv is made without pip and gets it from pip's own wheel, as a
user of the provisioned interpreter would.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
TOOLS = ("build", "scikit_build_core", "mypy")


def require_tools():
    missing = [m for m in TOOLS if importlib.util.find_spec(m) is None]
    if missing:
        pytest.fail(f"{', '.join(missing)} not importable: `make test` provisions them "
                    f"into the toolchain's tools-site")


def pip_wheel():
    """pip's own wheel: the toolchain's, else the interpreter's bundled one."""
    dirs = [Path(os.environ["TOOL_WHEELS"])] if os.environ.get("TOOL_WHEELS") else []
    bundled = importlib.util.find_spec("ensurepip")
    if bundled and bundled.origin:
        dirs.append(Path(bundled.origin).parent / "_bundled")
    for d in dirs:
        found = sorted(d.glob("pip-*.whl"))
        if found:
            return found[-1]
    pytest.fail(f"no pip wheel in {[str(d) for d in dirs]}: `make test` provisions one")


class WheelBuild:
    """One `python -m build --wheel` of the source tree, started at once."""

    def __init__(self, outdir, defines):
        self.outdir = outdir
        cmd = [sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(outdir)]
        cmd += [f"-Ccmake.define.{k}={v}" for k, v in defines.items()]
        self.proc = subprocess.Popen(cmd + [str(REPO)], cwd=REPO, text=True, encoding="utf-8",
                                     errors="replace", stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._result = None

    def result(self):
        """(wheel path, build output), waiting for the build the first time."""
        if self._result is None:
            output, _ = self.proc.communicate(timeout=600)
            wheels = list(self.outdir.glob("*.whl"))
            assert self.proc.returncode == 0 and len(wheels) == 1, output
            self._result = (wheels[0], output)
        return self._result

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture(scope="session")
def audit_host(tmp_path_factory):
    """A copy of the sample host outside the source tree, for the wheel's host paths."""
    root = tmp_path_factory.mktemp("wheel-host")
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(REPO / "sample_host" / "app", root / "app", ignore=ignore)
    shutil.copytree(REPO / "sample_host" / "scripts", root / "scripts", ignore=ignore)
    return root


@pytest.fixture(scope="session")
def wheel_builds(tmp_path_factory, audit_host):
    require_tools()
    builds = {
        "default": WheelBuild(tmp_path_factory.mktemp("wheel-default"), {}),
        "audit": WheelBuild(tmp_path_factory.mktemp("wheel-audit"), {
            "UPLINK_AUDIT_BASE": audit_host / "app",
            "UPLINK_AUDIT_REGRESSION_SCRIPT": audit_host / "scripts" / "verify_context_mechanism.py",
        }),
    }
    yield builds
    for b in builds.values():
        b.stop()


@pytest.fixture(scope="session")
def peer_wheel(wheel_builds):
    return wheel_builds["default"].result()


@pytest.fixture(scope="session")
def audit_wheel(wheel_builds):
    return wheel_builds["audit"].result()


class Venv:
    def __init__(self, root):
        self.root = root
        self.python = root / ("Scripts/python.exe" if os.name == "nt" else "bin/python")

    def run(self, *args, cwd, env=None, timeout=300):
        """Runs the venv's interpreter with no PYTHONPATH from the test run."""
        full = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
        full["PYTHONIOENCODING"] = "utf-8"
        full.update(env or {})
        return subprocess.run([str(self.python), *args], cwd=cwd, env=full, capture_output=True,
                              text=True, encoding="utf-8", timeout=timeout)

    @property
    def site_packages(self):
        out = self.run("-c", "import sysconfig; print(sysconfig.get_path('platlib'))", cwd=self.root)
        return Path(out.stdout.strip())


    def pip(self, command, *args, env=None, timeout=300):
        """A pip command that must succeed; pip runs from its own wheel, and
        --no-index keeps it offline."""
        done = self.run(str(pip_wheel() / "pip"), command, *(["--no-index"] if command == "install" else []),
                        "--no-cache-dir", "--disable-pip-version-check", *args, cwd=self.root, env=env,
                        timeout=timeout)
        assert done.returncode == 0, done.stdout + done.stderr
        return done

    def install(self, wheel):
        """pip install of a wheel file."""
        return self.pip("install", str(wheel))


def make_venv(root, wheel):
    """A venv without pip, with `wheel` installed (None: nothing)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    venv = Venv(root)
    if wheel is not None:
        venv.install(wheel)
    return venv


@pytest.fixture(scope="session")
def new_venv():
    """make_venv(root, wheel), for a test that needs a venv of its own."""
    return make_venv


@pytest.fixture(scope="session")
def peer_venv(tmp_path_factory, peer_wheel):
    return make_venv(tmp_path_factory.mktemp("venv") / "peer", peer_wheel[0])


@pytest.fixture(scope="session")
def audit_venv(tmp_path_factory, audit_wheel):
    return make_venv(tmp_path_factory.mktemp("venv") / "audit", audit_wheel[0])
