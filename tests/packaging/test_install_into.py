"""make install-into and make uninstall-from: the modules copied into a
host's own packages, which otherwise hide the wheel's namespace packages,
with an acceptance run built for that host."""
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
SCRIPT = REPO / "tools" / "install-into.py"
MANIFEST = "communication/agent_extensions.install.json"
OURS = {f"communication/peer{SUFFIX}", "communication/peer.pyi",
        f"scripts/uplink_audit{SUFFIX}", "scripts/uplink_audit.pyi", MANIFEST}

# A host with regular packages of the same names as ours, and modules beside
# our modules' places.
HOST_FILES = {
    "communication/__init__.py": "WHO = 'host'\n",
    "communication/transport.py": "def send(x):\n    return ('sent', x)\n",
    "scripts/__init__.py": "",
    "scripts/maintenance.py": "TASKS = ['vacuum']\n",
    "main.py": "print('host main')\n",
}


def make_host(root, files=HOST_FILES):
    """The host root, with a regression script where the host keeps it
    (scripts/ beside the root)."""
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    root.mkdir(parents=True, exist_ok=True)
    script = root.parent / "scripts" / "verify_context_mechanism.py"
    script.parent.mkdir(exist_ok=True)
    script.write_text("print('RESULT: 30 pass, 0 fail')\n", encoding="utf-8")
    return root


def snapshot(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def host_builds(tmp_path_factory):
    return tmp_path_factory.mktemp("host-builds")


def run_make(goal, host, host_builds=None, **extra):
    """The real make GOAL, on this run's build tree with the settings it was
    configured with, so that nothing is configured again."""
    if not (BUILD / "make-configured.txt").exists():
        pytest.skip("the build tree was not configured by make (make test-debug configures its own)")
    configured = (BUILD / "make-configured.txt").read_text(encoding="utf-8").splitlines()
    python, cmake_args = configured[0], (configured[1] if len(configured) > 1 else "")
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    env.update(PYTHON=python)
    args = ["make", "--no-print-directory", goal, f"BUILD={BUILD}", f"CMAKE_ARGS={cmake_args}"]
    if host_builds is not None:
        args.append(f"HOST_BUILDS={host_builds}")
    args += [f"{k}={v}" for k, v in extra.items()]
    if host is not None:
        args.append(f"HOST={host}")
    return subprocess.run(args, cwd=REPO, env=env, capture_output=True, text=True, timeout=600)


@pytest.fixture
def make_install_into(host_builds):
    def go(host, **extra):
        return run_make("install-into", host, host_builds, **extra)
    return go


def uninstall_from(host):
    return run_make("uninstall-from", host)


def run_in_host(host, code):
    """The host's interpreter as the host starts it: from its own root, -I
    (no PYTHONPATH, no user site), the root put first by hand."""
    return subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {str(host)!r})\n"
                           + textwrap.dedent(code)],
                          cwd=host, capture_output=True, text=True, encoding="utf-8", timeout=300,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8"})


def test_host_imports_its_own_modules_and_ours_and_keeps_its_files(tmp_path, make_install_into):
    host = make_host(tmp_path / "app")
    before = snapshot(host)
    done = make_install_into(host)
    assert done.returncode == 0, done.stdout + done.stderr
    after = snapshot(host)
    assert set(after) == set(before) | OURS
    assert {n: after[n] for n in before} == before  # byte for byte
    for name in OURS - {MANIFEST}:
        assert f"-> {host / name}" in done.stdout
    assert after["communication/peer.pyi"] == (REPO / "communication" / "peer.pyi").read_bytes()
    got = run_in_host(host, """
        import communication, communication.transport, scripts.maintenance
        from communication.peer import Peer, PeerStore
        store = PeerStore("data")
        store.add_peer(Peer("a", "key-a"))
        print(communication.WHO, communication.transport.send(1), scripts.maintenance.TASKS,
              open("data/peers.json").read().count('"agent_id": "a"'))
        import communication.peer as m
        print(m.__file__)
    """)
    assert got.returncode == 0, got.stderr
    first, second = got.stdout.splitlines()
    assert first == "host ('sent', 1) ['vacuum'] 1"
    assert second == str(host / "communication" / f"peer{SUFFIX}")


