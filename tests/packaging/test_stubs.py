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


# Each wrong call and the words mypy and pyright must report on its line.
WRONG = [
    ('store.add_peer("x")', 'Argument 1 to "add_peer" of "PeerStore" has incompatible type "str"; expected "Peer"',
     'cannot be assigned to parameter "peer" of type "Peer"'),
    ("store.get_peer(1)", 'Argument 1 to "get_peer" of "PeerStore" has incompatible type "int"; expected "str"',
     'cannot be assigned to parameter "agent_id" of type "str"'),
    ('store.set_online("a")', 'Missing positional argument "online" in call to "set_online" of "PeerStore"',
     'Argument missing for parameter "online"'),
    ("Peer.from_dict([])", 'Argument 1 to "from_dict" of "Peer" has incompatible type',
     'cannot be assigned to parameter "data" of type "dict[str, Any]"'),
    ('Peer("a")', 'Missing positional argument "public_key" in call to "Peer"',
     'Argument missing for parameter "public_key"'),
    ('store.get_peer("a").agent_id', 'Item "None" of "Peer | None" has no attribute "agent_id"',
     '"agent_id" is not a known attribute of "None"'),
    ('count: str = store.peer_count()', 'Incompatible types in assignment (expression has type "int", variable has type "str")',
     'Type "int" is not assignable to declared type "str"'),
    ('check("name")', 'Missing positional argument "cond" in call to "check"',
     'Argument missing for parameter "cond"'),
    ('base: int = BASE', 'Incompatible types in assignment (expression has type "str", variable has type "int")',
     'Type "str" is not assignable to declared type "int"'),
    # Calls the module accepts and gets wrong: a misspelt field is ignored,
    # a string stored as the online flag marks the peer online.
    ('store.update_peer("a", displayname="x")', 'Unexpected keyword argument "displayname" for "update_peer"',
     'No parameter named "displayname"'),
    ('store.update_peer("a", online="no")', 'Argument "online" to "update_peer" of "PeerStore" has incompatible type "str"; expected "bool"',
     'cannot be assigned to parameter "online" of type "bool"'),
    ('store.update_peer("a", permissions={"send_messages": "yes"})', 'Dict entry 0 has incompatible type "str": "str"; expected "str": "bool"',
     'cannot be assigned to parameter "permissions" of type "dict[str, bool]"'),
    ('store.update_peer("a", agent_id="b")', 'gets multiple values for keyword argument "agent_id"',
     'Parameter "agent_id" is already assigned'),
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
    store.update_peer("a", public_key="k", added_at=1.0, last_seen=2, permissions={"send_messages": False})
    check("name", True, "detail")
    failed: list[object] = FAIL
""")


def write_sample(folder):
    """The sample: correct calls first, then one wrong call a line.
    Returns the number of correct lines."""
    head = SAMPLE_HEAD.splitlines()
    (folder / "sample.py").write_text("\n".join(head + [code for code, _, _ in WRONG]) + "\n", encoding="utf-8")
    return len(head)


@pytest.fixture(scope="module")
def mypy_report(audit_venv, tmp_path_factory):
    """mypy's lines for the sample, by line number, checked the way a user's
    editor would: against the venv's interpreter and its installed stubs."""
    tmp = tmp_path_factory.mktemp("mypy")
    first = write_sample(tmp)
    done = run_tool(audit_venv, ["mypy", "--python-executable", str(audit_venv.python),
                                 "--no-error-summary", "--show-error-codes", "sample.py"], tmp)
    report = {}
    for line in done.stdout.splitlines():
        m = re.match(r"sample\.py:(\d+): (error|note): (.*)", line)
        assert m, done.stdout + done.stderr
        if m.group(2) == "error":
            report.setdefault(int(m.group(1)), []).append(m.group(3))
    return first, report


def pyright_program():
    found = os.environ.get("PYRIGHT")
    if not found or not os.access(found, os.X_OK):
        pytest.fail(f"no pyright (PYRIGHT={found!r}): `make test` provisions it into the toolchain folder")
    return found


def run_pyright(venv, args, cwd):
    """pyright as a user's editor runs it: with the venv's interpreter first
    on PATH (pyright --verifytypes takes its import paths from that one)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env["PATH"] = os.pathsep.join([str(venv.python.parent), env.get("PATH", "")])
    done = subprocess.run([pyright_program(), "--outputjson", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"pyright gave no report ({done.returncode}):\n{done.stdout}{done.stderr}")


@pytest.fixture(scope="module")
def pyright_report(audit_venv, tmp_path_factory):
    """pyright's errors for the sample, by line number (from 1)."""
    tmp = tmp_path_factory.mktemp("pyright")
    first = write_sample(tmp)
    report = {}
    for d in run_pyright(audit_venv, ["sample.py"], tmp)["generalDiagnostics"]:
        if d["severity"] == "error":
            report.setdefault(d["range"]["start"]["line"] + 1, []).append(d["message"])
    return first, report


@pytest.mark.parametrize("checker", ["mypy_report", "pyright_report"])
def test_checkers_report_exactly_the_wrong_lines(request, checker):
    first, report = request.getfixturevalue(checker)
    assert sorted(report) == list(range(first + 1, first + 1 + len(WRONG))), report


@pytest.mark.parametrize("index", range(len(WRONG)), ids=[code for code, _, _ in WRONG])
@pytest.mark.parametrize("checker, column", [("mypy_report", 1), ("pyright_report", 2)])
def test_checkers_report_a_wrong_call(request, checker, column, index):
    first, report = request.getfixturevalue(checker)
    message = WRONG[index][column]
    assert any(message in m for m in report.get(first + 1 + index, [])), report


def test_pyright_finds_the_peer_registry_typed_and_documented(peer_venv, tmp_path):
    report = run_pyright(peer_venv, ["--verifytypes", "communication.peer"], tmp_path)
    types = report["typeCompleteness"]
    assert types["pyTypedPath"].endswith(os.path.join("communication", "py.typed"))
    assert types["completenessScore"] == 1
    assert types["exportedSymbolCounts"]["withUnknownType"] == 0
    assert types["exportedSymbolCounts"]["withAmbiguousType"] == 0
    undocumented = [s["name"] for s in types["symbols"]
                    if any("No docstring" in d["message"] for d in s.get("diagnostics", []))]
    # The standard library's os.PathLike (in the store_path type) has none in typeshed.
    assert [n for n in undocumented if n.startswith("communication.")] == []
    assert types["missingFunctionDocStringCount"] == 0


def stub_docstrings(path):
    """{dotted name: docstring} of the module, its classes and functions, as
    the stub gives them (None where it gives none)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = {"": ast.get_docstring(tree, clean=False)}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and node.name != "__getattr__":
                found[prefix + node.name] = ast.get_docstring(node, clean=False)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")
    walk(tree.body, "")
    return found


DOCS_PROBE = """
import json, sys
module = sys.modules[{module!r}]
docs = {{}}
for name in {names!r}:
    obj = module
    for part in filter(None, name.split(".")):
        obj = getattr(obj, part)
    docs[name] = obj.__doc__
print(json.dumps(docs))
"""


def test_peer_stub_docstrings_are_the_module_s_own(peer_venv, tmp_path):
    stub = stub_docstrings(REPO / "communication" / "peer.pyi")
    # A type for the checkers only, not in the module.
    stub = {n: d for n, d in stub.items() if not n.startswith("_PeerFields")}
    code = "import communication.peer\n" + DOCS_PROBE.format(module="communication.peer", names=sorted(stub))
    done = peer_venv.run("-I", "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == stub
    assert stub["PeerStore.update_peer"] and stub[""] and stub["Peer"]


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


def test_acceptance_run_stub_docstrings_are_the_module_s_own(audit_venv, tmp_path):
    if shutil.which("node") is None:
        pytest.skip("the acceptance run starts `node`, which is not on PATH")
    stub = stub_docstrings(REPO / "scripts" / "uplink_audit.pyi")
    code = textwrap.dedent("""
        import contextlib, io
        with contextlib.redirect_stdout(io.StringIO()):
            import scripts.uplink_audit
    """) + DOCS_PROBE.format(module="scripts.uplink_audit", names=sorted(stub))
    done = audit_venv.run("-I", "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout) == stub
    assert stub[""] and stub["check"]
