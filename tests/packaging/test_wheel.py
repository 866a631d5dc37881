"""The wheel: its name and contents, and the modules installed from it."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()


def wheel_tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    # A debug build of the interpreter has the ABI flag "d": cp314-cp314d.
    return f"cp314-cp314{sys.abiflags}-{platform}"


@pytest.mark.parametrize("which, packages", [
    ("peer_wheel", {"communication"}),
    ("audit_wheel", {"communication", "scripts"}),
])
def test_wheel_holds_the_modules_with_their_stubs(request, which, packages):
    wheel, _ = request.getfixturevalue(which)
    assert wheel.name == f"agent_extensions-0.1.0-{wheel_tag()}.whl"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    files = {"communication": ["peer" + suffix, "peer.pyi", "py.typed"],
             "scripts": ["uplink_audit" + suffix, "uplink_audit.pyi", "py.typed"]}
    expected = {f"{pkg}/{name}" for pkg in packages for name in files[pkg]}
    names = zipfile.ZipFile(wheel).namelist()
    assert {n for n in names if ".dist-info/" not in n} == expected


def test_build_without_host_paths_says_the_acceptance_run_is_left_out(peer_wheel, audit_wheel):
    note = "This wheel holds communication.peer only"
    assert note in peer_wheel[1]
    assert "UPLINK_AUDIT_REGRESSION_SCRIPT" in peer_wheel[1]
    assert note not in audit_wheel[1]


def test_installed_peer_registry_works_outside_the_source_tree(peer_venv, tmp_path):
    code = textwrap.dedent("""
        import json, sys
        import communication.peer as m
        try:
            import scripts.uplink_audit
            missing = None
        except ModuleNotFoundError as e:
            missing = e.name
        s = m.PeerStore("data")
        s.add_peer(m.Peer("a", "key-a", "Alice"))
        print(json.dumps({
            "file": m.__file__,
            "path": sys.path,
            "peers": [p["agent_id"] for p in json.load(open("data/peers.json"))["peers"]],
            "missing": missing,
        }))
    """)
    # -I: neither the working directory nor PYTHONPATH is on the import path.
    done = peer_venv.run("-I", "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert os.path.commonpath([got["file"], peer_venv.site_packages]) == str(peer_venv.site_packages)
    # The interpreter itself may live in the tree (the provisioned one does).
    # By path, not by text: /repo-x is no file of /repo, nor build-debug/ of build/.
    assert not Path(got["file"]).is_relative_to(REPO)
    assert str(REPO) not in got["path"] and not any(Path(p).is_relative_to(BUILD) for p in got["path"])
    assert got["peers"] == ["a"]
    assert got["missing"] == "scripts"


def test_installed_acceptance_run_uses_the_host_paths_given_at_build(audit_venv, audit_host, tmp_path):
    if shutil.which("node") is None:
        pytest.skip("the acceptance run starts `node`, which is not on PATH")
    code = textwrap.dedent("""
        import importlib.util, os
        print("FROM", importlib.util.find_spec("scripts.uplink_audit").origin)
        try:
            import scripts.uplink_audit
        finally:
            print("CWD", os.getcwd())
    """)
    done = audit_venv.run("-I", "-c", code, cwd=tmp_path)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    assert lines[0].startswith("FROM " + str(audit_venv.site_packages))
    assert lines[-1] == "CWD " + str(audit_host / "app")
    assert lines[-2].startswith("RESULT: ") and lines[-2].endswith(" pass, 0 fail")


BASE_DEF = "-DUPLINK_AUDIT_BASE=/srv/agent"
SCRIPT_DEF = "-DUPLINK_AUDIT_REGRESSION_SCRIPT=/srv/scripts/verify_context_mechanism.py"


@pytest.mark.parametrize("defines, missing", [
    ([], ["UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT"]),
    ([BASE_DEF], ["UPLINK_AUDIT_REGRESSION_SCRIPT"]),
    ([SCRIPT_DEF], ["UPLINK_AUDIT_BASE"]),
    ([BASE_DEF, SCRIPT_DEF], []),
], ids=["neither", "base only", "script only", "both"])
def test_wheel_configuration_needs_both_host_paths(tmp_path, defines, missing):
    # Configuring as scikit-build-core does (SKBUILD set) is enough to see
    # which targets the wheel would build and what CMake tells the user.
    done = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path), "-G", "Ninja",
                           f"-DPython_EXECUTABLE={sys.executable}", "-DSKBUILD=ON", *defines],
                          capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    warning = " ".join(done.stderr.split())
    ninja = (tmp_path / "build.ninja").read_text(encoding="utf-8")
    assert ("holds communication.peer only" in warning) == bool(missing)
    for var in ["UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT"]:
        assert (f"cmake.define.{var}=" in warning) == (var in missing)
    assert ("uplink_audit.cpp" in ninja) == (not missing)
    assert "test-python" not in ninja  # no test copy in a wheel build
