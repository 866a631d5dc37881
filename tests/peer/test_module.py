"""The module as a whole: its namespace, its one-time initialisation, and the
names it looks up in its namespace when it uses them."""
import json
import pathlib
import types
from pathlib import Path

import pytest

from peer_helpers import assert_file_holds

REPO = Path(__file__).resolve().parents[2]
NAMES = ["json", "time", "dataclass", "field", "asdict", "Path",
         "Optional", "List", "Dict", "Peer", "PeerStore"]


def child_json(child, code):
    """Runs `code` in a fresh interpreter; it prints one JSON value last."""
    result = child(code)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_namespace_and_docstring(child):
    out = child_json(child, """
        import dataclasses, json, pathlib, time, typing
        import communication.peer as m
        own = [k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))]
        same = [m.json is json, m.time is time, m.dataclass is dataclasses.dataclass,
                m.field is dataclasses.field, m.asdict is dataclasses.asdict,
                m.Path is pathlib.Path, m.Optional is typing.Optional,
                m.List is typing.List, m.Dict is typing.Dict]
        print(json.dumps({"own": own, "same": same, "doc": m.__doc__, "name": m.__name__,
                          "file": m.__file__}))
    """)
    assert out["own"] == NAMES
    assert all(out["same"])
    assert out["name"] == "communication.peer"
    assert Path(out["file"]).name.startswith("peer.") and out["file"].endswith(".so")

    doc = out["doc"]
    lines = doc.split("\n")
    assert len(lines) == 5 and lines[0] == "" and lines[4] == "", repr(doc)
    title, rule, summary = lines[1:4]
    assert title.endswith(" - Peer Management")
    assert rule == "=" * 40
    assert summary == "Manages known peers (other agents) with persistent JSON storage."
    # The title names our own source file.
    source = title[: -len(" - Peer Management")]
    assert not source.endswith(".py")
    assert (REPO / source).is_file() or (REPO / "communication" / source).is_file(), source


@pytest.mark.parametrize("how", ["import", "fresh-import", "loader"])
def test_importing_again_yields_the_same_module(child, how):
    out = child_json(child, f"""
        import importlib, importlib.util, json, sys
        import communication.peer as first
        first.marker = object()
        if {how!r} == "import":
            import communication.peer as again
            assert importlib.import_module("communication.peer") is again
        elif {how!r} == "fresh-import":
            del sys.modules["communication.peer"]
            import communication.peer as again
        else:
            spec = importlib.util.spec_from_file_location("communication.peer", first.__file__)
            again = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(again)
        print(json.dumps([again is first, first.marker is again.marker,
                          first.Peer is again.Peer]))
    """)
    assert out == [True, True, True]


MESSAGE_REINIT = "Module 'peer' has already been imported. Re-initialisation is not supported."


def test_initialisation_on_another_module_object_raises(child):
    # Only the C API can run the module's execute step on another module
    # object; the import system always hands back the first one.
    out = child_json(child, """
        import ctypes, json, types
        import communication.peer as first
        init = ctypes.PyDLL(first.__file__).PyInit_peer
        init.restype = ctypes.c_void_p
        definition = init()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        other = types.ModuleType("communication.peer")
        try:
            exec_def(other, definition)
            error = None
        except BaseException as e:
            error = [type(e).__name__, str(e)]
        again = exec_def(first, definition)  # the first module itself: nothing happens
        p = first.Peer("a", "k")
        print(json.dumps({"error": error, "again": again, "other": sorted(vars(other)),
                          "works": first.Peer.from_dict(p.to_dict()) == p}))
    """)
    assert out["error"] == ["RuntimeError", MESSAGE_REINIT]
    assert out["again"] == 0
    assert "Peer" not in out["other"] and "json" not in out["other"]
    assert out["works"] is True


MESSAGE_INTERP = ("Interpreter change detected - this module can only be loaded into "
                  "one interpreter per process.")


