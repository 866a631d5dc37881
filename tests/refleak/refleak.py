"""Refleak runs: each case warmed up, then repeated in rounds, as regrtest -R 3:3 does.

Run by `make test-debug` with CPython's debug build (it needs
sys.gettotalrefcount), from the repository's root, with BUILD_DIR naming the
build tree. After each round the caches that legitimately fill up are
cleared and the cyclic garbage collected; then the change of
sys.gettotalrefcount() and sys.getallocatedblocks() since the round before is
noted. A case leaks when every one of its measured rounds grew either figure
(a single round's growth is a cache or a free list filling up, a leak grows
in every round). The control cases plant a leak on purpose: the run fails
when a control goes unreported, as much as when a real case is reported.

    python3.14d tests/refleak/refleak.py [-k SUBSTRING] [--warmups N] [--rounds N]
"""
import argparse
import contextlib
import ctypes
import gc
import io
import json
import os
import re
import shutil
import sys
import tempfile
import time
import types
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
sys.path.insert(0, str(BUILD / "python"))

from communication import peer as peermod  # noqa: E402

NOW = 1_700_000_000.0
CASES = []  # (name, function, is_control)


def case(name, control=False):
    def register(function):
        CASES.append((name, function, control))
        return function
    return register


# --- fixtures -------------------------------------------------------------------
# Every call of a case works in the same folder, emptied first: a store that
# remembers something per path (when it last cleaned up, say) then meets the
# same path again rather than a new one each round.

SCRATCH = Path(tempfile.mkdtemp(prefix="refleak-"))


def folder(name):
    d = SCRATCH / name
    if d.exists():
        shutil.rmtree(d)
    d.mkdir()
    return d


def record(agent_id="a", **fields):
    return peermod.Peer(agent_id, "key-" + agent_id, **fields)


def filled_store(d, count=3):
    s = peermod.PeerStore(d)
    for i in range(count):
        s.add_peer(record(f"p{i}", display_name=f"Peer {i}", permissions={"send_messages": True}))
    return s


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def age(path, minutes):
    t = time.time() - minutes * 60
    os.utime(path, (t, t))


@contextlib.contextmanager
def patched(target, name, value):
    saved = getattr(target, name)
    setattr(target, name, value)
    try:
        yield
    finally:
        setattr(target, name, saved)


@contextlib.contextmanager
def raises(kind):
    try:
        yield
    except kind:
        return
    raise AssertionError(f"expected {kind.__name__}")


class StrSub(str):
    pass


class DictSub(dict):
    pass


class OwnPath(type(Path())):
    pass


class OwnPeer(peermod.Peer):
    pass


class ToDictPeer(peermod.Peer):
    def to_dict(self):
        return dict(super().to_dict(), extra=1)


GENERAL_JSON = types.SimpleNamespace(dumps=json.dumps, loads=json.loads, JSONDecodeError=json.JSONDecodeError)
FIXED_TIME = types.SimpleNamespace(time=lambda: NOW)


def nested(depth):
    v = 0
    for _ in range(depth):
        v = {"k": [v]}
    return v


# --- Peer -----------------------------------------------------------------------

@case("Peer: construct, compare, repr")
def _():
    p = peermod.Peer("a", "k", "A", 1.5, {"send_messages": True}, 2.5, True)
    q = peermod.Peer(agent_id="a", public_key="k", display_name="A", added_at=1.5,
                     permissions={"send_messages": True}, last_seen=2.5, online=True)
    assert p == q and repr(p) == repr(q)


@case("Peer: default fields")
def _():
    p, q = peermod.Peer("a", "k"), peermod.Peer("b", "k")
    assert p.permissions == {"send_messages": True, "receive_messages": True}
    assert p.permissions is not q.permissions


@case("Peer: to_dict and from_dict")
def _():
    p = record(display_name="A", permissions={"x": False})
    assert peermod.Peer.from_dict(p.to_dict()) == p


