"""How the methods are called: argument binding, the exact-type check and
the method objects themselves."""
import collections
import functools
import re
import types

import pytest

from communication.peer import Peer, PeerStore

from peer_helpers import FileWatch


class StrSub(str):
    pass


class DictSub(dict):
    pass


LongNamedStr = type("L" * 300, (str,), {})
LongNamed = type("M" * 300, (), {})


def notes(exc):
    return getattr(exc, "__notes__", [])


# --- positional count --------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda s, p: s.get_peer(), "get_peer() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: s.get_peer("a", "b"), "get_peer() takes exactly 2 positional arguments (3 given)"),
    (lambda s, p: s.remove_peer(), "remove_peer() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: s.add_peer(), "add_peer() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: s.add_peer(p, p), "add_peer() takes exactly 2 positional arguments (3 given)"),
    (lambda s, p: s.update_peer(), "update_peer() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: s.update_peer("a", "b"), "update_peer() takes exactly 2 positional arguments (3 given)"),
    (lambda s, p: s.set_online("a"), "set_online() takes exactly 3 positional arguments (2 given)"),
    (lambda s, p: s.set_online("a", True, 1), "set_online() takes exactly 3 positional arguments (4 given)"),
    (lambda s, p: s.list_peers(1), "list_peers() takes exactly 1 positional argument (2 given)"),
    (lambda s, p: s.peer_count(1), "peer_count() takes exactly 1 positional argument (2 given)"),
    (lambda s, p: s.get_online_peers(1), "get_online_peers() takes exactly 1 positional argument (2 given)"),
    (lambda s, p: s._load(1), "_load() takes exactly 1 positional argument (2 given)"),
    (lambda s, p: s._save(1), "_save() takes exactly 1 positional argument (2 given)"),
    (lambda s, p: PeerStore(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: PeerStore("x", "y"), "__init__() takes exactly 2 positional arguments (3 given)"),
    (lambda s, p: Peer.from_dict(), "from_dict() takes exactly 2 positional arguments (1 given)"),
    (lambda s, p: p.from_dict({}, {}), "from_dict() takes exactly 2 positional arguments (3 given)"),
    (lambda s, p: p.to_dict(1), "to_dict() takes exactly 1 positional argument (2 given)"),
])
def test_positional_count_message(store, call, message):
    with pytest.raises(TypeError) as info:
        call(store, Peer("c", "k"))
    assert str(info.value) == message
    assert notes(info.value) == []


# --- keywords ----------------------------------------------------------------

# Python functions of the same names and parameters: whatever the interpreter
# says for a doubled or unknown keyword to them is what the module must say.
_MIRROR = {}
exec("""
class Peer:
    def to_dict(self): pass
    @classmethod
    def from_dict(cls, data): pass

class PeerStore:
    def __init__(self, store_path): pass
    def _save(self): pass
    def add_peer(self, peer): pass
    def remove_peer(self, agent_id): pass
    def get_peer(self, agent_id): pass
    def update_peer(self, agent_id, **fields): pass
    def list_peers(self): pass
    def set_online(self, agent_id, online): pass
""", _MIRROR)


def interpreter_says(call):
    try:
        call(_MIRROR["PeerStore"]("x"), _MIRROR["Peer"](), _MIRROR["PeerStore"], _MIRROR["Peer"])
    except TypeError as e:
        return str(e)
    raise AssertionError("the mirror call did not fail")


