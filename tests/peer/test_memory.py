"""Repeated calls must not leak: neither memory (new objects left behind) nor
references (counts on existing objects that only ever go up)."""
import gc
import os
import sys
import tracemalloc
import types

import pytest

from communication.peer import Peer, PeerStore


class StrSub(str):
    pass


class DictSub(dict):
    pass


class SubPeer(Peer):
    pass


@pytest.fixture
def env(tmp_path, monkeypatch):
    # Syncing to disk costs far more than the code under test; a no-op keeps
    # thousands of saves within seconds without changing what is allocated.
    monkeypatch.setattr(os, "fsync", lambda fd: None)
    good = tmp_path / "good"
    broken = tmp_path / "broken"
    wrong = tmp_path / "wrong"
    for d in (good, broken, wrong):
        d.mkdir()
    (broken / "peers.json").write_text('{"peers": [')
    (wrong / "peers.json").write_text("[]")
    s = PeerStore(good)
    s.add_peer(Peer("a", "key-a", "Ann ä", permissions={"x": True}))
    s.add_peer(Peer("b", "key-b"))
    unsaveable = PeerStore(tmp_path / "unsaveable")
    unsaveable._peers["x"] = Peer("x", object())
    return types.SimpleNamespace(
        s=s, good=good, broken=broken, wrong=wrong, unsaveable=unsaveable,
        p=Peer("a", "k"), q=Peer("a", "k"), d={"agent_id": "a", "online": True})


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def failing_replace(*args, **kwargs):
    raise OSError(28, "No space left on device")


def add_with_failing_replace(e):
    real = os.replace
    os.replace = failing_replace
    try:
        expect(OSError, e.s.add_peer, Peer("z", "k"))
    finally:
        os.replace = real
    del e.s._peers["z"]


OPERATIONS = [
    ("construct", 3000, lambda e: Peer("a", "k", "n", 1.0)),
    ("repr", 3000, lambda e: repr(e.p)),
    ("eq", 3000, lambda e: e.p == e.q),
    ("to_dict", 3000, lambda e: e.p.to_dict()),
    ("from_dict", 3000, lambda e: Peer.from_dict(e.d)),
    ("from_dict subclass", 3000, lambda e: SubPeer.from_dict({})),
    ("refused dict", 3000, lambda e: expect(TypeError, Peer.from_dict, None)),
    ("refused dict subclass", 3000, lambda e: expect(TypeError, Peer.from_dict, DictSub())),
    ("refused str subclass", 3000, lambda e: expect(TypeError, e.s.get_peer, StrSub("a"))),
    ("positional count", 3000, lambda e: expect(TypeError, e.s.set_online, "a")),
    ("unknown keyword", 3000, lambda e: expect(TypeError, e.s.get_peer, "a", x=1)),
    ("doubled keyword", 3000, lambda e: expect(TypeError, e.s.update_peer, "a", agent_id="b")),
    ("get_peer", 3000, lambda e: (e.s.get_peer("a"), e.s.get_peer("zz"))),
    ("list_peers", 3000, lambda e: e.s.list_peers()),
    ("peer_count", 3000, lambda e: e.s.peer_count()),
    ("get_online_peers", 3000, lambda e: e.s.get_online_peers()),
    ("add duplicate", 3000, lambda e: e.s.add_peer(Peer("a", "k"))),
    ("remove missing", 3000, lambda e: e.s.remove_peer("zz")),
    ("update missing", 3000, lambda e: e.s.update_peer("zz", online=True)),
    ("set_online missing", 3000, lambda e: e.s.set_online("zz", True)),
    ("add and remove", 300, lambda e: (e.s.add_peer(Peer("z", "k")), e.s.remove_peer("z"))),
    ("update", 500, lambda e: e.s.update_peer("a", display_name="Ann ä", nickname=1)),
    ("set_online", 500, lambda e: e.s.set_online("b", not e.s.get_peer("b").online)),
    ("save", 500, lambda e: e.s._save()),
    ("save failing in json", 1000, lambda e: expect(TypeError, e.unsaveable._save)),
    ("save failing in replace", 500, add_with_failing_replace),
    ("load", 500, lambda e: PeerStore(e.good)),
    ("load unparsable", 500, lambda e: PeerStore(e.broken)),
    ("load wrong top level", 500, lambda e: expect(AttributeError, PeerStore, e.wrong)),
]


def traced_growth(op, env, iterations):
    """The smaller growth of two equal rounds of calls.

    Free lists and caches fill once, by a bounded amount, and that may fall
    into either round; a leak grows both rounds alike.
    """
    for _ in range(100):
        op(env)
    growth = []
    for _ in range(2):
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(iterations):
            op(env)
        gc.collect()
        growth.append(tracemalloc.get_traced_memory()[0] - start)
    return min(growth)


@pytest.mark.parametrize("name, iterations, op", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_repeated_operation_does_not_grow_memory(env, name, iterations, op):
    tracemalloc.start()
    try:
        growth = traced_growth(op, env, iterations)
    finally:
        tracemalloc.stop()
    # A leaked object costs at least 16 bytes, so one per call would show.
    assert growth < iterations * 8, f"{name}: {growth} bytes more after {iterations} calls"
    assert [p.agent_id for p in env.s.list_peers()] == ["a", "b"]


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("case", [
    "get_peer", "from_dict", "to_dict", "add duplicate", "update", "set_online",
    "refused", "store"])
def test_repeated_calls_do_not_leak_references(env, case):
    # Built at run time, so neither is interned nor immortal.
    key = "-".join(["peer", str(len(env.s._peers))])
    lookup = "-".join(["peer", str(len(env.s._peers))])
    stored = Peer(key, "-".join(["key", "x"]))
    env.s.add_peer(stored)
    value = "v" * len(key) * 10
    flag = type("Flag", (), {"__bool__": lambda self: True})()
    refused = StrSub(key)
    data = {"agent_id": "d" * len(key), "permissions": {"y": False}}
    path = env.good
    calls = {
        "get_peer": (lambda: env.s.get_peer(lookup), [lookup, key, stored]),
        "from_dict": (lambda: Peer.from_dict(data),
                      [data, data["agent_id"], data["permissions"], Peer, SubPeer]),
        "to_dict": (lambda: stored.to_dict(), [stored, stored.permissions, stored.public_key, stored.agent_id]),
        "add duplicate": (lambda: env.s.add_peer(stored), [stored]),
        "update": (lambda: env.s.update_peer(lookup, public_key=value), [value, stored]),
        "set_online": (lambda: env.s.set_online(lookup, flag), [flag, stored]),
        "refused": (lambda: expect(TypeError, env.s.remove_peer, refused), [refused, StrSub]),
        "store": (lambda: PeerStore(path), [path, PeerStore, Peer]),
    }
    call, watched = calls[case]
    call()  # the first call may take a lasting reference (e.g. an assignment)
    gc.collect()
    before = refcounts(watched)
    for _ in range(200):
        call()
    gc.collect()
    assert refcounts(watched) == before
