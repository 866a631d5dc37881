"""The stubs shipped in the wheel: in step with the module, and used by mypy."""
import ast
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def run_tool(venv, args, tmp_path, extra_path=(), extra_env=None):
    """Runs a mypy tool with the test run's interpreter (mypy lives beside
    pytest), seeing the venv's installed packages; its cache goes to tmp_path."""
    path = [*map(str, extra_path), os.environ.get("PYTHONPATH", "")]
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    env.update(PYTHONPATH=os.pathsep.join(p for p in path if p),
               MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"), **(extra_env or {}))
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)


def drifted(tmp_path):
    """A copy of the stubs whose add_peer names its parameter differently."""
    d = tmp_path / "drifted"
    (d / "communication").mkdir(parents=True)
    text = (REPO / "communication" / "peer.pyi").read_text(encoding="utf-8")
    assert "def add_peer(self, peer: Peer)" in text
    (d / "communication" / "peer.pyi").write_text(
        text.replace("def add_peer(self, peer: Peer)", "def add_peer(self, other: Peer)"),
        encoding="utf-8")
    return {"MYPYPATH": str(d)}


@pytest.mark.parametrize("stubs, ok", [("installed", True), ("drifted", False)])
def test_stubtest_holds_the_stubs_against_the_installed_module(peer_venv, tmp_path, stubs, ok):
    env = drifted(tmp_path) if stubs == "drifted" else {}
    done = run_tool(peer_venv, ["mypy.stubtest", "communication.peer"], tmp_path,
                    extra_path=[peer_venv.site_packages], extra_env=env)
    out = done.stdout + done.stderr
    if ok:
        assert done.returncode == 0 and "Success" in out, out
    else:
        assert done.returncode == 1, out
        assert 'communication.peer.PeerStore.add_peer is inconsistent, stub parameter "other"' in out


# Each wrong call and the words mypy must report on its line.
WRONG = [
    ('store.add_peer("x")', 'Argument 1 to "add_peer" of "PeerStore" has incompatible type "str"; expected "Peer"'),
    ("store.get_peer(1)", 'Argument 1 to "get_peer" of "PeerStore" has incompatible type "int"; expected "str"'),
    ('store.set_online("a")', 'Missing positional argument "online" in call to "set_online" of "PeerStore"'),
    ("Peer.from_dict([])", 'Argument 1 to "from_dict" of "Peer" has incompatible type'),
    ('Peer("a")', 'Missing positional argument "public_key" in call to "Peer"'),
    ('store.get_peer("a").agent_id', 'Item "None" of "Peer | None" has no attribute "agent_id"'),
    ('count: str = store.peer_count()', 'Incompatible types in assignment (expression has type "int", variable has type "str")'),
    ('check("name")', 'Missing positional argument "cond" in call to "check"'),
    ('base: int = BASE', 'Incompatible types in assignment (expression has type "str", variable has type "int")'),
]

SAMPLE_HEAD = textwrap.dedent("""\
    from pathlib import Path
    from communication.peer import Peer, PeerStore
    from scripts.uplink_audit import BASE, FAIL, check

    store = PeerStore(Path("peers"))
    added: bool = store.add_peer(Peer("a", "key", display_name="A", online=True))
    found = store.get_peer("a")
    again: Peer | None = Peer.from_dict(found.to_dict()) if found else None
    names: list[str] = [p.agent_id for p in store.list_peers()] + [p.display_name for p in store.get_online_peers()]
    store.update_peer("a", display_name="B", online=False)
    check("name", True, "detail")
    failed: list[object] = FAIL
""")


@pytest.fixture(scope="module")
def mypy_report(audit_venv, tmp_path_factory):
    """mypy's lines for the sample, by line number, checked the way a user's
    editor would: against the venv's interpreter and its installed stubs."""
    tmp = tmp_path_factory.mktemp("mypy")
    head = SAMPLE_HEAD.splitlines()
    (tmp / "sample.py").write_text("\n".join(head + [code for code, _ in WRONG]) + "\n",
                                   encoding="utf-8")
    done = run_tool(audit_venv, ["mypy", "--python-executable", str(audit_venv.python),
                                 "--no-error-summary", "--show-error-codes", "sample.py"], tmp)
    report = {}
    for line in done.stdout.splitlines():
        m = re.match(r"sample\.py:(\d+): error: (.*)", line)
        assert m, done.stdout + done.stderr
        report.setdefault(int(m.group(1)), []).append(m.group(2))
    return len(head), report


def test_mypy_reports_exactly_the_wrong_lines(mypy_report):
    first, report = mypy_report
    assert sorted(report) == list(range(first + 1, first + 1 + len(WRONG)))


@pytest.mark.parametrize("index, message", [(i, msg) for i, (_, msg) in enumerate(WRONG)],
                         ids=[code for code, _ in WRONG])
def test_mypy_reports_a_wrong_call(mypy_report, index, message):
    first, report = mypy_report
    assert any(message in m for m in report.get(first + 1 + index, [])), report


def stub_names(path):
    """What the stub declares at module level: name -> ("module" | a type
    name | the parameter list of a function)."""
    declared = {}
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Import):
            declared.update({a.asname or a.name: "module" for a in node.names})
        elif isinstance(node, ast.AnnAssign):
            ann = node.annotation.value if isinstance(node.annotation, ast.Subscript) else node.annotation
            declared[node.target.id] = ann.id
        elif isinstance(node, ast.FunctionDef) and node.name != "__getattr__":
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + [
                ast.literal_eval(d) for d in node.args.defaults]
            declared[node.name] = [[a.arg, d] for a, d in zip(args, defaults)]
    return declared


def test_acceptance_run_binds_what_its_stub_declares(audit_venv, tmp_path):
    # Stubtest cannot import the run without running it; a completed run shows
    # the harness's names with their kinds and check's parameters.
    if shutil.which("node") is None:
        pytest.skip("the acceptance run starts `node`, which is not on PATH")
    declared = stub_names(REPO / "scripts" / "uplink_audit.pyi")
    code = textwrap.dedent(f"""
        import contextlib, inspect, io, json, types
        with contextlib.redirect_stdout(io.StringIO()):
            import scripts.uplink_audit as m
        found = {{}}
        for name in {sorted(declared)!r}:
            v = getattr(m, name)
            if isinstance(v, types.ModuleType):
                found[name] = "module"
            elif callable(v):
                found[name] = [[p.name, None if p.default is p.empty else p.default]
                               for p in inspect.signature(v).parameters.values()]
            else:
                found[name] = type(v).__name__
        print(json.dumps(found))
    """)
    done = audit_venv.run("-I", "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout) == declared
    assert {"BASE", "PASS", "FAIL", "check", "sys", "os"} <= set(declared)