def test_folders_made_for_a_bare_host_get_no_init(tmp_path, make_install_into):
    host = make_host(tmp_path / "app", {})
    done = make_install_into(host)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in host.iterdir()) == ["communication", "scripts"]
    assert not any(p.name == "__init__.py" for p in host.rglob("*"))
    assert f"made {host / 'communication'}/" in done.stdout
    got = run_in_host(host, "import communication.peer as m; print(m.PeerStore.__name__)")
    assert got.stdout.strip() == "PeerStore", got.stderr


def test_a_second_run_replaces_our_files_by_rename(tmp_path, make_install_into):
    host = make_host(tmp_path / "app")
    assert make_install_into(host).returncode == 0
    module = host / "communication" / f"peer{SUFFIX}"
    stub = host / "communication" / "peer.pyi"
    inode = module.stat().st_ino
    done = make_install_into(host)
    assert done.returncode == 0, done.stderr
    assert stub.read_bytes() == (REPO / "communication" / "peer.pyi").read_bytes()
    # A new file, not the old one rewritten: a running host keeps what it mapped.
    assert module.stat().st_ino != inode
    assert f"-> {stub} (replaced)" in done.stdout
    assert not [p for p in host.rglob("*.tmp")]


# Each makes something at one of our places in the host before install-into runs.
def plant_host_stub(host, make_install_into):
    (host / "communication" / "peer.pyi").write_text("# the host's own\n", encoding="utf-8")


def edit_copied_stub(host, make_install_into):
    assert make_install_into(host).returncode == 0
    (host / "communication" / "peer.pyi").write_text("# edited\n", encoding="utf-8")


def plant_host_module(host, make_install_into):
    (host / "scripts" / f"uplink_audit{SUFFIX}").write_bytes(b"not ours")


def link_at_our_place(host, make_install_into):
    assert make_install_into(host).returncode == 0
    stub = host / "communication" / "peer.pyi"
    stub.unlink()
    stub.symlink_to(host / "main.py")


@pytest.mark.parametrize("plant, name, why", [
    (plant_host_stub, "communication/peer.pyi", "which install-into did not put there"),
    (edit_copied_stub, "communication/peer.pyi", "which changed since install-into copied it"),
    (plant_host_module, f"scripts/uplink_audit{SUFFIX}", "which install-into did not put there"),
    (link_at_our_place, "communication/peer.pyi", "which install-into did not put there"),
], ids=["host's stub", "edited copy", "host's module file", "link"])
def test_a_file_at_our_place_that_is_not_ours_is_named_and_nothing_copied_unless_replace(
        tmp_path, make_install_into, plant, name, why):
    host = make_host(tmp_path / "app")
    plant(host, make_install_into)
    before = snapshot(host)
    links = {p for p in host.rglob("*") if p.is_symlink()}
    done = make_install_into(host)
    assert done.returncode != 0, done.stdout + done.stderr
    assert f"{host / name} is there, {why}\nnothing was copied" in done.stderr
    assert f"make install-into HOST={host} REPLACE=1" in done.stderr
    assert snapshot(host) == before and {p for p in host.rglob("*") if p.is_symlink()} == links
    assert "->" not in done.stdout
    # Told to, it replaces the file, which is then ours: listed, and replaced again without a word.
    done = make_install_into(host, REPLACE=1)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"-> {host / name} (replaced)" in done.stdout
    assert not (host / name).is_symlink() and (host / "main.py").read_text() == HOST_FILES["main.py"]
    manifest = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert manifest["files"][name] == sha256(host / name)
    assert make_install_into(host).returncode == 0


@pytest.mark.parametrize("theirs", ["communication/peer.py", "communication/peer/__init__.py",
                                    "scripts/uplink_audit.py"])