def test_second_interpreter_sharing_the_gil_reaches_the_guard(child):
    out = child_json(child, """
        import json, _interpreters
        import communication.peer as m
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        info = _interpreters.exec(iid, "import communication.peer")
        _interpreters.destroy(iid)
        error = None if info is None else [info.type.__name__, info.msg]
        print(json.dumps({"error": error, "works": m.Peer("a", "k").to_dict()["agent_id"]}))
    """)
    assert out["error"] == ["ImportError", MESSAGE_INTERP]
    assert out["works"] == "a"


def test_isolated_second_interpreter_reaches_the_guard(child):
    # Declared fit for a per-interpreter GIL, so the guard gives its message
    # instead of the interpreter's generic refusal.
    out = child_json(child, """
        import json
        from concurrent import interpreters
        import communication.peer
        interp = interpreters.create()
        try:
            interp.exec("import communication.peer")
            error = None
        except interpreters.ExecutionFailed as e:
            error = [e.excinfo.type.__name__, e.excinfo.msg]
        finally:
            interp.close()
        print(json.dumps(error))
    """)
    assert out == ["ImportError", MESSAGE_INTERP]


# --- names found in the namespace at the moment of use -----------------------

def test_time_is_looked_up_when_used(peermod, monkeypatch, store_dir):
    monkeypatch.setattr(peermod, "time", types.SimpleNamespace(time=lambda: 1234.5))
    s = peermod.PeerStore(store_dir)
    p = peermod.Peer("a", "k")
    s.add_peer(p)
    s.set_online("a", True)
    assert p.added_at == 1234.5 and p.last_seen == 1234.5
    path = store_dir / "peers.json"
    assert json.loads(path.read_text())["updated_at"] == 1234.5
    assert_file_holds(path, [p])


def test_json_is_looked_up_when_used(peermod, monkeypatch, store_dir):
    calls = []

    def dumps(obj, **kwargs):
        calls.append((list(obj), kwargs))
        return "written as given ✓"

    monkeypatch.setattr(peermod, "json", types.SimpleNamespace(
        dumps=dumps, loads=json.loads, JSONDecodeError=json.JSONDecodeError))
    s = peermod.PeerStore(store_dir)
    s.add_peer(peermod.Peer("a", "k"))
    assert calls == [(["peers", "updated_at"], {"indent": 2, "ensure_ascii": False})]
    assert (store_dir / "peers.json").read_bytes() == "written as given ✓".encode()


def test_decode_error_class_is_looked_up_when_handled(peermod, monkeypatch, store_dir):
    (store_dir / "peers.json").write_text("{}")

    class Odd(Exception):
        pass

    def loads(text):
        raise Odd

    monkeypatch.setattr(peermod, "json", types.SimpleNamespace(
        dumps=json.dumps, loads=loads, JSONDecodeError=Odd))
    assert peermod.PeerStore(store_dir).peer_count() == 0
    monkeypatch.setattr(peermod, "json", types.SimpleNamespace(
        dumps=json.dumps, loads=loads, JSONDecodeError=json.JSONDecodeError))
    with pytest.raises(Odd):
        peermod.PeerStore(store_dir)


def test_path_is_looked_up_when_used(peermod, monkeypatch, store_dir):
    made = []

    class Traced(pathlib.Path):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(peermod, "Path", Traced)
    s = peermod.PeerStore(str(store_dir))
    assert type(s._path) is Traced and made[0] == (str(store_dir),)
    assert s._file_path == store_dir / "peers.json"


def test_peer_is_looked_up_when_used(peermod, monkeypatch, store_dir):
    (store_dir / "peers.json").write_text('{"peers": [{"agent_id": "a"}]}')

    class Loaded(peermod.Peer):
        pass

    monkeypatch.setattr(peermod, "Peer", Loaded)
    assert type(peermod.PeerStore(store_dir).get_peer("a")) is Loaded
