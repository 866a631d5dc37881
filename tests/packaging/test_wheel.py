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


@pytest.mark.parametrize("which, version, packages", [
    ("peer_wheel", "0.1.0", {"communication"}),
    ("audit_wheel", "0.1.0+audit", {"communication", "scripts"}),
])
def test_wheel_holds_the_modules_with_their_stubs(request, which, version, packages):
    wheel, _ = request.getfixturevalue(which)
    # The local version label tells the wheel with the acceptance run apart.
    assert wheel.name == f"agent_extensions-{version}-{wheel_tag()}.whl"
    metadata = zipfile.ZipFile(wheel).read(f"agent_extensions-{version}.dist-info/METADATA").decode()
    assert f"\nVersion: {version}\n" in metadata
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    files = {"communication": ["peer" + suffix, "peer.pyi", "py.typed"],
             "scripts": ["uplink_audit" + suffix, "uplink_audit.pyi", "py.typed"]}
    expected = {f"{pkg}/{name}" for pkg in packages for name in files[pkg]}
    names = zipfile.ZipFile(wheel).namelist()
    assert {n for n in names if ".dist-info/" not in n} == expected


def test_either_wheel_replaces_the_other_in_one_environment(peer_wheel, audit_wheel, new_venv, tmp_path):
    # Both side by side in one folder, as `make wheel` leaves them in dist/.
    folder = tmp_path / "dist"
    folder.mkdir()
    plain, audit = (Path(shutil.copy2(w, folder)) for w in (peer_wheel[0], audit_wheel[0]))
    assert plain.name != audit.name
    venv = new_venv(tmp_path / "venv", plain)
    probe = textwrap.dedent("""
        import importlib.metadata, importlib.util
        try:
            found = importlib.util.find_spec("scripts.uplink_audit") is not None
        except ModuleNotFoundError:  # no scripts package at all
            found = False
        print(importlib.metadata.version("agent-extensions"), found)
    """)
    seen = []
    for wheel in (audit, plain):
        done = venv.install(wheel)
        assert "already satisfied" not in done.stdout, done.stdout
        seen.append(venv.run("-I", "-c", probe, cwd=tmp_path).stdout.split())
    assert seen == [["0.1.0+audit", "True"], ["0.1.0", "False"]]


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


@pytest.mark.parametrize("defines, version, error", [
    ([], "0.1.0+audit", "says it holds the acceptance run, but its host paths are not both set"),
    ([BASE_DEF, SCRIPT_DEF], "0.1.0", "lacks the label +audit"),
    ([], "0.1.0", None),
    ([BASE_DEF, SCRIPT_DEF], "0.1.0+audit", None),
], ids=["label without paths", "paths without label", "plain", "audit"])
def test_wheel_version_and_contents_must_agree(tmp_path, defines, version, error):
    # scikit-build-core hands the wheel's version to CMake as SKBUILD_PROJECT_VERSION_FULL.
    done = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path), "-G", "Ninja",
                           f"-DPython_EXECUTABLE={sys.executable}", "-DSKBUILD=ON",
                           f"-DSKBUILD_PROJECT_VERSION_FULL={version}", *defines],
                          capture_output=True, text=True, encoding="utf-8", timeout=120)
    said = " ".join(done.stderr.split())
    assert (done.returncode != 0) == (error is not None), said
    if error:
        assert error in said


@pytest.mark.parametrize("extended", [False, True])
def test_a_host_package_of_the_same_name_hides_the_wheel_unless_it_extends_its_path(peer_venv, tmp_path, extended):
    # The host runs from its root, with a regular communication package of its own.
    host = tmp_path / "app"
    (host / "communication").mkdir(parents=True)
    head = '__path__ = __import__("pkgutil").extend_path(__path__, __name__)\n' if extended else ""
    (host / "communication" / "__init__.py").write_text(head + "WHO = 'host'\n", encoding="utf-8")
    (host / "communication" / "transport.py").write_text("X = 1\n", encoding="utf-8")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(host)!r})
        import communication, communication.transport
        try:
            import communication.peer as m
            print(communication.WHO, m.__file__)
        except ModuleNotFoundError as e:
            print(communication.WHO, "missing", e.name)
    """)
    done = peer_venv.run("-I", "-c", code, cwd=host)
    assert done.returncode == 0, done.stderr
    who, rest = done.stdout.split(" ", 1)
    assert who == "host"
    if extended:
        assert rest.strip().startswith(str(peer_venv.site_packages / "communication" / "peer"))
    else:
        assert rest.strip() == "missing communication.peer"
