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


def expected_names(audit_host):
    """{fixture: distribution name} of the two session wheels."""
    base, script = audit_host / "app", audit_host / "scripts" / "verify_context_mechanism.py"
    return {"peer_wheel": "agent-extensions",
            "audit_wheel": agent_version.audit_distribution(agent_version.audit_label(base, script))}


def git(tree, *args):
    return subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                           *args], check=True, capture_output=True, text=True).stdout.strip()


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
    name = expected_names(audit_host)[which]
    head, count = git(REPO, "rev-parse", "HEAD"), git(REPO, "rev-list", "--count", "HEAD")
    assert version.startswith(f"0.1.{count}+g{head[:10]}.src")
    stem = name.replace("-", "_")
    assert wheel.name == f"{stem}-{version}-{wheel_tag()}.whl"
    metadata = zipfile.ZipFile(wheel).read(f"{stem}-{version}.dist-info/METADATA").decode()
    assert metadata.startswith(f"Metadata-Version: 2.2\nName: {name}\nVersion: {version}\n")
    if which == "audit_wheel":
        assert f"UPLINK_AUDIT_BASE={audit_host / 'app'} and " in metadata
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    files = {"communication": ["peer" + suffix, "peer.pyi", "py.typed"],
             "scripts": ["uplink_audit" + suffix, "uplink_audit.pyi", "py.typed"]}
    expected = {f"{pkg}/{name}" for pkg in packages for name in files[pkg]}
    names = zipfile.ZipFile(wheel).namelist()
    assert {n for n in names if ".dist-info/" not in n} == expected


def test_the_acceptance_run_s_wheel_is_a_distribution_of_its_own_for_each_host(audit_host):
    names = expected_names(audit_host)
    assert names["audit_wheel"] != names["peer_wheel"]
    label = agent_version.audit_label
    other = agent_version.audit_distribution(label(audit_host / "other", audit_host / "scripts" / "v.py"))
    assert other.startswith("agent-extensions-audit-") and other != names["audit_wheel"]


PROBE = textwrap.dedent("""
    import importlib.metadata, importlib.util
    try:
        found = importlib.util.find_spec("scripts.uplink_audit") is not None
    except ModuleNotFoundError:  # no scripts package at all
        found = False
    print(sorted((d.metadata["Name"], d.version) for d in importlib.metadata.distributions()), found)
""")


def test_an_upgrade_keeps_the_kind_and_a_switch_goes_through_uninstall(peer_wheel, audit_wheel, audit_host,
                                                                       new_venv, tmp_path):
    # Both side by side in one folder, as `make wheel` leaves them in dist/.
    folder = tmp_path / "dist"
    folder.mkdir()
    plain, audit = (Path(shutil.copy2(w, folder)) for w in (peer_wheel[0], audit_wheel[0]))
    names, versions = expected_names(audit_host), expected_versions(audit_host)
    venv = new_venv(tmp_path / "venv", audit)
    seen = lambda: venv.run("-I", "-c", PROBE, cwd=tmp_path).stdout.strip()  # noqa: E731
    with_run = f"{[(names['audit_wheel'], versions['audit_wheel'])]} True"
    assert seen() == with_run
    # An upgrade by name finds only its own kind: the run stays.
    done = venv.pip("install", "-U", "--find-links", str(folder), names["audit_wheel"])
    assert "already satisfied" in done.stdout and seen() == with_run
    # Switching kinds, as the README says: uninstall the one, install the other.
    venv.pip("uninstall", "-y", names["audit_wheel"])
    venv.pip("install", str(plain))
    assert seen() == f"{[('agent-extensions', versions['peer_wheel'])]} False"
    venv.pip("uninstall", "-y", "agent-extensions")
    venv.pip("install", str(audit))
    assert seen() == with_run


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


