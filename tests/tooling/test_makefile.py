"""The Makefile's early stops and its reconfiguring, with cmake and node faked.

make runs on the real Makefile and provisioning script, in scratch build and
toolchain folders; the fake cmake records its calls and stands a build.ninja
where a configure would.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

FAKE_CMAKE = r"""
echo "$*" >>"$FAKE_LOG"
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && { mkdir -p "$2" && : >"$2/build.ninja"; }
  shift
done
"""

pytestmark = pytest.mark.usefixtures("have_make")


@pytest.fixture
def make(tmp_path, fake_bin, path_without, run, where_pytest):
    """make(*args, node=True, PYTHON=...): one make run on a scratch build tree.

    The scratch toolchain borrows this run's pytest and packaging tools (from
    PYTHONPATH and TOOL_WHEELS, as make test passes them), so that
    provisioning finds everything; an apt-get that fails says so if not.
    """
    fake_bin("cmake", FAKE_CMAKE)
    fake_bin("apt-get", 'echo "apt-get reached: $*" >&2; exit 1\n')
    log = tmp_path / "cmake.log"
    build = tmp_path / "build"
    toolchain = tmp_path / "toolchain"
    toolchain.mkdir()
    wheels = os.environ.get("TOOL_WHEELS")
    if wheels and os.path.isdir(wheels):
        # Where each release's are looked for (3.14's: the top).
        (toolchain / "wheels").symlink_to(wheels)
        (toolchain / "cpython-3.15").mkdir()
        (toolchain / "cpython-3.15" / "wheels").symlink_to(wheels)
    pythonpath = os.pathsep.join([where_pytest, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))])

    def go(*args, node=True, **env):
        if node:
            fake_bin("node", "exit 0\n")
        elif (fake_bin.dir / "node").exists():
            (fake_bin.dir / "node").unlink()
        log.write_text("")
        path = f"{fake_bin.dir}:{path_without('node', 'python3.14', 'python3.15')}"
        r = run(["make", "--no-print-directory", *args, f"BUILD={build}", f"TOOLCHAIN={toolchain}"],
                path, FAKE_LOG=log, PYTHONPATH=pythonpath, **env)
        r.cmake_calls = log.read_text().splitlines()
        return r
    go.build = build
    return go


def configured_with(calls):
    """The Python_EXECUTABLE and the rest of each configure call."""
    return [c.split(" -G Ninja ", 1)[1] for c in calls if c.startswith("-S ")]


@pytest.fixture
def older_python(python_reporting):
    return python_reporting("3.11.2")


@pytest.mark.parametrize("goal", ["test", "audit"])
def test_without_node_stops_before_anything_else(make, older_python, goal):
    r = make(goal, node=False, PYTHON=older_python)
    assert r.returncode != 0
    assert f"{goal} needs Node.js ('node' on PATH), which is not found" in r.stderr
    assert "provision:" not in r.stderr  # the interpreter check comes after
    assert r.cmake_calls == []
    assert not make.build.exists()


@pytest.mark.parametrize("form", ["environment", "command line"])
@pytest.mark.parametrize("tree", ["fresh", "built before"])
def test_other_python_stops_before_building_and_says_what_it_is(make, older_python, tree, form):
    if tree == "built before":
        given, env = python_given(form, sys.executable)
        assert make("build", *given, **env).returncode == 0
    given, env = python_given(form, older_python)
    r = make("test", *given, **env)
    assert r.returncode != 0
    # (Its headers are looked for under the claimed version's name, and missed.)
    assert f"PYTHON={older_python} is CPython 3.11.2 without its headers; " \
           "we need CPython 3.14 with its headers" in r.stderr
    assert "Unset PYTHON" in r.stderr
    assert "no CPython 3.14 interpreter for the build" in r.stderr
    assert r.cmake_calls == []  # neither configured nor built
    assert "-m pytest" not in r.stdout + r.stderr


@pytest.mark.skipif(not os.access("/usr/bin/python3", os.X_OK), reason="no /usr/bin/python3")
def test_system_python_is_named_with_its_version(make):
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print(*sys.version_info[:3], sep='.')"],
                             capture_output=True, text=True).stdout.strip()
    if version.startswith("3.14."):
        pytest.skip("/usr/bin/python3 is a 3.14")
    r = make("test", PYTHON="/usr/bin/python3")
    assert r.returncode != 0
    assert f"PYTHON=/usr/bin/python3 is CPython {version} with" in r.stderr
    assert r.cmake_calls == []


# PYTHON in the environment, or on make's command line (which make passes
# to recipes but not to $(shell ...) by itself).
def python_given(form, python):
    return ([], {"PYTHON": python}) if form == "environment" else ([f"PYTHON={python}"], {})


@pytest.mark.parametrize("form", ["environment", "command line"])
def test_configures_again_only_when_interpreter_or_cmake_args_change(make, tmp_path, form):
    release = "%d.%d" % sys.version_info[:2]
    other = tmp_path / "other-bin" / f"python{release}"
    other.parent.mkdir()
    other.symlink_to(sys.executable)
    steps = [  # (PYTHON, CMAKE_ARGS, the configure call expected or None)
        (sys.executable, "", f'-DPython_EXECUTABLE={sys.executable}'),
        (sys.executable, "", None),
        (other, "", f'-DPython_EXECUTABLE={other}'),
        (other, "-DUPLINK_AUDIT_BASE=/srv/a", f'-DPython_EXECUTABLE={other} -DUPLINK_AUDIT_BASE=/srv/a'),
        (other, "-DUPLINK_AUDIT_BASE=/srv/a", None),
        (other, "-DUPLINK_AUDIT_BASE=/srv/b", f'-DPython_EXECUTABLE={other} -DUPLINK_AUDIT_BASE=/srv/b'),
    ]
    for python, args, expected in steps:
        given, env = python_given(form, python)
        r = make("build", f"CMAKE_ARGS={args}", *given, **env)
        assert r.returncode == 0, r.stderr
        assert configured_with(r.cmake_calls) == ([expected] if expected else []), (python, args)
        assert r.cmake_calls[-1] == f"--build {make.build}"


@pytest.mark.parametrize("form", ["environment", "command line"])
def test_the_release_is_pythons_own_unless_pyver_names_one(make, python_reporting, form):
    # A stand-in for 3.15: on 3.14 its headers are looked for under 3.15's
    # name and missed, which stops the build where the release shows.
    fake = python_reporting("3.15.0")
    given, env = python_given(form, fake)
    if sys.version_info[:2] == (3, 15):  # the running 3.15 itself is taken
        own, own_env = python_given(form, sys.executable)
        r = make("build", *own, **own_env)
        assert r.returncode == 0, r.stderr
        assert configured_with(r.cmake_calls) == [f"-DPython_EXECUTABLE={sys.executable}"]
    else:
        r = make("build", *given, **env)
        assert r.returncode != 0
        assert f"PYTHON={fake} is CPython 3.15.0 without its headers; we need CPython 3.15 with" in r.stderr
    r = make("build", "PYVER=3.14", *given, **env)
    assert r.returncode != 0
    assert f"PYTHON={fake} is CPython 3.15.0 with" in r.stderr and "we need CPython 3.14 with" in r.stderr
    assert r.cmake_calls == []


def test_help_lists_targets_and_variables(make):
    r = make("help")
    assert r.returncode == 0
    listed = {line.split()[0] for line in r.stdout.splitlines() if line.startswith("  ")}
    assert {"audit", "test", "build", "provision", "print-python", "clean",
            "sanitize", "bench", "wheel", "stubs-wheel", "windows-check", "windows-wheel", "install-into",
            "uninstall-from", "test-debug", "fuzz",
            "BUILD", "PYTHON", "PYVER", "PYSUITE", "CMAKE_ARGS", "DEBUG_BUILD", "FUZZ_BUILD", "FUZZ_SECONDS", "HOST",
            "REGRESSION_SCRIPT", "HOST_BUILDS", "UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT",
            "UPLINK_AUDIT_GATEWAY_HOST", "BENCH_PAIRS"} <= listed
    lines = {line.split()[0]: line for line in r.stdout.splitlines() if line.startswith("  ")}
    # What a target needs beyond the provisioned toolchain is on its line.
    for goal in ("test", "test-debug"):
        assert "needs node, and npm the first time" in lines[goal]
    assert r.cmake_calls == [] and "provision:" not in r.stderr


@pytest.fixture
def configure_for_real(tmp_path):
    if not (shutil.which("cmake") and shutil.which("ninja")):
        pytest.skip("no cmake or ninja")

    def go(*defines):
        return subprocess.run(["cmake", "-S", REPO, "-B", tmp_path / "real-build", "-G", "Ninja",
                               f"-DPython_EXECUTABLE={sys.executable}", *defines],
                              capture_output=True, text=True, timeout=300)
    return go


def test_configure_warns_of_a_host_path_that_does_not_exist(configure_for_real, tmp_path):
    missing = tmp_path / "elsewhere" / "app"
    r = configure_for_real(f"-DUPLINK_AUDIT_BASE={missing}")
    assert r.returncode == 0, r.stderr
    warning = " ".join(r.stderr.split())
    assert f"UPLINK_AUDIT_BASE names '{missing}', which does not exist on this machine" in warning
    assert "UPLINK_AUDIT_REGRESSION_SCRIPT names" not in warning  # the bundled one is there


def test_make_test_debug_provisions_pyright_first(make, fake_bin):
    # From a fresh toolchain: the suite's stub checks need pyright, which
    # make test-debug gets as make test does (here npm fails, so it stops there).
    log = fake_bin.dir / "npm.log"
    fake_bin("npm", f'echo "npm $*" >>"{log}"; exit 1\n')
    r = make("test-debug")
    assert r.returncode != 0
    assert "npm could not install pyright" in r.stderr, r.stderr
    assert "pyright@" in log.read_text()
    assert r.cmake_calls == []  # stopped before building anything