def test_a_host_module_of_our_name_is_refused_and_nothing_copied(tmp_path, make_install_into, theirs):
    host = make_host(tmp_path / "app", {**HOST_FILES, theirs: "OURS = False\n"})
    before = snapshot(host)
    done = make_install_into(host)
    assert done.returncode != 0
    assert f"{host / theirs.removesuffix('/__init__.py')} is the host's own" in done.stderr
    assert snapshot(host) == before


@pytest.mark.parametrize("goal", ["install-into", "uninstall-from"])
def test_without_host_it_says_how_and_copies_nothing(host_builds, goal):
    done = run_make(goal, None, host_builds)
    assert done.returncode != 0
    assert f"make {goal} HOST=/path/to/app" in done.stderr
    assert not list(REPO.glob(f"communication/*{SUFFIX}"))



@pytest.mark.parametrize("given", [False, True], ids=["beside the host", "REGRESSION_SCRIPT"])
def test_a_missing_regression_script_is_refused_naming_the_variable(tmp_path, make_install_into, given):
    host = make_host(tmp_path / "app")
    (tmp_path / "scripts" / "verify_context_mechanism.py").unlink()
    before = snapshot(host)
    missing = tmp_path / "elsewhere" / "verify_context_mechanism.py"
    done = make_install_into(host, **({"REGRESSION_SCRIPT": missing} if given else {}))
    assert done.returncode != 0
    said = done.stderr
    assert f"there is no regression script {missing if given else tmp_path / 'scripts' / missing.name}" in said
    assert "REGRESSION_SCRIPT=" in said
    assert snapshot(host) == before


# A copy of the sample host with one planted fault; each fault is one the
# sample's own acceptance run cannot see.
FAULTS = {
    "none": [],
    # S5: the server no longer saves the synchronised entries.
    "server": [("app/web/api_server.py", "self.config_mgr.save()", "pass")],
    # S7: the host's regression script finds a token count rounded down.
    "regression": [("app/core/context.py", "return wide + math.ceil((len(text) - wide) / 4)",
                    "return wide + (len(text) - wide) // 4")],
}


def planted_host(root, fault):
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for part in ("app", "scripts"):
        shutil.copytree(REPO / "sample_host" / part, root / part, ignore=ignore)
    for name, old, new in FAULTS[fault]:
        text = (root / name).read_text(encoding="utf-8")
        assert old in text
        (root / name).write_text(text.replace(old, new), encoding="utf-8")
    return root / "app"


@pytest.mark.parametrize("fault, failed", [
    ("none", None),
    ("server", "有变更才 save"),
    ("regression", "30项上下文回归全绿"),
])
def test_the_copied_acceptance_run_checks_the_host_it_was_copied_into(tmp_path, make_install_into, fault, failed):
    if shutil.which("node") is None:
        pytest.skip("the acceptance run starts `node`, which is not on PATH")
    host = planted_host(tmp_path, fault)
    done = make_install_into(host)
    assert done.returncode == 0, done.stdout + done.stderr
    got = run_in_host(host, "import scripts.uplink_audit")
    lines = got.stdout.splitlines()
    if failed is None:
        assert got.returncode == 0 and lines[-1] == "RESULT: 31 pass, 0 fail", got.stdout + got.stderr
    else:
        assert got.returncode == 1, got.stdout + got.stderr
        assert lines[-2:] == ["RESULT: 30 pass, 1 fail", f"  FAILED: {failed}"]
        assert any(line.startswith(f"  FAIL  {failed}  ") for line in lines)
    # The default tree still checks the bundled sample.
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
    assert f"UPLINK_AUDIT_BASE:STRING={REPO / 'sample_host' / 'app'}\n" in cache