@case("Peer: from_dict with the fields out of order, missing or extra")
def _():
    d = record().to_dict()
    d = dict(reversed(list(d.items())))
    assert peermod.Peer.from_dict(d) == record()
    assert peermod.Peer.from_dict(dict(d, unknown=1)) == record()
    assert peermod.Peer.from_dict({"agent_id": "a"}).public_key == ""


@case("Peer: from_dict of a subclass record")
def _():
    assert type(OwnPeer.from_dict(record().to_dict())) is OwnPeer


@case("Peer: errors (missing fields, dict subclass)")
def _():
    with raises(TypeError):
        peermod.Peer("a")
    with raises(TypeError):
        peermod.Peer.from_dict(DictSub(record().to_dict()))
    with raises(TypeError):
        peermod.Peer.from_dict(1)


@case("Peer: to_dict of a reshaped record")
def _():
    p = record()
    p.extra = [1, 2]
    del p.display_name
    assert p.to_dict()["display_name"] == ""
    p.display_name = "again"
    assert p.to_dict()["display_name"] == "again"


# --- PeerStore ------------------------------------------------------------------

@case("store: new store on an empty folder")
def _():
    d = folder("empty")
    s = peermod.PeerStore(d / "peers")
    assert s.peer_count() == 0 and s.list_peers() == [] and not (d / "peers").exists()


@case("store: add, duplicate add")
def _():
    s = filled_store(folder("add"), 1)
    assert s.add_peer(record("n")) and not s.add_peer(record("n"))


@case("store: get, hit and miss")
def _():
    s = filled_store(folder("get"), 2)
    assert s.get_peer("p1").agent_id == "p1" and s.get_peer("zz") is None


@case("store: update, hit, miss and an unknown field")
def _():
    s = filled_store(folder("update"), 2)
    assert s.update_peer("p0", display_name="x", last_seen=3.0)
    assert not s.update_peer("zz", display_name="x")
    s.update_peer("p0", colour="red")


@case("store: remove, hit and miss")
def _():
    s = filled_store(folder("remove"), 2)
    assert s.remove_peer("p0") and not s.remove_peer("p0")


@case("store: list, count, online")
def _():
    s = filled_store(folder("online"), 3)
    s.set_online("p1", True)
    s.set_online("zz", True)
    assert [p.agent_id for p in s.get_online_peers()] == ["p1"]
    assert s.peer_count() == len(s.list_peers()) == 3


@case("store: reload of a saved file")
def _():
    d = folder("reload")
    filled_store(d, 3)
    s = peermod.PeerStore(d)
    s._load()
    s._save()
    assert s.peer_count() == 3


@case("store: store path as str, file path given, path-like")
def _():
    d = folder("paths")
    peermod.PeerStore(str(d)).add_peer(record())
    peermod.PeerStore(d / "team.json").add_peer(record())

    class Like:
        def __fspath__(self):
            return str(d / "like")
    peermod.PeerStore(Like()).add_peer(record())


@case("store: errors of the arguments")
def _():
    s = filled_store(folder("arg-errors"), 1)
    with raises(TypeError):
        peermod.PeerStore(123)
    with raises(AttributeError):
        s.add_peer("not a peer")
    with raises(TypeError):
        s.remove_peer(StrSub("p0"))
    with raises(TypeError):
        s.get_peer(StrSub("p0"))
    with raises(TypeError):
        s.update_peer()


@case("store: values without a JSON form fail the save")
def _():
    s = filled_store(folder("no-json"), 1)
    with raises(TypeError):
        s.add_peer(record("o", permissions={"x": object()}))
    with raises(TypeError):
        s.update_peer("p0", display_name={1, 2})


@case("store: a cycle fails the save")
def _():
    s = filled_store(folder("cycle"), 1)
    loop = []
    loop.append(loop)
    with raises(ValueError):
        s.update_peer("p0", permissions={"loop": loop})
    loop.clear()


