"""The store's operations: what each does to the peer map, what it returns
and whether it saves."""
import itertools
import json
import time
import types

import pytest

from communication.peer import Peer, PeerStore

from peer_helpers import FileWatch, assert_file_holds


def ids(peers):
    return [p.agent_id for p in peers]


# --- add_peer ---------------------------------------------------------------

def test_add_stores_the_given_object_last_and_saves(store):
    c = Peer("c", "key-c")
    watch = FileWatch(store._file_path)
    assert store.add_peer(c) is True
    assert store.get_peer("c") is c
    assert store.list_peers()[-1] is c
    assert ids(store.list_peers()) == ["a", "b", "c"]
    assert watch.changed()
    assert_file_holds(store._file_path, store.list_peers())


def test_add_of_a_stored_id_changes_nothing(store):
    stored = store.get_peer("a")
    again = Peer("a", "other key")
    watch = FileWatch(store._file_path)
    assert store.add_peer(again) is False
    assert store.get_peer("a") is stored
    assert again.added_at == 0.0  # the refused record is not stamped
    assert not watch.changed()


@pytest.mark.parametrize("added_at, stamped", [
    (0.0, True), (-0.0, True), (0, True), (False, True),
    (5.0, False), (1, False), (None, False), ("0.0", False), (True, False)])
def test_add_stamps_added_at_only_when_zero(store_dir, added_at, stamped):
    s = PeerStore(store_dir)
    p = Peer("a", "k", added_at=added_at)
    before = time.time()
    s.add_peer(p)
    after = time.time()
    if stamped:
        assert type(p.added_at) is float and before <= p.added_at <= after
    else:
        assert p.added_at is added_at
    assert_file_holds(store_dir / "peers.json", [p])


def test_add_accepts_any_object_with_the_attributes(store_dir):
    class Minimal:
        def __init__(self):
            self.agent_id, self.added_at = "m", 3.0

        def to_dict(self):
            return {"agent_id": self.agent_id}

    s = PeerStore(store_dir)
    m = Minimal()
    assert s.add_peer(m) is True and s.get_peer("m") is m
    assert (store_dir / "peers.json").read_text().startswith('{\n  "peers": [\n    {\n      "agent_id": "m"\n    }\n  ],')


@pytest.mark.parametrize("obj", [
    types.SimpleNamespace(added_at=0.0), types.SimpleNamespace(agent_id="x"), None])
def test_add_of_an_object_without_the_attributes_raises(store, obj):
    watch = FileWatch(store._file_path)
    with pytest.raises(AttributeError):
        store.add_peer(obj)
    assert ids(store.list_peers()) == ["a", "b"] and not watch.changed()


def test_record_is_keyed_by_its_id_when_stored(store):
    a = store.get_peer("a")
    a.agent_id = "renamed"
    assert store.get_peer("a") is a and store.get_peer("renamed") is None
    store.update_peer("a", display_name="Al")  # saves
    assert_file_holds(store._file_path, store.list_peers())
    assert ids(PeerStore(store._path).list_peers()) == ["renamed", "b"]


# --- remove_peer ------------------------------------------------------------

def test_remove(store):
    watch = FileWatch(store._file_path)
    assert store.remove_peer("z") is False
    assert not watch.changed()
    b = store.get_peer("b")
    assert store.remove_peer("a") is True
    assert store.get_peer("a") is None and store.list_peers() == [b]
    assert_file_holds(store._file_path, [b])
    assert store.remove_peer("a") is False


def test_removed_id_can_be_added_again_at_the_end(store):
    store.remove_peer("a")
    a2 = Peer("a", "new")
    assert store.add_peer(a2) is True
    assert ids(store.list_peers()) == ["b", "a"]


# --- get_peer ---------------------------------------------------------------

def test_get(store):
    assert store.get_peer("a").display_name == "Alice"
    assert store.get_peer("a") is store.get_peer("a")
    assert store.get_peer("zz") is None
    assert store.get_peer("") is None


