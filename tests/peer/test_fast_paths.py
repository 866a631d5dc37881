"""The shortcuts of the store and the record, held against the general way.

Each shortcut is taken only while nothing it bypasses was replaced. These
tests show both sides: with everything as the module made it, the Python code
that a shortcut stands for (json.dumps, json.loads, the generated __init__)
does not run; with any one piece replaced, that code (or the replacement)
runs, and results, files and errors are the same either way.

Changes to a class are permanent for the process (a class remembers that it
was changed), so the cases that change Peer or json.JSONEncoder run in a
child interpreter.
"""
import contextlib
import dataclasses
import io
import json
import os
import random
import re
import sys
import types
from pathlib import Path

import pytest

from peer_helpers import FIELDS, expected_bytes, peers_text

NOW = 1766400000.25


@contextlib.contextmanager
def python_calls():
    """The code objects of the Python functions called inside the block."""
    seen = set()

    def profile(frame, event, arg):
        if event == "call":
            seen.add(frame.f_code)

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(previous)


@pytest.fixture
def fixed_time(peermod, monkeypatch):
    monkeypatch.setattr(peermod, "time", types.SimpleNamespace(time=lambda: NOW))


def records(peermod):
    """Records that reach every kind of value a record holds in practice."""
    P = peermod.Peer
    return [
        P("a", "ed25519:AAAA", "Zoë – ☃ 𝄞", 1766400000.123456),
        P("b", 'quote " back \\ tab \t nl \n', "", 0.0, last_seen=1e-05, online=True),
        P("c", "k", "x" * 300, 5, {"send_messages": False}, 2 ** 70, False),
        P("d", "k", "\x00\x1f\x7f", float("inf"), {}, float("nan"), 1),
        P("e", "k", "", -0.0, {"a": [1, {"b": None}, []]}, 1e16, float("-inf")),
    ]


def fill(peermod, store, made=None):
    for p in made or records(peermod):
        store.add_peer(p)


def general_json(peermod):
    """A `json` that passes everything to the real one: the general way."""
    return types.SimpleNamespace(dumps=json.dumps, loads=json.loads, JSONDecodeError=json.JSONDecodeError)


def code_copy(function):
    """The function's code as a new code object that behaves the same but
    is not the code the shortcuts were written against (one constant more:
    an equal copy would be that code, captured again after a change)."""
    return function.__code__.replace(co_consts=function.__code__.co_consts + ("unread",))


# --- with nothing replaced, the shortcuts are taken ---------------------------

def test_unchanged_module_takes_every_shortcut(peermod, store_dir, fixed_time):
    store = peermod.PeerStore(store_dir)
    made = records(peermod)
    with python_calls() as ran:
        fill(peermod, store, made)
        loaded = peermod.PeerStore(store_dir)
        record = peermod.Peer.from_dict({"agent_id": "x"})
    assert json.dumps.__code__ not in ran
    assert json.loads.__code__ not in ran
    assert Path.read_text.__code__ not in ran
    assert peermod.Peer.__init__.__code__ not in ran
    import codecs
    assert codecs.BufferedIncrementalDecoder.decode.__code__ not in ran
    path = store_dir / "peers.json"
    assert path.read_bytes() == expected_bytes(path, store.list_peers())
    assert snapshot(loaded) == snapshot(store)
    assert list(vars(record)) == list(FIELDS)


# --- the save ----------------------------------------------------------------

def saved_bytes(peermod, directory):
    directory.mkdir()
    fill(peermod, peermod.PeerStore(directory))
    return (directory / "peers.json").read_bytes()


def replace_json_module(peermod, monkeypatch):
    monkeypatch.setattr(peermod, "json", general_json(peermod))


def replace_dumps(peermod, monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda *a, **k: replace_dumps.original(*a, **k))


replace_dumps.original = json.dumps


def swap_dumps_code(peermod, monkeypatch):
    monkeypatch.setattr(json.dumps, "__code__", code_copy(json.dumps))