@case("store: values the writer leaves to json")
def _():
    s = filled_store(folder("writer-gives-way"), 1)
    s.update_peer("p0", permissions={"t": (1, 2), "deep": nested(40), 1: "int key", "big": 10 ** 4000})
    s.update_peer("p0", display_name=StrSub("sub"), last_seen=float("nan"))
    with raises(ValueError):
        s.update_peer("p0", permissions={"too big": 10 ** 5000})


@case("store: records of a subclass with its own to_dict")
def _():
    s = peermod.PeerStore(folder("own-to-dict"))
    s.add_peer(ToDictPeer("a", "k"))


@case("store: the save fails where the folder cannot be made")
def _():
    d = folder("no-folder")
    write(d / "file", "x")
    s = peermod.PeerStore(d / "file" / "below")
    with raises(OSError):
        s.add_peer(record())


# --- reading the peers file -----------------------------------------------------

@case("load: files that do not hold a store")
def _():
    d = folder("bad-files")
    for i, text in enumerate(["{", '{"peers": [{"agent_id": "a"}]}', '\ufeff{"peers": []}',
                              '{"peers": [{"agent_id": "\\ud800"}]}', "\xff", '{"n": 1' + "0" * 4299 + "}"]):
        write(d / f"{i}.json", text)
        peermod.PeerStore(d / f"{i}.json")
    # What json gives but a store cannot take fails the load as the general way fails.
    for i, (text, error) in enumerate([("[]", AttributeError), ('{"peers": 1}', TypeError),
                                       ('{"peers": [1]}', TypeError),
                                       ('{"n": 1' + "0" * 5000 + "}", ValueError)]):
        write(d / f"e{i}.json", text)
        with raises(error):
            peermod.PeerStore(d / f"e{i}.json")


@case("load: a folder in place of the file")
def _():
    d = folder("dir-file")
    (d / "peers.json").mkdir()
    s = peermod.PeerStore(d)
    with raises(OSError):
        s.add_peer(record())


@case("load: rare spellings (escapes, repeated keys, big ints)")
def _():
    d = folder("rare")
    write(d / "peers.json",
          '{"peers": [{"agent\\u005fid": "a", "public_key": "k", "public_key": "k2", "display_name": "\\u00e9\\ud83d\\ude80",'
          ' "added_at": 1e400, "permissions": {}, "last_seen": 12345678901234567890, "online": true}],'
          ' "updated_at": 1.5}')
    s = peermod.PeerStore(d)
    assert s.get_peer("a").public_key == "k2"


# --- the save's backup, clean-up and failures ------------------------------------

@case("save: backup of a file that could not be read")
def _():
    d = folder("backup")
    write(d / "peers.json", "{ not json")
    write(d / "peers.json.bak", "earlier")
    s = peermod.PeerStore(d)
    s.add_peer(record())
    s.add_peer(record("b"))


@case("save: backup by copy where no hard link can be made")
def _():
    d = folder("backup-copy")
    write(d / "peers.json", "{ not json")

    def no_links(*args, **kwargs):
        raise PermissionError(1, "Operation not permitted")
    with patched(os, "link", no_links):
        peermod.PeerStore(d).add_peer(record())


@case("save: stale temporary files beside the file")
def _():
    d = folder("stale")
    for token in ("0123456789ab", "ffffffffffff", "aaaaaaaaaaaa"):
        write(d / f".peers.json.{token}.tmp", "x")
    age(d / ".peers.json.0123456789ab.tmp", 60)
    age(d / ".peers.json.ffffffffffff.tmp", 60 * 24)
    s = peermod.PeerStore(d)
    s.add_peer(record())
    s.add_peer(record("b"))