def test_changes_to_a_returned_record_reach_the_file_with_the_next_save(store):
    store.get_peer("a").display_name = "Alicia"
    assert '"Alicia"' not in store._file_path.read_text()
    store.set_online("b", False)
    assert_file_holds(store._file_path, store.list_peers())
    assert '"Alicia"' in store._file_path.read_text()


# --- update_peer ------------------------------------------------------------

@pytest.mark.parametrize("fields, expected", [
    ({}, {}),
    ({"display_name": "Al", "online": 1}, {"display_name": "Al", "online": 1}),
    ({"added_at": "later", "permissions": None}, {"added_at": "later", "permissions": None}),
    ({"nickname": "x", "display_name": "Al"}, {"display_name": "Al"}),
])
def test_update_assigns_existing_attributes_and_always_saves(store, fields, expected):
    a = store.get_peer("a")
    before = a.to_dict()
    watch = FileWatch(store._file_path)
    assert store.update_peer("a", **fields) is True
    assert a.to_dict() == {**before, **expected}
    assert not hasattr(a, "nickname")
    assert watch.changed()
    assert_file_holds(store._file_path, store.list_peers())


def test_update_of_an_unknown_id_does_nothing(store):
    watch = FileWatch(store._file_path)
    assert store.update_peer("zz", display_name="x", nickname="y") is False
    assert not watch.changed()
    assert [p.display_name for p in store.list_peers()] == ["Alice", "Bob"]


def test_update_assigns_any_attribute_the_record_has(store):
    # The test is hasattr, so a method name passes and shadows the method;
    # the next save calls what now stands under that name.
    a = store.get_peer("a")
    assert store.update_peer("a", to_dict=lambda: {"agent_id": "shadow"}) is True
    assert "to_dict" in vars(a)
    text = store._file_path.read_text()
    assert '"agent_id": "shadow"' in text and '"Alice"' not in text


def test_update_stops_at_a_failing_assignment_without_saving(store):
    class Guarded(Peer):
        def __setattr__(self, name, value):
            if name == "online" and value == "bad":
                raise ValueError("refused")
            super().__setattr__(name, value)

    g = Guarded("g", "k")
    store.add_peer(g)
    watch = FileWatch(store._file_path)
    with pytest.raises(ValueError):
        store.update_peer("g", display_name="first", online="bad", public_key="never")
    assert g.display_name == "first"  # assigned before the failure: stays
    assert g.public_key == "k" and g.online is False
    assert not watch.changed()


def test_update_treats_a_false_record_as_missing(store):
    class Falsy(Peer):
        def __bool__(self):
            return False

    f = Falsy("f", "k")
    store.add_peer(f)
    watch = FileWatch(store._file_path)
    assert store.update_peer("f", display_name="x") is False
    assert f.display_name == "" and not watch.changed()
    # set_online asks whether the id is stored, not whether the record is true.
    store.set_online("f", True)
    assert f.online is True and watch.changed()


def test_update_cannot_change_the_key(store):
    with pytest.raises(TypeError):
        store.update_peer("a", agent_id="b", display_name="x")
    assert store.get_peer("a").display_name == "Alice"


# --- list_peers, peer_count, get_online_peers --------------------------------

def test_list_is_a_new_list_of_the_stored_records(store):
    first, second = store.list_peers(), store.list_peers()
    assert type(first) is list and first is not second
    first.pop()
    assert ids(store.list_peers()) == ["a", "b"]
    second[0].display_name = "changed"
    assert store.get_peer("a").display_name == "changed"


def test_peer_count(store_dir):
    s = PeerStore(store_dir)
    assert s.peer_count() == 0 and type(s.peer_count()) is int
    s.add_peer(Peer("a", "k"))
    s.add_peer(Peer("b", "k"))
    s.add_peer(Peer("a", "again"))
    s.remove_peer("a")
    assert s.peer_count() == 1