@pytest.mark.parametrize("call, message", [
    (lambda s, p, S, P: s.get_peer("a", agent_id="a"),
     "PeerStore.get_peer() got multiple values for argument 'agent_id'"),
    (lambda s, p, S, P: s.update_peer("a", agent_id="b"),
     "PeerStore.update_peer() got multiple values for argument 'agent_id'"),
    (lambda s, p, S, P: s.set_online("a", True, online=False),
     "PeerStore.set_online() got multiple values for argument 'online'"),
    (lambda s, p, S, P: s.add_peer(p, peer=p),
     "PeerStore.add_peer() got multiple values for argument 'peer'"),
    (lambda s, p, S, P: S("x", store_path="y"),
     "PeerStore.__init__() got multiple values for argument 'store_path'"),
    (lambda s, p, S, P: p.to_dict(self=p),
     "Peer.to_dict() got multiple values for argument 'self'"),
    (lambda s, p, S, P: s.get_peer("a", x=1),
     "PeerStore.get_peer() got an unexpected keyword argument 'x'"),
    (lambda s, p, S, P: s.list_peers(verbose=True),
     "PeerStore.list_peers() got an unexpected keyword argument 'verbose'"),
    (lambda s, p, S, P: s._save(force=True),
     "PeerStore._save() got an unexpected keyword argument 'force'"),
    # Near misses: for these the interpreter's usual words end in a suggestion.
    pytest.param(lambda s, p, S, P: s.remove_peer("a", agentid="a"), None,
                 id="remove_peer-near-miss"),
    pytest.param(lambda s, p, S, P: P.from_dict(datum={}), None, id="from_dict-near-miss"),
])
def test_keyword_errors(store, call, message):
    expected = interpreter_says(call)
    if message is not None:
        assert expected == message  # the mirror itself is sound
    watch = FileWatch(store._file_path)
    with pytest.raises(TypeError) as info:
        call(store, Peer("c", "k"), PeerStore, Peer)
    assert str(info.value) == expected
    assert not watch.changed()
    assert [p.agent_id for p in store.list_peers()] == ["a", "b"]


# The suggestion after an unexpected keyword is picked by an edit distance;
# each row is a different way of missing (case, a dropped or doubled letter,
# a far-off word that gets no suggestion, a name longer than the limit).
@pytest.mark.parametrize("keyword", [
    "Agent_id", "AGENT_ID", "agentid", "agent_idd", "agent", "agnet_id", "id", "online_", "Onlne",
    "onlin", "self_", "slf", "peer_id", "x", "agent_identifier_that_is_far_too_long_to_compare",
])
def test_unexpected_keyword_suggestion_matches_the_interpreter(store, keyword):
    call = lambda s, p, S, P: s.set_online("a", True, **{keyword: 1})
    expected = interpreter_says(call)
    with pytest.raises(TypeError) as info:
        call(store, Peer("c", "k"), PeerStore, Peer)
    assert str(info.value) == expected


def test_every_parameter_may_be_given_by_keyword(peermod, store, tmp_path):
    c = Peer("c", "k")
    assert store.add_peer(peer=c) is True
    assert store.get_peer(agent_id="c") is c
    assert store.set_online(agent_id="c", online=True) is None and c.online is True
    assert store.update_peer(agent_id="c", display_name="Cy") is True
    assert store.remove_peer(agent_id="c") is True
    assert Peer.from_dict(data={"agent_id": "d"}).agent_id == "d"
    assert PeerStore(store_path=tmp_path / "kw").peer_count() == 0


# --- every call shape reaches the same code with the same values --------------

@pytest.mark.parametrize("shape", [
    lambda f, *a: f(*a),
    lambda f, *a: f(*a, **{}),
    lambda f, *a: functools.partial(f, *a)(),
    lambda f, *a: list(map(f, *([x] for x in a)))[0],
    lambda f, *a: f.__get__(a[0])(*a[1:]),
])
@pytest.mark.parametrize("method, args, expected", [
    ("get_peer", ("a",), "Alice"),
    ("get_peer", ("zz",), None),
    ("peer_count", (), 2),
    ("update_peer", ("a",), True),      # collects keywords: none given
    ("update_peer", ("zz",), False),
    ("remove_peer", ("zz",), False),
])
def test_call_shapes_agree(store, shape, method, args, expected):
    result = shape(getattr(PeerStore, method), store, *args)
    assert (result.display_name if isinstance(result, Peer) else result) == expected


# --- exact-type check --------------------------------------------------------

