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
sys.path.insert(0, str(REPO / "tools" / "packaging"))
import agent_version  # noqa: E402


def expected_versions(audit_host):
    """{fixture: version} of the two session wheels of this tree."""
    base, script = audit_host / "app", audit_host / "scripts" / "verify_context_mechanism.py"
    return {"peer_wheel": agent_version.version(),
            "audit_wheel": agent_version.version(audit=agent_version.audit_label(base, script))}


def wheel_tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    # The running release's (cp314, cp315); a debug build of the interpreter
    # has the ABI flag "d": cp314-cp314d.
    ver = f"cp{sys.version_info.major}{sys.version_info.minor}"
    return f"{ver}-{ver}{sys.abiflags}-{platform}"


@pytest.mark.parametrize("which, packages", [
    ("peer_wheel", {"communication"}),
    ("audit_wheel", {"communication", "scripts"}),
])
def test_wheel_holds_the_modules_with_their_stubs(request, audit_host, which, packages):
    wheel, _ = request.getfixturevalue(which)
    # The local version label tells the wheel with the acceptance run apart.
    version = expected_versions(audit_host)[which]
    head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True).stdout
    assert version.startswith(f"0.1.0+g{head[:10]}.src")
    assert wheel.name == f"agent_extensions-{version}-{wheel_tag()}.whl"
    metadata = zipfile.ZipFile(wheel).read(f"agent_extensions-{version}.dist-info/METADATA").decode()
    assert f"\nVersion: {version}\n" in metadata
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    files = {"communication": ["peer" + suffix, "peer.pyi", "py.typed"],
             "scripts": ["uplink_audit" + suffix, "uplink_audit.pyi", "py.typed"]}
    expected = {f"{pkg}/{name}" for pkg in packages for name in files[pkg]}
    names = zipfile.ZipFile(wheel).namelist()
    assert {n for n in names if ".dist-info/" not in n} == expected


def test_either_wheel_replaces_the_other_in_one_environment(peer_wheel, audit_wheel, audit_host, new_venv, tmp_path):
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
    versions = expected_versions(audit_host)
    assert seen == [[versions["audit_wheel"], "True"], [versions["peer_wheel"], "False"]]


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
    ([], "0.1.0+g1234567890.src0123456789.audit0a1b2c3d4e", "says it holds the acceptance run, but its host paths are not both set"),
    ([BASE_DEF, SCRIPT_DEF], "0.1.0+g1234567890.src0123456789", "lacks the audit label"),
    ([], "0.1.0+src0123456789", None),
    ([BASE_DEF, SCRIPT_DEF], "0.1.0+src0123456789.audit0a1b2c3d4e", None),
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


def source_copy(root):
    """The files the modules are built from, copied outside git."""
    for entry in agent_version.SOURCES:
        source = REPO / entry
        if source.is_dir():
            shutil.copytree(source, root / entry, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            (root / entry).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, root / entry)
    return root