@case("save: a clean-up that fails")
def _():
    d = folder("stale-fails")
    age(write(d / ".peers.json.0123456789ab.tmp", "x"), 60)

    def fail(*args, **kwargs):
        raise PermissionError(13, "Permission denied")
    with patched(os, "unlink", fail), patched(os, "listdir", fail):
        peermod.PeerStore(d).add_peer(record())


@case("save: a failing replace")
def _():
    s = filled_store(folder("replace-fails"), 1)

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")
    with patched(os, "replace", fail), raises(OSError):
        s.add_peer(record("n"))


@case("save: a failing fsync")
def _():
    s = filled_store(folder("fsync-fails"), 1)

    def fail(*args, **kwargs):
        raise OSError(5, "Input/output error")
    with patched(os, "fsync", fail), raises(OSError):
        s.add_peer(record("n"))


@case("save: long file names")
def _():
    d = folder("long")
    peermod.PeerStore(d / ("n" * 250 + ".json")).add_peer(record())


@case("save: through a symbolic link")
def _():
    d = folder("link")
    (d / "real").mkdir()
    (d / "peers.json").symlink_to(d / "real" / "peers.json")
    peermod.PeerStore(d).add_peer(record())


def windows_replace(times):
    calls = []
    real = os.replace

    def replace(src, dst, *args, **kwargs):
        calls.append(None)
        if len(calls) <= times:
            raise PermissionError(13, "The process cannot access the file because it is being used")
        return real(src, dst, *args, **kwargs)
    return replace


@case("save: faked Windows, a replace retried, then given up")
def _():
    s = filled_store(folder("windows"), 1)
    with patched(sys, "platform", "win32"), patched(time, "sleep", lambda seconds: None):
        with patched(os, "replace", windows_replace(3)):
            s.add_peer(record("n"))
        with patched(os, "replace", windows_replace(10 ** 6)), raises(PermissionError):
            s.add_peer(record("m"))


@case("save: faked Windows, a read-only file")
def _():
    s = filled_store(folder("windows-readonly"), 1)
    os.chmod(s._file_path, 0o444)
    with patched(sys, "platform", "win32"), patched(time, "sleep", lambda seconds: None):
        s.add_peer(record("n"))


# --- with a piece of the general way replaced -----------------------------------

FALLBACKS = [
    ("json module", peermod, "json", GENERAL_JSON),
    ("json.dumps", json, "dumps", lambda *a, **k: json.dumps.__wrapped__(*a, **k)),
    ("json.loads", json, "loads", lambda *a, **k: json.loads.__wrapped__(*a, **k)),
    ("json.JSONEncoder", json, "JSONEncoder", type("Encoder", (json.JSONEncoder,), {})),
    ("Path", peermod, "Path", OwnPath),
    ("Path.read_text", Path, "read_text", lambda self, *a, **k: Path.read_text.__wrapped__(self, *a, **k)),
    ("io.open", io, "open", lambda *a, **k: io.open.__wrapped__(*a, **k)),
    ("Peer", peermod, "Peer", OwnPeer),
    ("time", peermod, "time", FIXED_TIME),
]


def add_fallback(name, target, attribute, value):
    original = getattr(target, attribute)
    if callable(value) and getattr(value, "__name__", "") == "<lambda>":
        value.__wrapped__ = original

    @case(f"fallback: {name} replaced")
    def _():
        d = folder("fallback")
        filled_store(d, 2)
        with patched(target, attribute, value):
            s = peermod.PeerStore(d)
            s.update_peer("p0", display_name="changed")
            s.add_peer(record("n"))
            peermod.PeerStore(d)


for fallback in FALLBACKS:
    add_fallback(*fallback)


@case("fallback: a subclass record with the module's Peer")
def _():
    d = folder("subclass-save")
    s = peermod.PeerStore(d)
    s.add_peer(OwnPeer("a", "k"))
    peermod.PeerStore(d)


# --- the acceptance run ------------------------------------------------------------

AUDIT = None