def replace_encoder(peermod, monkeypatch):
    monkeypatch.setattr(json, "JSONEncoder", type("Encoder", (json.JSONEncoder,), {}))


def shadow_to_dict(peermod, monkeypatch):
    # An instance attribute in front of the class's method, which calls it.
    real = peermod.Peer.to_dict
    original_add = peermod.PeerStore.add_peer

    def add_peer(self, peer):
        peer.to_dict = lambda: real(peer)
        return original_add(self, peer)

    monkeypatch.setattr(peermod.PeerStore, "add_peer", add_peer)


@pytest.mark.parametrize("replace", [
    replace_json_module, replace_dumps, swap_dumps_code, replace_encoder,
], ids=lambda f: f.__name__)
def test_save_with_a_replaced_piece_writes_the_same_bytes(peermod, tmp_path, fixed_time, monkeypatch, replace):
    fast = saved_bytes(peermod, tmp_path / "fast")
    replace(peermod, monkeypatch)
    with python_calls() as ran:
        general = saved_bytes(peermod, tmp_path / "general")
    assert json.dumps.__code__ in ran  # the general way was taken
    assert general == fast
    path = tmp_path / "general" / "peers.json"
    assert fast == expected_bytes(path, peermod.PeerStore(tmp_path / "general").list_peers())


def test_save_calls_a_to_dict_in_front_of_the_method(peermod, tmp_path, fixed_time, monkeypatch):
    fast = saved_bytes(peermod, tmp_path / "fast")
    shadow_to_dict(peermod, monkeypatch)
    with python_calls() as ran:
        general = saved_bytes(peermod, tmp_path / "general")
    assert any(code.co_name == "<lambda>" and code.co_filename == __file__ for code in ran)
    assert general == fast


def test_save_of_a_subclass_record_goes_through_its_to_dict(peermod, store_dir, fixed_time):
    class Tagged(peermod.Peer):
        def to_dict(self):
            return {**super().to_dict(), "tag": ("t", 1)}

    store = peermod.PeerStore(store_dir)
    store.add_peer(peermod.Peer("a", "k"))
    store.add_peer(Tagged("b", "k"))
    path = store_dir / "peers.json"
    assert path.read_bytes() == expected_bytes(path, store.list_peers())
    assert json.loads(path.read_bytes())["peers"][1]["tag"] == ["t", 1]


class Text(str):
    pass


def nested(depth):
    value = [1.5]
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value", [
    Text("sub"), ("tuple", 1), {1: "int key"}, 10 ** 5000, nested(150), {"k": nested(99)},
], ids=["str-subclass", "tuple", "int-key", "huge-int", "deeper-than-the-writer", "deep-dict"])
def test_values_the_writer_does_not_take_are_written_by_json(peermod, store_dir, fixed_time, value):
    store = peermod.PeerStore(store_dir)
    p = peermod.Peer("a", "k", added_at=1.0, permissions=value)
    try:
        text = json.dumps({"peers": [p.to_dict()], "updated_at": NOW}, indent=2, ensure_ascii=False)
    except ValueError as e:  # beyond the interpreter's digit limit
        with pytest.raises(ValueError, match=re.escape(str(e))):
            store.add_peer(p)
        return
    store.add_peer(p)
    assert (store_dir / "peers.json").read_bytes() == text.encode("utf-8")


@pytest.mark.parametrize("value, error", [
    (object(), TypeError),
    ({"k": {1, 2}}, TypeError),
    ("lone \ud800", UnicodeEncodeError),
    ({(1, 2): True}, TypeError),
], ids=["object", "set", "lone-surrogate", "tuple-key"])
def test_values_without_json_form_give_the_general_error(peermod, store, value, error):
    path = store._file_path
    before = path.read_bytes()
    with pytest.raises(error) as raised:
        store.update_peer("a", display_name=value)
    if error is TypeError:
        with pytest.raises(TypeError) as direct:
            json.dumps({"v": value}, ensure_ascii=False)
        assert str(raised.value) == str(direct.value)
    else:
        assert "surrogates not allowed" in str(raised.value)
    assert path.read_bytes() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["peers.json"]


