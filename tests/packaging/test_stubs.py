"""The stubs shipped with the modules: in step with them, and used by mypy and
pyright in each of the three ways a host gets the modules."""
import ast
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")
sys.path.insert(0, str(REPO / "tools" / "packaging"))
import stubs_wheel  # noqa: E402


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
    done = run_tool(peer_venv, ["mypy.stubtest", "communication.peer", "--allowlist", str(ALLOWLIST)], tmp_path,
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
    # The fields' type, in the host's own annotations.
    ('bad: PeerFields = {"displayname": "x"}', 'Extra key "displayname" for TypedDict "PeerFields"',
     '"displayname" is an undefined item in type "PeerFields"'),
]

SAMPLE_HEAD = textwrap.dedent("""\
    from pathlib import Path
    from typing import TYPE_CHECKING
    from communication.peer import Peer, PeerStore
    from scripts.uplink_audit import BASE, FAIL, check
    if TYPE_CHECKING:
        from communication.peer import PeerFields

    store = PeerStore(Path("peers"))
    added: bool = store.add_peer(Peer("a", "key", display_name="A", online=True))
    found = store.get_peer("a")
    again: Peer | None = Peer.from_dict(found.to_dict()) if found else None
    names: list[str] = [p.agent_id for p in store.list_peers()] + [p.display_name for p in store.get_online_peers()]
    store.update_peer("a", display_name="B", online=False)
    store.update_peer("a", public_key="k", added_at=1.0, last_seen=2, permissions={"send_messages": False})
    check("name", True, "detail")
    failed: list[object] = FAIL
    changes: "PeerFields" = {"display_name": "C", "online": True}
    store.update_peer("a", **changes)
""")


def write_sample(folder):
    """The sample: correct calls first, then one wrong call a line; and the
    clean file, the correct calls alone. Returns the number of correct lines."""
    head = SAMPLE_HEAD.splitlines()
    (folder / "sample.py").write_text("\n".join(head + [code for code, _, _ in WRONG]) + "\n", encoding="utf-8")
    (folder / "clean.py").write_text(SAMPLE_HEAD, encoding="utf-8")
    return len(head)


# The host's own packages, as the host keeps them in the first and third
# ways; the third extends them, after their docstrings.
HOST_PACKAGES = {
    "communication/__init__.py": '"""The host\'s messaging."""\nWHO = "host"\n',
    "communication/transport.py": "def send(x: int) -> int:\n    return x\n",
    "scripts/__init__.py": '"""The host\'s scripts."""\n',
}
EXTEND = '__path__ = __import__("pkgutil").extend_path(__path__, __name__)\n'


def host_packages(root, extended):
    for name, text in HOST_PACKAGES.items():
        if extended and name.endswith("__init__.py"):
            doc, rest = text.split("\n", 1)
            text = doc + "\n" + EXTEND + rest
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


@pytest.fixture(scope="module")
def stubs_only_wheel(tmp_path_factory):
    return stubs_wheel.build(tmp_path_factory.mktemp("stubs-wheel"))


WAYS = ["copied", "wheel", "extended"]


@pytest.fixture(scope="module")
def way(tmp_path_factory, request):
    """way(name) -> (venv, folder): where a host's code is checked, made once
    a module for each way.
    copied: the host's own packages with install-into's copies, a venv without ours;
    wheel: a plain folder, the wheel installed;
    extended: the host's packages extended, the wheel and the stub-only wheel installed."""
    made = {}

    def get(name):
        if name in made:
            return made[name]
        root = tmp_path_factory.mktemp(f"way-{name}")
        if name == "copied":
            host = host_packages(root / "app", extended=False)
            (root / "scripts").mkdir()
            (root / "scripts" / "verify_context_mechanism.py").write_text("", encoding="utf-8")
            done = subprocess.run([sys.executable, str(REPO / "tools" / "install-into.py"), "--build", str(BUILD),
                                   "--host", str(host), "--host-builds", str(root / "trees")],
                                  capture_output=True, text=True, timeout=600)
            assert done.returncode == 0, done.stdout + done.stderr
            subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root / "venv")], check=True)
            bare = root / "venv" / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
            made[name] = (types.SimpleNamespace(python=bare), host)
        elif name == "wheel":
            (root / "project").mkdir()
            made[name] = (request.getfixturevalue("audit_venv"), root / "project")
        else:
            host = host_packages(root / "app", extended=True)
            venv = request.getfixturevalue("new_venv")(root / "venv", request.getfixturevalue("audit_wheel")[0])
            venv.install(request.getfixturevalue("stubs_only_wheel"))
            made[name] = (venv, host)
        return made[name]
    return get


