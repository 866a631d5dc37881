"""Fixtures of the set-up tooling tests: the provisioning script and the Makefile.

Each test runs the real script or make on scratch folders, with stand-ins
for the programs that would reach the network or do the long work (apt-get,
cmake, node) put first on a PATH from which chosen programs are hidden.
"""
import os
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# What an outer make or the user's shell would pass on and bend the run with.
_SCRUBBED = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "PYTHON", "PYVER", "CMAKE_ARGS",
             "BUILD", "TOOLCHAIN", "APT_CONFIG", "http_proxy")


@pytest.fixture(scope="session")
def path_without(tmp_path_factory):
    """path_without(*names): a PATH with every program of ours but those names."""
    made = {}

    def make(*names):
        key = tuple(sorted(names))
        if key not in made:
            farm = tmp_path_factory.mktemp("path-without")
            for d in os.environ.get("PATH", "").split(os.pathsep):
                if not d or not os.path.isdir(d):
                    continue
                for entry in os.scandir(d):
                    link = farm / entry.name
                    if entry.name in names or link.exists() or link.is_symlink():
                        continue
                    if os.access(entry.path, os.X_OK) and not entry.is_dir():
                        link.symlink_to(entry.path)
            made[key] = str(farm)
        return made[key]
    return make


@pytest.fixture
def fake_bin(tmp_path):
    """fake_bin(name, body): a shell script first on PATH; returns its folder."""
    d = tmp_path / "fake-bin"
    d.mkdir(exist_ok=True)

    def make(name, body):
        p = d / name
        p.write_text("#!/bin/sh\n" + textwrap.dedent(body), encoding="utf-8")
        p.chmod(0o755)
        return d
    make.dir = d
    return make


@pytest.fixture
def run_env():
    """run_env(path, **extra): the environment of a tooling run."""
    def make(path, **extra):
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        env["PATH"] = path
        env.update({k: str(v) for k, v in extra.items()})
        return env
    return make


@pytest.fixture
def run(run_env):
    def go(cmd, path, cwd=REPO, timeout=120, **extra):
        return subprocess.run([str(c) for c in cmd], cwd=cwd, env=run_env(path, **extra),
                              capture_output=True, text=True, timeout=timeout)
    return go


@pytest.fixture
def where_pytest():
    """Where this run's pytest is imported from, for the script's pytest check."""
    return str(Path(pytest.__file__).resolve().parent.parent)


@pytest.fixture
def python_reporting(tmp_path):
    """python_reporting(version): this interpreter, claiming another version.

    Good for the script's two questions only (the version, and whether
    Python.h is there), which it asks through a program on standard input.
    """
    def make(version):
        p = tmp_path / f"python{version}"
        claim = tuple(int(x) for x in version.split("."))
        p.write_text(
            "#!/bin/sh\n"
            f"exec {shlex.quote(sys.executable)} -c 'import sys; sys.version_info = {claim!r}; "
            "exec(compile(sys.stdin.read(), \"<stdin>\", \"exec\"))'\n",
            encoding="utf-8")
        p.chmod(0o755)
        return p
    return make


@pytest.fixture(scope="session")
def have_make():
    if not shutil.which("make"):
        pytest.skip("no make on PATH")