@pytest.mark.parametrize("call, param, expected, got, subclass", [
    (lambda s: Peer.from_dict(None), "data", "dict", "NoneType", False),
    (lambda s: Peer.from_dict([("agent_id", "a")]), "data", "dict", "list", False),
    (lambda s: Peer.from_dict(types.MappingProxyType({})), "data", "dict", "mappingproxy", False),
    (lambda s: Peer.from_dict(DictSub(agent_id="a")), "data", "dict", "DictSub", True),
    (lambda s: Peer.from_dict(collections.OrderedDict()), "data", "dict", "OrderedDict", True),
    (lambda s: Peer.from_dict(data=DictSub()), "data", "dict", "DictSub", True),
    (lambda s: s.get_peer(1), "agent_id", "str", "int", False),
    (lambda s: s.get_peer(None), "agent_id", "str", "NoneType", False),
    (lambda s: s.get_peer(b"a"), "agent_id", "str", "bytes", False),
    (lambda s: s.get_peer(StrSub("a")), "agent_id", "str", "StrSub", True),
    (lambda s: s.get_peer(agent_id=StrSub("a")), "agent_id", "str", "StrSub", True),
    (lambda s: s.remove_peer(1), "agent_id", "str", "int", False),
    (lambda s: s.remove_peer(StrSub("a")), "agent_id", "str", "StrSub", True),
    (lambda s: s.update_peer(1.5, display_name="x"), "agent_id", "str", "float", False),
    (lambda s: s.update_peer(StrSub("a"), display_name="x"), "agent_id", "str", "StrSub", True),
    (lambda s: s.set_online(None, True), "agent_id", "str", "NoneType", False),
    (lambda s: s.set_online(StrSub("a"), True), "agent_id", "str", "StrSub", True),
    (lambda s: s.get_peer(LongNamed()), "agent_id", "str", "M" * 200, False),
    (lambda s: s.remove_peer(LongNamedStr("a")), "agent_id", "str", "L" * 200, True),
])
def test_exact_type_check(store, call, param, expected, got, subclass):
    before = [(p.agent_id, p.display_name, p.online, p.last_seen) for p in store.list_peers()]
    watch = FileWatch(store._file_path)
    with pytest.raises(TypeError) as info:
        call(store)
    assert str(info.value) == (
        f"Argument '{param}' has incorrect type (expected {expected}, got {got})")
    if subclass:
        assert len(notes(info.value)) == 1
        note = notes(info.value)[0]
        assert isinstance(note, str) and re.search(r"sub-?class", note, re.IGNORECASE)
    else:
        assert notes(info.value) == []
    # A refused call changes nothing.
    assert [(p.agent_id, p.display_name, p.online, p.last_seen) for p in store.list_peers()] == before
    assert not watch.changed()


def test_from_dict_refuses_before_reading_the_argument():
    reads = []

    class Watched(dict):
        def get(self, *args):
            reads.append(args)
            return super().get(*args)

        def __getitem__(self, key):
            reads.append(key)
            return super().__getitem__(key)

    with pytest.raises(TypeError):
        Peer.from_dict(Watched(agent_id="a"))
    assert reads == []


def test_set_online_takes_the_truth_value_before_checking_the_id(store):
    class Unjudgeable:
        def __bool__(self):
            raise ZeroDivisionError("no truth here")

    with pytest.raises(ZeroDivisionError):
        store.set_online(1, Unjudgeable())
    with pytest.raises(ZeroDivisionError):
        store.set_online("a", Unjudgeable())
    assert store.get_peer("a").online is False


# --- the method objects ------------------------------------------------------

STORE_METHODS = [
    ("__init__", {"store_path": "str | Path"}),
    ("_load", {}),
    ("_save", {}),
    ("add_peer", {"peer": "Peer", "return": "bool"}),
    ("remove_peer", {"agent_id": "str", "return": "bool"}),
    ("get_peer", {"agent_id": "str", "return": "Optional[Peer]"}),
    ("update_peer", {"agent_id": "str", "return": "bool"}),
    ("list_peers", {"return": "List[Peer]"}),
    ("peer_count", {"return": "int"}),
    ("set_online", {"agent_id": "str", "online": "bool"}),
    ("get_online_peers", {"return": "List[Peer]"}),
]


def test_store_class_identity():
    assert PeerStore.__mro__ == (PeerStore, object)
    assert PeerStore.__module__ == "communication.peer"
    assert PeerStore.__qualname__ == "PeerStore"
    assert PeerStore.__doc__ == "Persistent store for known peers backed by a JSON file."
    own = [k for k in PeerStore.__dict__ if not (k.startswith("__") and k.endswith("__"))]
    methods = [k for k in PeerStore.__dict__ if k == "__init__"] + own
    assert methods == [name for name, _ in STORE_METHODS]


@pytest.mark.parametrize("name, annotations", STORE_METHODS)
def test_store_method_objects(store, name, annotations):
    bound = getattr(store, name)
    assert bound.__self__ is store
    assert bound.__name__ == name
    assert bound.__qualname__ == f"PeerStore.{name}"
    assert dict(bound.__annotations__) == annotations
    assert list(bound.__annotations__) == list(annotations)