def mypy_diagnostics(venv, folder, files):
    """mypy's (file, line, severity, message), checked the way a user's editor
    would: against the venv's interpreter and what is installed there."""
    done = run_tool(venv, ["mypy", "--python-executable", str(venv.python),
                           "--no-error-summary", "--show-error-codes", *files], folder)
    found = []
    for line in done.stdout.splitlines():
        m = re.match(r"(\w+)\.py:(\d+): (error|note|warning): (.*)", line)
        assert m, done.stdout + done.stderr
        found.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return found


def pyright_program():
    found = os.environ.get("PYRIGHT")
    if not found or not os.access(found, os.X_OK):
        pytest.fail(f"no pyright (PYRIGHT={found!r}): `make test` provisions it into the toolchain folder")
    return found


def run_pyright(venv, args, cwd):
    """pyright as a user's editor runs it: with the venv's interpreter first
    on PATH (pyright takes its import paths from that one)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env["PATH"] = os.pathsep.join([str(venv.python.parent), env.get("PATH", "")])
    done = subprocess.run([pyright_program(), "--outputjson", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"pyright gave no report ({done.returncode}):\n{done.stdout}{done.stderr}")


def pyright_diagnostics(venv, folder, files):
    found = []
    for d in run_pyright(venv, files, folder)["generalDiagnostics"]:
        found.append((Path(d["file"]).stem, d["range"]["start"]["line"] + 1, d["severity"],
                      d["message"] + (f" ({d['rule']})" if d.get("rule") else "")))
    return found


# The one thing the third way costs in pyright: it finds the types, but not
# the compiled module, behind a host package that it resolves in one place.
# A warning only; its line is the import.
SOURCE_NOT_FOUND = re.compile(r'Import "(communication\.peer|scripts\.uplink_audit)" could not be resolved '
                              r'from source \(reportMissingModuleSource\)')


@pytest.fixture(scope="module")
def reports(way):
    """reports(checker, way) -> (number of correct lines, diagnostics)."""
    cache = {}

    def get(checker, name):
        if (checker, name) not in cache:
            venv, folder = way(name)
            first = write_sample(folder)
            run = mypy_diagnostics if checker == "mypy" else pyright_diagnostics
            cache[checker, name] = first, run(venv, folder, ["sample.py", "clean.py"])
        return cache[checker, name]
    return get


def errors(diagnostics, file):
    found = {}
    for f, line, severity, message in diagnostics:
        if f == file and severity == "error":
            found.setdefault(line, []).append(message)
    return found


@pytest.mark.parametrize("name", WAYS)
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_the_clean_file_gives_no_alarm(reports, checker, name):
    _, diagnostics = reports(checker, name)
    alarms = [d for d in diagnostics if d[0] == "clean" and d[2] in ("error", "warning")]
    if checker == "pyright" and name == "extended":
        assert all(SOURCE_NOT_FOUND.fullmatch(d[3]) for d in alarms), alarms
        alarms = []
    assert alarms == []


@pytest.mark.parametrize("name", WAYS)
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_checkers_report_exactly_the_wrong_lines(reports, checker, name):
    first, diagnostics = reports(checker, name)
    report = errors(diagnostics, "sample")
    assert sorted(report) == list(range(first + 1, first + 1 + len(WRONG))), report


@pytest.mark.parametrize("index", range(len(WRONG)), ids=[code for code, _, _ in WRONG])
@pytest.mark.parametrize("name", WAYS)
@pytest.mark.parametrize("checker, column", [("mypy", 1), ("pyright", 2)])
def test_checkers_report_a_wrong_call(reports, checker, column, name, index):
    first, diagnostics = reports(checker, name)
    message = WRONG[index][column]
    assert any(message in m for m in errors(diagnostics, "sample").get(first + 1 + index, [])), diagnostics


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_the_stub_only_wheel_leaves_the_host_s_own_modules_their_types(way, tmp_path, checker):
    # "partial": a module the stubs do not hold is the host's, and checked as such.
    venv, folder = way("extended")
    (folder / "own.py").write_text('from communication.transport import send\nfrom communication import WHO\n'
                                   'send("no")\nwho: int = WHO\n', encoding="utf-8")
    run = mypy_diagnostics if checker == "mypy" else pyright_diagnostics
    report = errors(run(venv, folder, ["own.py"]), "own")
    assert sorted(report) == [3, 4], report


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
    stub = {n: d for n, d in stub.items() if not n.startswith("PeerFields")}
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