CHANGES = {
    "a byte of a source": lambda r: (r / "communication" / "peer.cpp").write_bytes(
        (r / "communication" / "peer.cpp").read_bytes() + b"\n"),
    "a new header": lambda r: (r / "pyext" / "extra.hpp").write_text("#pragma once\n"),
    "a renamed file": lambda r: (r / "scripts" / "uplink_audit.pyi").rename(r / "scripts" / "other.pyi"),
    "the stubs": lambda r: (r / "communication" / "peer.pyi").write_text("# changed\n"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_to_the_sources_gives_another_version(tmp_path, change):
    root = source_copy(tmp_path / "src")
    before = agent_version.version(root)
    # Without git the label has no commit; byte-compiled files count for nothing.
    assert before.startswith("0.1.0+src") and before == agent_version.version(root)
    (root / "tools" / "packaging" / "__pycache__").mkdir(exist_ok=True)
    (root / "tools" / "packaging" / "__pycache__" / "x.pyc").write_bytes(b"x")
    assert agent_version.version(root) == before
    CHANGES[change](root)
    assert agent_version.version(root) != before


def test_the_audit_label_follows_every_host_path():
    label = agent_version.audit_label
    one = label("/srv/agent", "/srv/scripts/v.py")
    assert one == label("/srv/agent", "/srv/scripts/v.py", "gateway.invalid")  # CMake's default
    others = {label("/srv/agent2", "/srv/scripts/v.py"), label("/srv/agent", "/srv/scripts2/v.py"),
              label("/srv/agent", "/srv/scripts/v.py", "gw.example"), label("/srv/agent/", "/srv/scripts/v.py")}
    assert one not in others and len(others) == 4


def make_wheel(tree, dist, **variables):
    """make wheel in a copy of the sources, with this run's interpreter and toolchain."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    env["PYTHON"] = sys.executable
    env["PYVER"] = "%d.%d" % sys.version_info[:2]
    toolchain = Path(os.environ.get("TOOL_WHEELS", REPO / ".toolchain" / "wheels")).parent
    if toolchain.name == f"cpython-{env['PYVER']}":  # another release's part of the toolchain
        toolchain = toolchain.parent
    done = subprocess.run(["make", "--no-print-directory", "wheel", f"DIST={dist}", f"TOOLCHAIN={toolchain}",
                           *[f"{k}={v}" for k, v in variables.items()]],
                          cwd=tree, env=env, capture_output=True, text=True, encoding="utf-8", timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    built = [line.split()[-1] for line in done.stdout.splitlines() if line.startswith("Successfully built ")]
    assert len(built) == 1, done.stdout
    return dist / built[0], done.stdout


def test_make_wheel_reuses_its_tree_and_pip_replaces_a_rebuilt_or_another_host_s_wheel(
        tmp_path, audit_host, new_venv):
    if shutil.which("make") is None:
        pytest.skip("no make")
    tree = source_copy(tmp_path / "src")
    for name in ("Makefile", "README.md"):
        shutil.copy2(REPO / name, tree)
    shutil.copytree(REPO / "tools", tree / "tools", dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    first, _ = make_wheel(tree, tmp_path / "dist-1")
    again, said = make_wheel(tree, tmp_path / "dist-2")
    # Nothing changed: the same version, and nothing compiled again.
    assert again.name == first.name
    assert "ninja: no work to do." in said and "Building CXX" not in said
    CHANGES["a byte of a source"](tree)
    changed, said = make_wheel(tree, tmp_path / "dist-3")
    assert changed.name != first.name and "Building CXX" in said
    hosts = []
    for name in ("one", "two"):
        root = tmp_path / name
        shutil.copytree(audit_host, root)
        hosts.append(make_wheel(tree, tmp_path / f"dist-{name}", UPLINK_AUDIT_BASE=root / "app",
                                UPLINK_AUDIT_REGRESSION_SCRIPT=root / "scripts" / "verify_context_mechanism.py")[0])
    assert len({first.name, changed.name, *(h.name for h in hosts)}) == 4
    # The wheel without the run again, after those: its own tree, as it was.
    plain, said = make_wheel(tree, tmp_path / "dist-4")
    assert plain.name == changed.name and "Building CXX" not in said
    venv = new_venv(tmp_path / "venv", first)
    probe = "import importlib.metadata as m; print(m.version('agent-extensions'))"
    for wheel in (changed, *hosts):
        done = venv.install(wheel)
        assert "already satisfied" not in done.stdout, done.stdout
        version = wheel.name.split("-")[1]
        assert venv.run("-I", "-c", probe, cwd=tmp_path).stdout.strip() == version
    # The last wheel's acceptance run is the second host's.
    origin = venv.run("-I", "-c", "import importlib.util as u; print(u.find_spec('scripts.uplink_audit').origin)",
                      cwd=tmp_path).stdout.strip()
    assert str(tmp_path / "two" / "app").encode() in Path(origin).read_bytes()