def test_deep_nesting_gives_the_general_error(peermod, store):
    # json.dumps keeps an indent string per level, so its cost grows with the
    # square of the depth: a thread with a small stack makes it reach the
    # stack limit after a few thousand levels instead of 100,000.
    import threading
    file = store._file_path
    before = file.read_bytes()
    deep = []
    for _ in range(100000):
        deep = [deep]
    raised = []

    def run():
        try:
            store.update_peer("a", permissions=deep)
        except BaseException as exc:  # handed to the test's thread
            raised.append(exc)

    size = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(size)
    assert len(raised) == 1 and isinstance(raised[0], RecursionError), raised
    assert file.read_bytes() == before
    assert not [f.name for f in file.parent.iterdir() if f.name.endswith(".tmp")]


def test_a_cycle_gives_the_general_error(peermod, store):
    cycle = []
    cycle.append(cycle)
    with pytest.raises(ValueError, match="Circular reference detected"):
        store.update_peer("a", permissions=cycle)


# --- to_dict and the save read a record's attributes from its dict ---------------
#
# A record of the unchanged class whose instance dict holds exactly the seven
# fields in field order is read from that dict; any other record is read
# attribute by attribute. The two must never differ.

class Key(str):
    """A field name as an instance dict key that is not the interned name."""
    __hash__ = str.__hash__


def reshape_extra(p):
    p.extra = ["not", "a", "field"]


def reshape_deleted(p):
    del p.display_name  # the class default shows through


def reshape_reordered(p):
    value = p.public_key
    del p.public_key
    p.public_key = value


def reshape_reversed_dict(p):
    p.__dict__ = dict(reversed(list(vars(p).items())))


def reshape_dict_subclass(p):
    p.__dict__ = type("Attributes", (dict,), {})(vars(p))


def reshape_key_subclass(p):
    d = vars(p)
    value = d.pop("online")
    d[Key("online")] = value


def reshape_made_dict(p):
    vars(p)  # the dict made, nothing else


RESHAPES = [reshape_extra, reshape_deleted, reshape_reordered, reshape_reversed_dict, reshape_dict_subclass,
            reshape_key_subclass, reshape_made_dict]


def attribute_dict(p):
    return {f: getattr(p, f) for f in FIELDS}


def assert_same_dict(got, expected):
    assert type(got) is dict
    assert list(got) == list(expected)
    assert all(type(k) is str for k in got)
    assert all(got[k] is expected[k] for k in expected)


@pytest.mark.parametrize("reshape", RESHAPES, ids=lambda f: f.__name__)
def test_to_dict_of_a_reshaped_record_reads_its_attributes(peermod, reshape):
    for p in records(peermod):
        reshape(p)
        assert_same_dict(p.to_dict(), attribute_dict(p))


@pytest.mark.parametrize("reshape", RESHAPES, ids=lambda f: f.__name__)
def test_save_of_reshaped_records_writes_what_their_attributes_hold(peermod, store_dir, fixed_time, reshape):
    store = peermod.PeerStore(store_dir)
    made = records(peermod)
    for p in made[::2]:
        reshape(p)
    for p in made:
        store._peers[p.agent_id] = p
    with python_calls() as ran:
        store._save()
    assert json.dumps.__code__ not in ran
    document = {"peers": [attribute_dict(p) for p in made], "updated_at": NOW}
    text = json.dumps(document, indent=2, ensure_ascii=False).replace("\n", os.linesep)
    assert (store_dir / "peers.json").read_bytes() == text.encode("utf-8")


def test_to_dict_gives_a_dict_of_its_own(peermod):
    p = peermod.Peer("a", "k", "Ann", 1.5, {"x": True}, 2.5, True)
    before = dict(vars(p))
    d = p.to_dict()
    d["online"] = "changed"
    d["new"] = 1
    del d["agent_id"]
    d.clear()
    assert vars(p) == before
    d = p.to_dict()
    p.display_name = "later"
    p.extra = 1
    del p.public_key
    assert d == before
    assert list(d) == list(FIELDS)


