"""make install-into: the modules copied into a host's own packages, which
otherwise hide the wheel's namespace packages."""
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
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


def snapshot(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def make_install_into(host, **extra):
    """The real `make install-into`, on this run's build tree with the
    settings it was configured with, so that nothing is configured again."""
    if not (BUILD / "make-configured.txt").exists():
        pytest.skip("the build tree was not configured by make (make test-debug configures its own)")
    configured = (BUILD / "make-configured.txt").read_text(encoding="utf-8").splitlines()
    python, cmake_args = configured[0], (configured[1] if len(configured) > 1 else "")
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    env.update(PYTHON=python, **extra)
    args = ["make", "--no-print-directory", "install-into", f"BUILD={BUILD}", f"CMAKE_ARGS={cmake_args}"]
    if host is not None:
        args.append(f"HOST={host}")
    return subprocess.run(args, cwd=REPO, env=env, capture_output=True, text=True, timeout=300)


def run_in_host(host, code):
    """The host's interpreter as the host starts it: from its own root, -I
    (no PYTHONPATH, no user site), the root put first by hand."""
    return subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {str(host)!r})\n"
                           + textwrap.dedent(code)],
                          cwd=host, capture_output=True, text=True, timeout=120)


def test_host_imports_its_own_modules_and_ours_and_keeps_its_files(tmp_path):
    host = make_host(tmp_path / "app")
    before = snapshot(host)
    done = make_install_into(host)
    assert done.returncode == 0, done.stdout + done.stderr
    ours = {f"communication/peer{SUFFIX}", "communication/peer.pyi",
            f"scripts/uplink_audit{SUFFIX}", "scripts/uplink_audit.pyi"}
    after = snapshot(host)
    assert set(after) == set(before) | ours
    assert {n: after[n] for n in before} == before  # byte for byte
    for name in ours:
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


def test_folders_made_for_a_bare_host_get_no_init(tmp_path):
    host = tmp_path / "app"
    host.mkdir()
    done = make_install_into(host)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in host.iterdir()) == ["communication", "scripts"]
    assert not any(p.name == "__init__.py" for p in host.rglob("*"))
    assert f"made {host / 'communication'}/" in done.stdout
    got = run_in_host(host, "import communication.peer as m; print(m.PeerStore.__name__)")
    assert got.stdout.strip() == "PeerStore", got.stderr


def test_a_second_run_replaces_our_files_by_rename(tmp_path):
    host = make_host(tmp_path / "app")
    assert make_install_into(host).returncode == 0
    module = host / "communication" / f"peer{SUFFIX}"
    stub = host / "communication" / "peer.pyi"
    stub.write_text("# stale\n", encoding="utf-8")
    inode = module.stat().st_ino
    done = make_install_into(host)
    assert done.returncode == 0, done.stderr
    assert stub.read_bytes() == (REPO / "communication" / "peer.pyi").read_bytes()
    # A new file, not the old one rewritten: a running host keeps what it mapped.
    assert module.stat().st_ino != inode
    assert f"-> {stub} (replaced)" in done.stdout
    assert not [p for p in host.rglob("*.tmp")]


@pytest.mark.parametrize("theirs", ["communication/peer.py", "communication/peer/__init__.py",
                                    "scripts/uplink_audit.py"])
def test_a_host_module_of_our_name_is_refused_and_nothing_copied(tmp_path, theirs):
    host = make_host(tmp_path / "app", {**HOST_FILES, theirs: "OURS = False\n"})
    before = snapshot(host)
    done = make_install_into(host)
    assert done.returncode != 0
    assert f"{host / theirs.removesuffix('/__init__.py')} is the host's own" in done.stderr
    assert snapshot(host) == before


def test_without_host_it_says_how_and_copies_nothing(tmp_path):
    done = make_install_into(None)
    assert done.returncode != 0
    assert "make install-into HOST=/path/to/app" in done.stderr
    assert not list(REPO.glob(f"communication/*{SUFFIX}"))


@pytest.fixture
def fake_build(tmp_path):
    """fake_build(base): a build tree with our built modules whose acceptance
    run was configured for `base`."""
    def make(base):
        build = tmp_path / "fake-build"
        for package, name in [("communication", "peer"), ("scripts", "uplink_audit")]:
            (build / "python" / package).mkdir(parents=True, exist_ok=True)
            shutil.copy2(BUILD / "python" / package / f"{name}{SUFFIX}", build / "python" / package)
        (build / "CMakeCache.txt").write_text(f"UPLINK_AUDIT_BASE:STRING={base}\n", encoding="utf-8")
        return build
    return make


@pytest.mark.parametrize("base_is_host", [True, False])
def test_warns_when_the_acceptance_run_was_built_for_another_host(tmp_path, fake_build, base_is_host):
    host = make_host(tmp_path / "app")
    base = host if base_is_host else tmp_path / "elsewhere"
    done = subprocess.run([sys.executable, str(SCRIPT), "--build", str(fake_build(base)), "--host", str(host)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    warned = f"was built for UPLINK_AUDIT_BASE={base}, not for {host}" in done.stderr
    assert warned != base_is_host, done.stderr
    assert (host / "scripts" / f"uplink_audit{SUFFIX}").is_file()