def test_online_peers_in_map_order(store):
    c = Peer("c", "k")
    store.add_peer(c)
    store.set_online("c", True)
    store.set_online("a", True)
    a = store.get_peer("a")
    online = store.get_online_peers()
    assert online == [a, c] and online[0] is a and online[1] is c
    assert store.get_online_peers() is not online
    online.clear()
    assert len(store.get_online_peers()) == 2


def test_online_peers_judge_by_truth_value(store):
    store.get_peer("a").online = "yes"
    store.get_peer("b").online = None
    assert ids(store.get_online_peers()) == ["a"]


# --- set_online -------------------------------------------------------------

class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize("value, stored", [
    (True, True), (1, True), ("x", True), ([0], True), (Truthy(), True),
    (False, False), (0, False), ("", False), (None, False), ([], False), (0.0, False)])
def test_set_online_stores_a_real_boolean(store, value, stored):
    a = store.get_peer("a")
    a.last_seen = 7.0
    before = time.time()
    assert store.set_online("a", value) is None
    after = time.time()
    assert a.online is stored
    if stored:
        assert type(a.last_seen) is float and before <= a.last_seen <= after
    else:
        assert a.last_seen == 7.0
    assert_file_holds(store._file_path, store.list_peers())


def test_set_online_saves_even_without_a_change(store):
    watch = FileWatch(store._file_path)
    assert store.set_online("a", False) is None
    assert watch.changed()


def test_set_online_of_an_unknown_id_does_nothing(store):
    watch = FileWatch(store._file_path)
    assert store.set_online("zz", True) is None
    assert not watch.changed()
    assert store.get_online_peers() == []


def test_each_marking_online_restamps_last_seen(store, monkeypatch, peermod):
    ticks = itertools.count(100.0)
    monkeypatch.setattr(peermod, "time", types.SimpleNamespace(time=lambda: next(ticks)))
    a = store.get_peer("a")
    store.set_online("a", True)  # stamps 100, the save takes 101
    assert a.last_seen == 100.0
    store.set_online("a", False)  # the save takes 102
    assert a.last_seen == 100.0
    store.set_online("a", True)
    assert a.last_seen == 103.0
    assert json.loads(store._file_path.read_text())["updated_at"] == 104.0


# --- the changing operations save through the instance -----------------------

def test_changing_operations_call_save_through_the_instance(store_dir):
    class Counting(PeerStore):
        saves = 0

        def _save(self):
            Counting.saves += 1

    s = Counting(store_dir)
    runs = [
        (lambda: s.add_peer(Peer("a", "k")), 1),
        (lambda: s.add_peer(Peer("a", "k")), 0),
        (lambda: s.update_peer("a"), 1),
        (lambda: s.update_peer("zz"), 0),
        (lambda: s.set_online("a", True), 1),
        (lambda: s.set_online("zz", True), 0),
        (lambda: s.get_peer("a"), 0),
        (lambda: s.list_peers(), 0),
        (lambda: s.peer_count(), 0),
        (lambda: s.get_online_peers(), 0),
        (lambda: s.remove_peer("a"), 1),
        (lambda: s.remove_peer("a"), 0),
    ]
    for run, saves in runs:
        before = Counting.saves
        run()
        assert Counting.saves - before == saves
    assert not (store_dir / "peers.json").exists()


def test_failed_save_keeps_the_change(store, monkeypatch):
    import os

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", fail)
    c = Peer("c", "k")
    with pytest.raises(OSError):
        store.add_peer(c)
    assert store.get_peer("c") is c and c.added_at != 0.0
    with pytest.raises(OSError):
        store.remove_peer("a")
    assert store.get_peer("a") is None
    with pytest.raises(OSError):
        store.update_peer("b", display_name="Robert")
    assert store.get_peer("b").display_name == "Robert"
    with pytest.raises(OSError):
        store.set_online("b", True)
    assert store.get_peer("b").online is True and store.get_peer("b").last_seen != 0.0