def test_generated_attribute_changes_keep_to_dict_equal_to_attribute_reads(peermod):
    """Random sets, deletes and re-adds of fields and other attributes."""
    r = random.Random(7)
    names = list(FIELDS) + ["extra", "other"]
    for _ in range(300):
        p = peermod.Peer("a", "k", "n", 1.0)
        for _ in range(r.randint(0, 6)):
            name = r.choice(names)
            roll = r.random()
            if roll < 0.4:
                setattr(p, name, r.choice([None, 2, "v", [1], {"k": 1.5}]))
            elif roll < 0.8:
                if name in vars(p):
                    delattr(p, name)
            else:
                p.__dict__ = dict(r.sample(list(vars(p).items()), len(vars(p))))
        try:
            expected = attribute_dict(p)
        except AttributeError:
            with pytest.raises(AttributeError):
                p.to_dict()
            continue
        assert_same_dict(p.to_dict(), expected)


# --- the load ----------------------------------------------------------------

def replace_loads(peermod, monkeypatch):
    monkeypatch.setattr(json, "loads", lambda *a, **k: replace_loads.original(*a, **k))


replace_loads.original = json.loads


def swap_loads_code(peermod, monkeypatch):
    monkeypatch.setattr(json.loads, "__code__", code_copy(json.loads))


def replace_peer(peermod, monkeypatch):
    monkeypatch.setattr(peermod, "Peer", type("Peer", (peermod.Peer,), {}))


def swap_init_code(peermod, monkeypatch):
    monkeypatch.setattr(peermod.Peer.__init__, "__code__", code_copy(peermod.Peer.__init__))


ORIGINAL_READ_TEXT = Path.read_text


def replace_read_text(peermod, monkeypatch):
    monkeypatch.setattr(Path, "read_text", lambda self, *a, **k: ORIGINAL_READ_TEXT(self, *a, **k))


def swap_read_text_code(peermod, monkeypatch):
    monkeypatch.setattr(Path.read_text, "__code__", code_copy(Path.read_text))


def replace_path_open(peermod, monkeypatch):
    original = Path.open
    monkeypatch.setattr(Path, "open", lambda self, *a, **k: original(self, *a, **k))


def replace_io_open(peermod, monkeypatch):
    original = io.open
    monkeypatch.setattr(io, "open", lambda *a, **k: original(*a, **k))


def replace_path_class(peermod, monkeypatch):
    monkeypatch.setattr(peermod, "Path", type("OwnPath", (type(Path()),), {}))


def snapshot(store):
    """Each record's class name and fields, values by repr (so NaN equals NaN)."""
    return [(type(p).__name__, [(k, repr(v)) for k, v in vars(p).items()]) for p in store.list_peers()]


@pytest.mark.parametrize("replace, witness", [
    (replace_json_module, lambda m: json.loads),
    (replace_loads, lambda m: json.loads),
    (swap_loads_code, lambda m: json.loads),
    (replace_peer, lambda m: m.Peer.__init__),
    (swap_init_code, lambda m: m.Peer.__init__),
    (replace_read_text, lambda m: ORIGINAL_READ_TEXT),
    (swap_read_text_code, lambda m: Path.read_text),
    (replace_path_open, lambda m: ORIGINAL_READ_TEXT),
    (replace_io_open, lambda m: ORIGINAL_READ_TEXT),
    (replace_path_class, lambda m: ORIGINAL_READ_TEXT),
], ids=["json-module", "loads", "loads-code", "peer-subclass", "init-code", "read_text", "read_text-code",
        "path-open", "io-open", "path-class"])
def test_load_with_a_replaced_piece_gives_the_same_store(peermod, store_dir, fixed_time, monkeypatch,
                                                         replace, witness):
    fill(peermod, peermod.PeerStore(store_dir))
    fast = snapshot(peermod.PeerStore(store_dir))
    replace(peermod, monkeypatch)
    with python_calls() as ran:
        general = snapshot(peermod.PeerStore(store_dir))
    assert witness(peermod).__code__ in ran  # the general way was taken
    assert general == fast