def audit_module():
    """scripts.uplink_audit after its run (a module that can run once per process)."""
    global AUDIT
    if AUDIT is None:
        # Its three ResourceWarnings (files its checks read, left to be closed
        # when dropped) are expected.
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            try:
                import scripts.uplink_audit as module
            except SystemExit:
                module = sys.modules["scripts.uplink_audit"]
        AUDIT = module
    return AUDIT


@case("acceptance run: check() passing and failing")
def _():
    m = audit_module()
    with contextlib.redirect_stdout(io.StringIO()):
        m.check("passes", True)
        m.check("passes", 1, "detail")
        m.check("fails", [], "detail")
        m.check("fails", 0)
    del m.FAIL[-2:]


@case("acceptance run: check() with a condition that raises")
def _():
    m = audit_module()

    class Bad:
        def __bool__(self):
            raise ValueError("no truth")
    with contextlib.redirect_stdout(io.StringIO()), raises(ValueError):
        m.check("raises", Bad())
    with raises(TypeError):
        m.check()


# --- controls: leaks planted on purpose ---------------------------------------------

KEPT = []
HELD = object()


@case("control: a reference leaked", control=True)
def _():
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(HELD))


@case("control: an object kept", control=True)
def _():
    KEPT.append(bytearray(16))


# --- the runs -----------------------------------------------------------------------

def settle():
    """What regrtest clears between rounds: the caches that fill up legitimately."""
    re.purge()
    sys._clear_internal_caches()
    gc.collect()


def measure(function, warmups, rounds):
    """The growth of the reference total and of the allocated blocks over each measured round."""
    # Preallocated and filled with pooled ints, so that keeping the figures
    # changes neither of them.
    ref_deltas = [0] * rounds
    block_deltas = [0] * rounds
    pool = {value: value for value in range(-1000, 1000)}
    settle()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for i in range(warmups + rounds):
        function()
        settle()
        refs_now, blocks_now = sys.gettotalrefcount(), sys.getallocatedblocks()
        if i >= warmups:
            ref_deltas[i - warmups] = pool.get(refs_now - refs, refs_now - refs)
            block_deltas[i - warmups] = pool.get(blocks_now - blocks, blocks_now - blocks)
        refs, blocks = refs_now, blocks_now
    return ref_deltas, block_deltas


def leaks(deltas):
    return all(d >= 1 for d in deltas)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", default="", help="run only the cases whose name holds this (and the controls)")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleak: needs CPython's debug build (sys.gettotalrefcount)")
    audit_module()  # its one run, before anything is measured
    os.chdir(SCRATCH)
    failures = []
    width = max(len(name) for name, _, _ in CASES)
    print(f"refleak runs: {args.warmups} warm-up and {args.rounds} measured rounds per case")
    print(f"{'case':<{width}}  {'references':<18} {'blocks':<18} verdict")
    try:
        for name, function, control in CASES:
            if args.k not in name and not control:  # the controls always run
                continue
            try:
                refs, blocks = measure(function, args.warmups, args.rounds)
            except Exception as error:  # a case that no longer holds is a failure too
                failures.append(name)
                print(f"{name:<{width}}  error: {type(error).__name__}: {error}")
                continue
            leaked = leaks(refs) or leaks(blocks)
            if control:
                verdict = "leak caught (planted)" if leaked else "MISSED: the planted leak went unreported"
                ok = leaked
            else:
                verdict = "LEAK" if leaked else "ok"
                ok = not leaked
            if not ok:
                failures.append(name)
            print(f"{name:<{width}}  {str(refs):<18} {str(blocks):<18} {verdict}")
    finally:
        os.chdir(REPO)
        shutil.rmtree(SCRATCH, ignore_errors=True)
    if failures:
        print(f"refleak: {len(failures)} failed: " + "; ".join(failures))
        sys.exit(1)
    print("refleak: no case grew, and every planted leak was caught")


if __name__ == "__main__":
    main()