def test_record_method_objects():
    p = Peer("a", "k")
    assert p.to_dict.__self__ is p
    assert Peer.from_dict.__self__ is Peer
    assert p.from_dict.__self__ is Peer
    class Sub(Peer):
        pass
    assert Sub.from_dict.__self__ is Sub
    assert (p.to_dict.__name__, p.to_dict.__qualname__) == ("to_dict", "Peer.to_dict")
    assert (Peer.from_dict.__name__, Peer.from_dict.__qualname__) == ("from_dict", "Peer.from_dict")
    assert dict(p.to_dict.__annotations__) == {"return": "dict"}
    assert list(Peer.from_dict.__annotations__.items()) == [("data", "dict"), ("return", "'Peer'")]
    assert len(Peer.from_dict.__annotations__["return"]) == 6
    # Unbound use through the class works like a function.
    assert Peer.to_dict(p) == p.to_dict()


@pytest.mark.parametrize("obj, doc", [
    (Peer.from_dict, "Peer.from_dict(cls, data: dict) -> 'Peer'"),
    (Peer.to_dict, "Peer.to_dict(self) -> dict"),
    (PeerStore.__init__, "PeerStore.__init__(self, store_path: str | Path)"),
    (PeerStore._save, "PeerStore._save(self)\n\nSave peers to disk."),
    (PeerStore.add_peer,
     "PeerStore.add_peer(self, peer: Peer) -> bool\n\nAdd a peer. Returns False if already exists."),
    (PeerStore.update_peer,
     "PeerStore.update_peer(self, agent_id: str, **fields) -> bool\n\n"
     "upperdate fields on an existing peer. Returns False if not found."),
    (PeerStore.set_online,
     "PeerStore.set_online(self, agent_id: str, online: bool)\n\nMark a peer as online/offline."),
])
def test_docstrings(obj, doc):
    if "\n" in doc:
        assert obj.__doc__ == doc
    else:
        # No summary is given for these; only the signature line is fixed.
        assert obj.__doc__.split("\n")[0] == doc


@pytest.mark.parametrize("method", [Peer.to_dict, PeerStore.add_peer, PeerStore.update_peer])
def test_method_objects_take_attributes_and_weak_references(method):
    # Decorators and caches rely on both for Python functions.
    import functools
    import weakref
    assert weakref.ref(method)() is method
    method.marker = "m"
    try:
        assert vars(method) == {"marker": "m"}
        wrapper = functools.wraps(method)(lambda *a, **k: None)
        assert (wrapper.__wrapped__, wrapper.__qualname__, wrapper.marker) == (method, method.__qualname__, "m")
    finally:
        del method.marker


def _twins():
    # Python functions of the same shape and annotations: what inspect sees
    # of ours must be what it sees of these.
    def to_dict(self) -> "dict": ...
    def from_dict(cls, data: "dict") -> "'Peer'": ...
    def __init__(self, store_path: "str | Path"): ...
    def _load(self): ...
    def add_peer(self, peer: "Peer") -> "bool": ...
    def get_peer(self, agent_id: "str") -> "Optional[Peer]": ...
    def update_peer(self, agent_id: "str", **fields) -> "bool": ...
    def set_online(self, agent_id: "str", online: "bool"): ...
    def get_online_peers(self) -> "List[Peer]": ...
    return {
        "to_dict": (Peer.__dict__["to_dict"], to_dict),
        "from_dict": (Peer.__dict__["from_dict"].__func__, from_dict),
        "__init__": (PeerStore.__init__, __init__),
        "_load": (PeerStore._load, _load),
        "add_peer": (PeerStore.add_peer, add_peer),
        "get_peer": (PeerStore.get_peer, get_peer),
        "update_peer": (PeerStore.update_peer, update_peer),
        "set_online": (PeerStore.set_online, set_online),
        "get_online_peers": (PeerStore.get_online_peers, get_online_peers),
    }


@pytest.mark.parametrize("name", list(_twins()))
def test_signatures_read_like_python_functions(name):
    import inspect
    ours, twin = _twins()[name]
    assert inspect.signature(ours) == inspect.signature(twin)
    # Bound, the instance or class is no longer a parameter.
    bound_ours = ours.__get__(object())
    bound_twin = twin.__get__(object())
    assert inspect.signature(bound_ours) == inspect.signature(bound_twin)