def random_value(rng, depth=0):
    kinds = ["str", "int", "float", "bool", "none"] + (["list", "dict"] if depth < 3 else [])
    kind = rng.choice(kinds)
    if kind == "str":
        return "".join(rng.choice("aZ é☃𝄞\"\\\n\t\x01") for _ in range(rng.randrange(6)))
    if kind == "int":
        return rng.choice([0, 1, -7, 2 ** 63, -(2 ** 80), rng.randrange(-10 ** 9, 10 ** 9)])
    if kind == "float":
        return rng.choice([0.0, -0.0, 1e16, 1e-05, 0.1, 1766400000.123456, rng.uniform(-1e9, 1e9)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "none":
        return None
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    return {rng.choice(FIELDS + ("extra",)): random_value(rng, depth + 1) for _ in range(rng.randrange(3))}


def random_element(rng):
    keys = [k for k in FIELDS + ("extra", "agent_id") if rng.random() < 0.7]
    element = {k: random_value(rng) for k in keys}
    if rng.random() < 0.8:
        element["agent_id"] = rng.choice(["a", "b", "c", "d", "", "é", "𝄞"])
    return element


def load_outcome(peermod, store_dir):
    try:
        return snapshot(peermod.PeerStore(store_dir))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return type(e), str(e)


def test_generated_files_load_alike_both_ways(peermod, store_dir, monkeypatch):
    rng = random.Random(7)
    path = store_dir / "peers.json"
    for _ in range(300):
        document = {"peers": [random_element(rng) for _ in range(rng.randrange(6))], "updated_at": NOW}
        if rng.random() < 0.1:
            document = {"updated_at": 1}
        path.write_text(json.dumps(document, indent=rng.choice([None, 2]), ensure_ascii=rng.random() < 0.5),
                        encoding="utf-8")
        fast = load_outcome(peermod, store_dir)
        with monkeypatch.context() as m:
            m.setattr(peermod, "json", general_json(peermod))
            general = load_outcome(peermod, store_dir)
        assert fast == general, document


@pytest.mark.parametrize("seed", range(3))
def test_generated_saved_files_load_alike_both_ways(peermod, store_dir, monkeypatch, seed):
    # Elements as a save writes them are made into records from their values
    # alone; one key out of place must give the dict's record all the same.
    rng = random.Random(40 + seed)
    path = store_dir / "peers.json"
    for _ in range(150):
        text = peers_text(rng)
        path.write_text(text, encoding="utf-8")
        fast = load_outcome(peermod, store_dir)
        with monkeypatch.context() as m:
            m.setattr(peermod, "json", general_json(peermod))
            general = load_outcome(peermod, store_dir)
        assert fast == general, text


@pytest.mark.parametrize("text", [
    '{"peers": [{"agent_id": "a"}, 5]}',
    '{"peers": null}',
    '[]',
    '{"peers": [{"agent_id": "a"}], "peers": [{"agent_id": "b"}]}',
    '\ufeff{}',
    '{"peers": [{"agent_id": "a", "online": NaN}]}',
    '{"peers": "ab"}',
], ids=["non-object-element", "null-peers", "array", "doubled-key", "bom", "nan", "string-peers"])
def test_unusual_files_give_the_general_outcome(peermod, store_dir, monkeypatch, text):
    (store_dir / "peers.json").write_text(text, encoding="utf-8")
    fast = load_outcome(peermod, store_dir)
    monkeypatch.setattr(peermod, "json", general_json(peermod))
    assert load_outcome(peermod, store_dir) == fast


@pytest.mark.parametrize("data", [
    b'{"peers": [{"agent_id": "a\xff"}]}',
    b'{"peers": [{"agent_id": "\xed\xa0\x80"}]}',
    b'{"peers": [{"agent_id": "\xc3"}]}',
    b'\xef\xbb\xbf{"peers": []}',
    b'{\r\n"peers": [{"agent_id": "a",\r"online": true}]\r\n}\r',
    b'{"peers": [{"agent_id": "a\r"}]}',
    b'{"peers": [{"agent_id": "Zo\xc3\xab \xe2\x98\x83 \xf0\x9d\x84\x9e"}]}',
    b'',
], ids=["invalid-byte", "encoded-surrogate", "cut-sequence", "bom", "crlf-and-cr", "raw-cr-in-string",
        "multibyte", "empty"])
def test_file_bytes_give_the_outcome_of_the_decoded_text(peermod, store_dir, monkeypatch, data):
    # The shortcut reads the file's bytes undecoded; the general way reads it
    # in text mode (strict UTF-8, line breaks translated), then json.loads.
    (store_dir / "peers.json").write_bytes(data)
    fast = load_outcome(peermod, store_dir)
    monkeypatch.setattr(peermod, "json", general_json(peermod))
    assert load_outcome(peermod, store_dir) == fast


def test_an_unreadable_file_is_handled_alike_both_ways(peermod, store_dir, monkeypatch):
    # Opening a directory fails inside the shortcut's own open call.
    (store_dir / "peers.json").mkdir()
    fast = peermod.PeerStore(store_dir)
    monkeypatch.setattr(peermod, "json", general_json(peermod))
    general = peermod.PeerStore(store_dir)
    assert (snapshot(fast), vars(fast).get("_load_failed")) == (snapshot(general), True)


# --- from_dict ---------------------------------------------------------------

def record_state(record):
    return type(record), list(vars(record).items())


def test_generated_dicts_make_the_same_records_both_ways(peermod, monkeypatch):
    rng = random.Random(11)
    elements = [random_element(rng) for _ in range(500)]
    fast = [record_state(peermod.Peer.from_dict(e)) for e in elements]
    swap_init_code(peermod, monkeypatch)
    with python_calls() as ran:
        general = [record_state(peermod.Peer.from_dict(e)) for e in elements]
    assert peermod.Peer.__init__.__code__ in ran
    assert general == fast


def test_default_permissions_are_fresh_on_the_fast_path(peermod):
    first, second = peermod.Peer.from_dict({}), peermod.Peer.from_dict({})
    assert first.permissions == {"send_messages": True, "receive_messages": True}
    assert first.permissions is not second.permissions


def test_subclass_from_dict_runs_its_own_init(peermod):
    made = []

    @dataclasses.dataclass
    class Local(peermod.Peer):
        def __post_init__(self):
            made.append(self.agent_id)

    record = Local.from_dict({"agent_id": "x", "online": True})
    assert type(record) is Local and made == ["x"]
    assert list(vars(record)) == list(FIELDS)


def test_a_key_whose_eq_changes_the_class_gives_way(peermod, monkeypatch):
    # Reading the dict can run code; the shortcut is decided after the reads.
    armed, swapped = [], []

    class Sneaky(str):
        def __hash__(self):
            return hash("agent_id")

        def __eq__(self, other):
            if armed and not swapped:
                swapped.append(True)
                monkeypatch.setattr(peermod.Peer.__init__, "__code__", code_copy(peermod.Peer.__init__))
            return False

    data = {Sneaky("x"): 1, "agent_id": "a"}
    armed.append(True)
    with python_calls() as ran:
        record = peermod.Peer.from_dict(data)
    assert swapped and peermod.Peer.__init__.__code__ in ran
    assert record.agent_id == "a"


# --- the store operations on a peer map that is not exactly a dict --------------

class CountingMap(dict):
    """A dict subclass that counts the calls of its own get and values."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def get(self, *args):
        self.calls.append("get")
        return super().get(*args)

    def values(self):
        self.calls.append("values")
        return super().values()


@pytest.mark.parametrize("operation, expected_call", [
    (lambda s: s.get_peer("a"), "get"),
    (lambda s: s.update_peer("a"), "get"),
    (lambda s: s.list_peers(), "values"),
    (lambda s: s.get_online_peers(), "values"),
])
def test_a_replaced_peer_map_is_used_through_its_methods(store, operation, expected_call):
    plain = operation(store)
    store._peers = CountingMap(store._peers)
    assert operation(store) == plain
    assert expected_call in store._peers.calls


def test_online_flags_that_are_not_bools_are_taken_by_truth(peermod, store):
    store.update_peer("a", online=1)
    store.update_peer("b", online="")
    store.add_peer(peermod.Peer("c", "k", online=[0]))
    store.add_peer(types.SimpleNamespace(agent_id="d", added_at=1.0, online=True,
                                         to_dict=lambda: {"agent_id": "d"}))
    assert [p.agent_id for p in store.get_online_peers()] == ["a", "c", "d"]


def flag_deleted(p):
    del p.online  # the class default shows through


def flag_in_a_dict_subclass(p):
    p.__dict__ = type("Attributes", (dict,), {})(vars(p))


def flag_under_a_key_subclass(p):
    d = vars(p)
    d[Key("online")] = d.pop("online")


@pytest.mark.parametrize("reshape", [flag_deleted, flag_in_a_dict_subclass, flag_under_a_key_subclass,
                                     reshape_extra, reshape_made_dict], ids=lambda f: f.__name__)
def test_online_flags_of_reshaped_records_are_read_as_attributes(peermod, store, reshape):
    made = [peermod.Peer(f"r{i}", "k", online=i % 2 == 0) for i in range(6)]
    for p in made[1:4]:
        reshape(p)
    for p in made:
        store._peers[p.agent_id] = p
    expected = [p for p in store._peers.values() if p.online]
    got = store.get_online_peers()
    assert len(got) == len(expected) and all(a is b for a, b in zip(got, expected))


def test_a_flag_read_that_changes_the_map_fails_as_iteration_does(peermod, store):
    class Shrinking(peermod.Peer):
        @property
        def online(self):
            store._peers.pop("b", None)
            return True

        @online.setter
        def online(self, value):
            pass

    store._peers["a"] = Shrinking("a", "k")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        store.get_online_peers()


# --- changes to the classes themselves (each in a child interpreter) -------------

CHILD = r"""
import json, sys, tempfile, types
from pathlib import Path
from communication import peer as m

def calls(fn):
    seen = set()
    sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, seen

m.time = types.SimpleNamespace(time=lambda: 1766400000.25)
d = Path(tempfile.mkdtemp())
store = m.PeerStore(d)
for i, name in enumerate(["Zoë", "b", "☃"]):
    store.add_peer(m.Peer(f"id{i}", "key", name, 1.5 * i, online=i % 2 == 0))
fast_bytes = (d / "peers.json").read_bytes()
fast_records = [vars(p) for p in m.PeerStore(d).list_peers()]
init_code = m.Peer.__init__.__code__

CHANGE

_, ran_save = calls(store._save)
loaded, ran_load = calls(lambda: m.PeerStore(d))
record, ran_from_dict = calls(lambda: m.Peer.from_dict({"agent_id": "x"}))
print(json.dumps({
    "same_bytes": (d / "peers.json").read_bytes() == fast_bytes,
    "same_records": [vars(p) for p in loaded.list_peers()] == fast_records,
    "dumps_ran": json.dumps.__code__ in ran_save,
    "loads_ran": json.loads.__code__ in ran_load,
    "init_ran": init_code in ran_from_dict or m.Peer.__init__.__code__ in ran_from_dict,
    "fields_in_order": list(vars(record))[:7] == ["agent_id", "public_key", "display_name", "added_at",
                                                   "permissions", "last_seen", "online"],
}))
"""

UNTOUCHED = dict(dumps_ran=False, loads_ran=False, init_ran=False)
# The save reads each record as its to_dict would, whatever the class: only
# making a record stands for the class's own code.
GENERAL_RECORD = dict(dumps_ran=False, loads_ran=False, init_ran=True)


@pytest.mark.parametrize("change, expected", [
    ("pass", UNTOUCHED),
    # The copy module's cache in the class is no change to what the shortcuts use.
    ("import copy, pickle; copy.deepcopy(store.list_peers()); pickle.dumps(store.get_peer('id0'))", UNTOUCHED),
    # What nothing skipped reads changes nothing.
    ("m.Peer.extra = 1", UNTOUCHED),
    ("m.Peer.to_dict = (lambda f: lambda self: f(self))(m.Peer.to_dict)", UNTOUCHED),
    ("m.Peer.__repr__ = lambda self: 'changed'", UNTOUCHED),
    ("json.JSONEncoder.extra = 1; json.JSONDecoder.extra = 1; type(Path()).helper = lambda self: 1", UNTOUCHED),
    ("import typing\nclass Enc(json.JSONEncoder):\n    x: int = 0\ntyping.get_type_hints(Enc)", UNTOUCHED),
    ("import builtins\nfor i in range(100): builtins._ = i", UNTOUCHED),
    ("import importlib; json = importlib.reload(json)", UNTOUCHED),
    ("import pickle; m.Peer.__reduce_ex__ = lambda self, p: (m.Peer, ('x', 'k'))", UNTOUCHED),
    # What it reads sends it the general way.
    ("m.Peer.__init__ = (lambda f: lambda self, *a, **k: f(self, *a, **k))(m.Peer.__init__)", GENERAL_RECORD),
    ("m.Peer.__setattr__ = lambda self, k, v: object.__setattr__(self, k, v)", GENERAL_RECORD),
    ("m.Peer.online = property(lambda self: self.__dict__['online'], "
     "lambda self, v: self.__dict__.__setitem__('online', v))", GENERAL_RECORD),
    ("json.JSONEncoder.item_separator = ','", dict(dumps_ran=True, loads_ran=False, init_ran=False)),
    ("json.JSONEncoder.indent = property(lambda self: 2, lambda self, v: None)",
     dict(dumps_ran=True, loads_ran=False, init_ran=False)),
    ("json.JSONDecoder.__getattr__ = lambda self, name: None", dict(dumps_ran=False, loads_ran=True, init_ran=False)),
], ids=["nothing", "copied", "class-attribute", "to_dict", "repr", "library-class-attributes", "type-hints",
        "builtins-underscore", "reload-json", "reduce", "init", "setattr", "online-property", "encoder",
        "encoder-descriptor", "decoder-getattr"])
def test_a_changed_class_takes_the_general_way(child, change, expected):
    result = child(CHILD.replace("CHANGE", change))
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got == {"same_bytes": True, "same_records": True, "fields_in_order": True, **expected}


def test_a_replaced_peer_map_saves_the_same_bytes(peermod, tmp_path, fixed_time):
    fast = saved_bytes(peermod, tmp_path / "fast")
    (tmp_path / "general").mkdir()
    store = peermod.PeerStore(tmp_path / "general")
    store._peers = CountingMap()
    fill(peermod, store)
    assert "values" in store._peers.calls
    assert (tmp_path / "general" / "peers.json").read_bytes() == fast


@pytest.mark.parametrize("stamp", [NOW, 17, "late"], ids=["float", "int", "str"])
def test_records_are_read_before_the_time_is_taken(peermod, store, monkeypatch, stamp):
    # As in the document the save builds: each to_dict first, then time.time().
    def time_that_renames():
        store.get_peer("a").display_name = "renamed"
        return stamp

    monkeypatch.setattr(peermod, "time", types.SimpleNamespace(time=time_that_renames))
    store.update_peer("b")
    saved = json.loads(store._file_path.read_bytes())
    assert [p["display_name"] for p in saved["peers"]] == ["Alice", "Bob"]
    assert saved["updated_at"] == stamp


def test_a_time_without_json_form_gives_the_general_error(peermod, store, monkeypatch):
    monkeypatch.setattr(peermod, "time", types.SimpleNamespace(time=lambda: 1j))
    with pytest.raises(TypeError, match="Object of type complex is not JSON serializable"):
        store.update_peer("a")