def test_the_regression_script_given_is_the_one_the_run_starts(tmp_path, make_install_into):
    if shutil.which("node") is None:
        pytest.skip("the acceptance run starts `node`, which is not on PATH")
    host = planted_host(tmp_path, "none")
    elsewhere = tmp_path / "other" / "check.py"
    elsewhere.parent.mkdir()
    elsewhere.write_text("print('RESULT: 29 pass, 1 fail')\n", encoding="utf-8")
    done = make_install_into(host, REGRESSION_SCRIPT=elsewhere)
    assert done.returncode == 0, done.stdout + done.stderr
    got = run_in_host(host, "import scripts.uplink_audit")
    assert got.stdout.splitlines()[-1] == "  FAILED: 30项上下文回归全绿", got.stdout + got.stderr
    manifest = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert manifest["regression_script"] == str(elsewhere)


def load_tool():
    spec = importlib.util.spec_from_file_location("install_into", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_host_tree_that_names_another_root_is_not_copied(tmp_path):
    # A tree left configured for another root (by hand, say) under the
    # host's name: whatever it built, it is not copied. cmake is faked: the
    # tree is taken as built.
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    (fake_bin / "cmake").write_text("#!/bin/sh\nexit 0\n")
    (fake_bin / "cmake").chmod(0o755)
    host = make_host(tmp_path / "app")
    before = snapshot(host)
    script = tmp_path / "scripts" / "verify_context_mechanism.py"
    builds = tmp_path / "trees"
    tree = load_tool().host_tree(builds, host, script, [])
    (tree / "python" / "scripts").mkdir(parents=True)
    (tree / "build.ninja").write_text("")
    shutil.copy2(BUILD / "python" / "scripts" / f"uplink_audit{SUFFIX}", tree / "python" / "scripts")
    (tree / "CMakeCache.txt").write_text(f"UPLINK_AUDIT_BASE:STRING={REPO / 'sample_host' / 'app'}\n"
                                         f"UPLINK_AUDIT_REGRESSION_SCRIPT:STRING={script}\n", encoding="utf-8")
    done = subprocess.run([sys.executable, str(SCRIPT), "--build", str(BUILD), "--host", str(host),
                           "--host-builds", str(builds)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PATH": f"{fake_bin}{os.pathsep}{os.environ['PATH']}"})
    assert done.returncode != 0
    assert f"for UPLINK_AUDIT_BASE={REPO / 'sample_host' / 'app'}, not {host}; nothing was copied" in done.stderr
    assert snapshot(host) == before


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("files", [HOST_FILES, {}], ids=["host packages", "bare host"])
def test_the_manifest_says_what_was_installed_and_uninstall_removes_just_that(tmp_path, make_install_into, files):
    host = make_host(tmp_path / "app", files)
    before = snapshot(host)
    assert make_install_into(host).returncode == 0
    manifest = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert set(manifest["files"]) == OURS - {MANIFEST}
    assert all(manifest["files"][n] == sha256(host / n) for n in manifest["files"])
    assert manifest["base"] == str(host)
    assert manifest["regression_script"] == str(tmp_path / "scripts" / "verify_context_mechanism.py")
    head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
    assert manifest["commit"] == head
    count = subprocess.run(["git", "-C", str(REPO), "rev-list", "--count", "HEAD"], capture_output=True,
                           text=True).stdout.strip()
    assert manifest["version"].startswith(f"0.1.{count}+g{head[:10]}.src") and ".audit" in manifest["version"]
    assert manifest["interpreter"].startswith(sys.executable + " (")
    # Files the host added in the meantime, also in folders we made, stay.
    (host / "communication" / "later.py").write_text("X = 1\n", encoding="utf-8")
    done = uninstall_from(host)
    assert done.returncode == 0, done.stderr
    assert snapshot(host) == {**before, "communication/later.py": b"X = 1\n"}
    for name in OURS:
        assert f"removed {host / name}\n" in done.stdout
    # The folder made for scripts is empty again and goes; the one the host now uses stays.
    assert (host / "scripts").is_dir() == bool(files)
    assert (host / "communication").is_dir()


def test_uninstall_keeps_a_copy_the_host_changed_listed_and_says_so(tmp_path, make_install_into):
    host = make_host(tmp_path / "app")
    assert make_install_into(host).returncode == 0
    copied = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    stub = host / "communication" / "peer.pyi"
    stub.write_text("# the host's own notes\n", encoding="utf-8")
    done = uninstall_from(host)
    assert done.returncode != 0, done.stdout + done.stderr
    assert stub.read_text(encoding="utf-8") == "# the host's own notes\n"
    assert f"kept {stub}, which changed since it was copied; {host / MANIFEST} still lists it" in done.stderr
    assert not (host / "communication" / f"peer{SUFFIX}").exists()
    assert not (host / "scripts" / f"uplink_audit{SUFFIX}").exists()
    # The manifest now lists just what it kept, with the digest of what was copied.
    left = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert left["files"] == {"communication/peer.pyi": copied["files"]["communication/peer.pyi"]}
    # So the next install knows the file changed, and leaves it.
    done = make_install_into(host)
    assert done.returncode != 0
    assert f"{stub} is there, which changed since install-into copied it" in done.stderr
    assert stub.read_text(encoding="utf-8") == "# the host's own notes\n"
    # A second uninstall keeps it again and still says so.
    done = uninstall_from(host)
    assert done.returncode != 0 and f"kept {stub}" in done.stderr


@pytest.mark.parametrize("spell", [
    lambda host: os.path.relpath(host, REPO),
    lambda host: f"{host}/",
    lambda host: f"{host.parent}/./{host.name}/../{host.name}",
], ids=["relative to the clone", "trailing slash", "dot and dot-dot"])
def test_a_host_however_named_is_compiled_in_absolute_with_one_tree_and_one_version(tmp_path, spell):
    host = make_host(tmp_path / "app")
    script = tmp_path / "scripts" / "verify_context_mechanism.py"
    builds = tmp_path / "trees"
    done = run_make("install-into", spell(host), builds, REGRESSION_SCRIPT=os.path.relpath(script, REPO))
    assert done.returncode == 0, done.stdout + done.stderr
    named = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert named["base"] == str(host) and named["regression_script"] == str(script)
    tree = Path(named["build"]["uplink_audit"])
    cache = (tree / "CMakeCache.txt").read_text(encoding="utf-8")
    assert f"UPLINK_AUDIT_BASE:STRING={host}\n" in cache
    assert f"UPLINK_AUDIT_REGRESSION_SCRIPT:STRING={script}\n" in cache
    # The same host given plainly: the same tree (nothing built again) and version.
    done = run_make("install-into", host, builds)
    assert done.returncode == 0, done.stdout + done.stderr
    plain = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    assert [p.name for p in builds.iterdir()] == [tree.name]
    assert plain["version"] == named["version"] and plain["build"] == named["build"]
    assert uninstall_from(os.path.relpath(host, REPO)).returncode == 0
    assert not (host / MANIFEST).exists()


@pytest.mark.parametrize("listed", ["communication/__init__.py", "communication/peer.pyi/../../main.py",
                                    "../app/main.py", "main.py"])
def test_a_manifest_naming_a_host_file_is_refused_and_nothing_removed(tmp_path, make_install_into, listed):
    host = make_host(tmp_path / "app")
    assert make_install_into(host).returncode == 0
    manifest = json.loads((host / MANIFEST).read_text(encoding="utf-8"))
    manifest["files"][listed] = sha256(host / "main.py")
    (host / MANIFEST).write_text(json.dumps(manifest), encoding="utf-8")
    before = snapshot(host)
    done = uninstall_from(host)
    assert done.returncode != 0
    assert f"lists {listed!r}, which is none of our files; nothing was changed" in done.stderr
    assert snapshot(host) == before


def test_uninstall_without_a_manifest_says_so(tmp_path):
    host = make_host(tmp_path / "app")
    done = uninstall_from(host)
    assert done.returncode != 0
    assert f"{host / MANIFEST} is not there" in done.stderr