def test_make_wheel_reuses_its_tree_and_pip_upgrades_in_commit_order_within_one_host(
        tmp_path, audit_host, new_venv):
    if shutil.which("make") is None:
        pytest.skip("no make")
    tree = source_copy(tmp_path / "src")
    for name in ("Makefile", "README.md"):
        shutil.copy2(REPO / name, tree)
    shutil.copytree(REPO / "tools", tree / "tools", dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "first")
    first, _ = make_wheel(tree, tmp_path / "dist-1")
    again, said = make_wheel(tree, tmp_path / "dist-2")
    # Nothing changed: the same version, and nothing compiled again.
    assert again.name == first.name
    assert "ninja: no work to do." in said and "Building CXX" not in said
    CHANGES["a byte of a source"](tree)
    git(tree, "commit", "-q", "-am", "second")
    changed, said = make_wheel(tree, tmp_path / "dist-3")
    assert changed.name != first.name and "Building CXX" in said
    assert first.name.split("-")[1].startswith("0.1.1+") and changed.name.split("-")[1].startswith("0.1.2+")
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
    # Every wheel in one folder, the older build too, as dist/ keeps them.
    folder = tmp_path / "dist"
    folder.mkdir()
    for wheel in (first, changed, *hosts):
        shutil.copy2(wheel, folder)
    probe = textwrap.dedent("""
        import importlib.metadata as m, importlib.util as u
        spec = u.find_spec('scripts.uplink_audit') if u.find_spec('scripts') else None
        print(sorted((d.metadata['Name'], d.version) for d in m.distributions()), spec and spec.origin)
    """)
    # An upgrade by name reaches the newest commit's build, whatever its digests.
    venv = new_venv(tmp_path / "venv", first)
    venv.pip("install", "-U", "--find-links", str(folder), "agent_extensions")
    listed, origin = venv.run("-I", "-c", probe, cwd=tmp_path).stdout.strip().rsplit(" ", 1)
    assert listed == str([("agent-extensions", changed.name.split("-")[1])]) and origin == "None"
    # A host's run, upgraded by its name, stays that host's: never the other host's, nor the plain wheel.
    one = hosts[0].name.split("-")[0].replace("_", "-")
    venv = new_venv(tmp_path / "venv-one", hosts[0])
    done = venv.pip("install", "-U", "--find-links", str(folder), one)
    assert "already satisfied" in done.stdout, done.stdout
    listed, origin = venv.run("-I", "-c", probe, cwd=tmp_path).stdout.strip().rsplit(" ", 1)
    assert listed == str([(one, hosts[0].name.split("-")[1])])
    assert str(tmp_path / "one" / "app").encode() in Path(origin).read_bytes()


def test_the_stub_wheel_has_the_module_wheel_s_version(peer_wheel, tmp_path):
    # The types of one build go with that build's modules: `pip list` shows a mismatch.
    import stubs_wheel
    stubs = stubs_wheel.build(tmp_path)
    version = peer_wheel[0].name.split("-")[1]
    assert stubs.name == f"agent_extensions_stubs-{version}-py3-none-any.whl"
    metadata = zipfile.ZipFile(stubs).read(f"agent_extensions_stubs-{version}.dist-info/METADATA").decode()
    assert f"\nVersion: {version}\n" in metadata


def test_pip_install_of_the_tree_with_host_paths_installs_that_host_s_distribution(audit_host, new_venv, tmp_path):
    # pip asks the backend for the metadata first, then for the wheel, which must agree with it.
    venv = new_venv(tmp_path / "venv", None)
    base, script = audit_host / "app", audit_host / "scripts" / "verify_context_mechanism.py"
    tools = os.pathsep.join(p for p in sys.path if Path(p).name == "tools-site")
    venv.pip("install", "--no-build-isolation", f"-Ccmake.define.UPLINK_AUDIT_BASE={base}",
             f"-Ccmake.define.UPLINK_AUDIT_REGRESSION_SCRIPT={script}", str(REPO),
             env={"PYTHONPATH": tools}, timeout=900)
    probe = "import importlib.metadata as m; print([(d.metadata['Name'], d.version) for d in m.distributions()])"
    listed = venv.run("-I", "-c", probe, cwd=tmp_path).stdout.strip()
    assert listed == str([(expected_names(audit_host)["audit_wheel"], expected_versions(audit_host)["audit_wheel"])])
