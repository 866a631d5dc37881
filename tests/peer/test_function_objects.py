"""What code reads from the native functions besides calling them: their
module's namespace, type hints, pickling and copying, the writable
attributes of Python functions, inspect.signature while its reads run code,
and a function after the collector cleared it."""
import annotationlib
import copy
import gc
import inspect
import json
import pickle
import sys
import types
import typing
import weakref

import pytest

from communication import peer as peermod
from communication.peer import Peer, PeerStore

METHODS = [Peer.__dict__["to_dict"], Peer.__dict__["from_dict"].__func__, PeerStore.__init__,
           PeerStore.add_peer, PeerStore.get_peer, PeerStore.update_peer]


@pytest.mark.parametrize("f", METHODS, ids=lambda f: f.__qualname__)
def test_functions_hold_the_module_namespace(f):
    assert f.__globals__ is vars(peermod)
    assert f.__builtins__ is vars(peermod)["__builtins__"]
    assert f.__module__ == "communication.peer"


def test_functions_keep_the_builtins_they_were_made_with(store_dir, monkeypatch):
    # Python functions keep theirs too: deleting the module's __builtins__
    # later must not leave `open` undefined for every save.
    monkeypatch.delattr(peermod, "__builtins__")
    s = PeerStore(store_dir)
    assert s.add_peer(Peer("a", "k")) is True
    assert json.loads((store_dir / "peers.json").read_text())["peers"][0]["agent_id"] == "a"


def test_module_global_still_comes_before_the_builtins(store_dir, monkeypatch):
    opened = []
    real_open = open

    def traced_open(*args, **kwargs):
        opened.append(args[1:])
        return real_open(*args, **kwargs)

    monkeypatch.setattr(peermod, "open", traced_open, raising=False)
    PeerStore(store_dir).add_peer(Peer("a", "k"))
    assert opened


# get_type_hints evaluates the quoted "'Peer'" to the class; one evaluation
# (eval_str) leaves the inner string.
@pytest.mark.parametrize("f, hints, evaluated", [
    (PeerStore.add_peer, {"peer": Peer, "return": bool}, None),
    (PeerStore.get_peer, {"agent_id": str, "return": typing.Optional[Peer]}, None),
    (PeerStore.list_peers, {"return": typing.List[Peer]}, None),
    (PeerStore.__init__, {"store_path": str | peermod.Path}, None),
    (Peer.from_dict, {"data": dict, "return": Peer}, {"data": dict, "return": "Peer"}),
])
def test_type_hints_resolve_in_the_module_namespace(f, hints, evaluated):
    assert typing.get_type_hints(f) == hints
    assert annotationlib.get_annotations(f, eval_str=True) == (evaluated or hints)
    assert annotationlib.get_annotations(f) == dict(f.__annotations__)


@pytest.mark.parametrize("f", [Peer.__dict__["to_dict"], PeerStore.add_peer, PeerStore.__init__],
                         ids=lambda f: f.__qualname__)
def test_pickled_by_reference_and_copied_as_themselves(f):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_functions_not_reachable_by_name_refuse_pickling_as_python_functions_do():
    factory = Peer.__dataclass_fields__["permissions"].default_factory
    assert factory.__qualname__ == "Peer.<lambda>"
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(factory)
    assert copy.copy(factory) is factory
    # The class method is reached through its class, as a bound method.
    assert pickle.loads(pickle.dumps(Peer.from_dict)) == Peer.from_dict


# --- read through an instance: a bound method -----------------------------------

class TwinStore:
    """Python functions in the places of PeerStore's."""

    def get_peer(self, agent_id):
        return None

    def list_peers(self):
        return []


def call_outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return (type(e).__name__, str(e))


def tagged_function_read_through_method(s, cls):
    func = cls.__dict__["get_peer"]
    func.tag = "t"
    try:
        return s.get_peer.tag
    finally:
        del func.tag


BOUND_CASES = {
    "type": lambda s, cls: type(s.get_peer) is types.MethodType and inspect.ismethod(s.get_peer),
    "__self__": lambda s, cls: s.get_peer.__self__ is s,
    "__func__": lambda s, cls: s.get_peer.__func__ is cls.__dict__["get_peer"],
    "repr": lambda s, cls: repr(s.get_peer) == f"<bound method {cls.__name__}.get_peer of {s!r}>",
    "equal and hash": lambda s, cls: (s.get_peer == s.get_peer, s.get_peer is s.get_peer,
                                      hash(s.get_peer) == hash(s.get_peer)),
    "other method": lambda s, cls: s.get_peer == s.list_peers,
    "other instance": lambda s, cls: s.get_peer == cls.__new__(cls).get_peer,
    "rebound": lambda s, cls: s.get_peer.__get__(cls.__new__(cls)).__self__ is s,
    "attributes read through": lambda s, cls: (s.get_peer.__name__, s.get_peer.__doc__ == cls.get_peer.__doc__,
                                               tagged_function_read_through_method(s, cls)),
    "attribute set": lambda s, cls: call_outcome(lambda: setattr(s.get_peer, "tag", 1)),
    "weak reference": lambda s, cls: (lambda m: weakref.ref(m)() is m)(s.get_peer),
    "through the class": lambda s, cls: (cls.get_peer is cls.__dict__["get_peer"],
                                         cls.__dict__["get_peer"].__get__(None, cls) is cls.__dict__["get_peer"],
                                         call_outcome(lambda: cls.__dict__["get_peer"].__get__(None, None))),
    # A wrong call through the method fails as the same call with the
    # instance given does (each side in its own words).
    "too few": lambda s, cls: call_outcome(lambda: s.get_peer()) == call_outcome(lambda: cls.get_peer(s)),
    "too many": lambda s, cls: call_outcome(lambda: s.get_peer(1, 2)) == call_outcome(lambda: cls.get_peer(s, 1, 2)),
    "unknown keyword": lambda s, cls: (call_outcome(lambda: s.get_peer(agent=1))
                                       == call_outcome(lambda: cls.get_peer(s, agent=1))),
    "held and called": lambda s, cls: (lambda fn: [fn("a"), fn(agent_id="a")])(s.get_peer) == [
        cls.get_peer(s, "a"), cls.get_peer(s, agent_id="a")],
}


@pytest.mark.parametrize("case", BOUND_CASES)
def test_bound_method_behaves_as_a_python_functions(store, case):
    check = BOUND_CASES[case]
    assert check(store, PeerStore) == check(TwinStore(), TwinStore)


# --- the attributes a Python function offers ----------------------------------

def twin(self, agent_id: "str") -> "Optional[Peer]":
    """A Python function shaped like get_peer."""


SAVED = ("__annotations__", "__defaults__", "__kwdefaults__", "__type_params__")


@pytest.fixture
def get_peer():
    f = PeerStore.get_peer
    saved = {name: getattr(f, name) for name in SAVED}
    yield f
    for name, value in saved.items():
        setattr(f, name, value)


def outcome(f, op):
    try:
        return ("value", op(f))
    except Exception as e:
        return (type(e).__name__, str(e))


def set_then_get(name, value):
    def op(f):
        setattr(f, name, value)
        return getattr(f, name)
    return op


def delete_then_get(name):
    def op(f):
        delattr(f, name)
        return getattr(f, name)
    return op


def annotate_then_annotations(annotate):
    def op(f):
        f.__annotate__ = annotate
        return (f.__annotate__ is annotate, f.__annotations__)
    return op


def annotations_then_annotate(f):
    f.__annotate__ = lambda fmt: {"x": fmt}
    f.__annotations__ = {"z": 3}
    return (f.__annotate__, f.__annotations__)


ATTRIBUTE_CASES = {
    "kwdefaults": lambda f: f.__kwdefaults__,
    "set kwdefaults": set_then_get("__kwdefaults__", {"x": 1}),
    "set kwdefaults None": set_then_get("__kwdefaults__", None),
    "set kwdefaults list": set_then_get("__kwdefaults__", [1]),
    "delete kwdefaults": delete_then_get("__kwdefaults__"),
    "type_params": lambda f: f.__type_params__,
    "set type_params": set_then_get("__type_params__", (1,)),
    "set type_params list": set_then_get("__type_params__", [1]),
    "delete type_params": delete_then_get("__type_params__"),
    "annotate": lambda f: f.__annotate__,
    "set annotate 1": set_then_get("__annotate__", 1),
    "delete annotate": delete_then_get("__annotate__"),
    "annotate callable": annotate_then_annotations(lambda fmt: {"x": fmt}),
    "annotate non-dict": annotate_then_annotations(lambda fmt: 42),
    # 3.15's frozendict is a mapping but no dict: refused all the same.
    **({"annotate frozendict": annotate_then_annotations(lambda fmt: frozendict(x=fmt))}
       if sys.version_info >= (3, 15) else {}),
    "annotate None keeps": annotate_then_annotations(None),
    "annotations clear annotate": annotations_then_annotate,
    "set annotations list": set_then_get("__annotations__", [1]),
    "delete annotations": delete_then_get("__annotations__"),
    "defaults": lambda f: f.__defaults__,
    "set defaults": set_then_get("__defaults__", ("d",)),
    "set defaults None": set_then_get("__defaults__", None),
    "set defaults list": set_then_get("__defaults__", ["d"]),
    "delete defaults": delete_then_get("__defaults__"),
}


@pytest.mark.parametrize("case", ATTRIBUTE_CASES)
def test_attributes_behave_as_for_a_python_function(get_peer, case):
    op = ATTRIBUTE_CASES[case]
    expected = outcome(twin, op)
    # The twin is reset by hand: its defaults and annotations as defined.
    twin.__defaults__, twin.__kwdefaults__, twin.__type_params__ = None, None, ()
    twin.__annotations__ = {"agent_id": "str", "return": "Optional[Peer]"}
    assert outcome(get_peer, op) == expected


@pytest.mark.parametrize("defaults, call, result", [
    (("a",), lambda s: s.get_peer(), "a"),
    (("zz", "a"), lambda s: s.get_peer(), "a"),          # the last ones apply
    (("a",), lambda s: s.get_peer("b"), "b"),
    ((), lambda s: s.get_peer(), "TypeError: get_peer() takes exactly 2 positional arguments (1 given)"),
    (None, lambda s: s.get_peer("a", "b"),
     "TypeError: get_peer() takes exactly 2 positional arguments (3 given)"),
])
def test_assigned_defaults_take_part_in_calls(store, get_peer, defaults, call, result):
    get_peer.__defaults__ = defaults
    try:
        found = call(store)
        got = found.agent_id
    except TypeError as e:
        got = f"TypeError: {e}"
    assert got == result


def test_assigned_defaults_show_in_the_signature(get_peer):
    get_peer.__defaults__ = ("a",)
    twin.__defaults__ = ("a",)
    try:
        assert inspect.signature(get_peer) == inspect.signature(twin)
    finally:
        twin.__defaults__ = None


# --- inspect.signature while its reads run code --------------------------------

def signature_annotations(f):
    sig = inspect.signature(f)
    return [p.annotation for p in sig.parameters.values()], sig.return_annotation


def test_signature_holds_the_annotations_a_key_drops(get_peer):
    unrelated = []

    class Key(str):
        fired = False

        def __eq__(self, other):
            if not Key.fired:
                Key.fired = True
                get_peer.__annotations__ = None  # the only reference to the dict being read
                gc.collect()
                unrelated.extend({"return": "value from an unrelated dict"} for _ in range(200))
            return str.__eq__(self, other)

        def __hash__(self):
            return str.__hash__(self)

    get_peer.__annotations__ = {Key("agent_id"): "str", "return": "'value'"}
    assert signature_annotations(get_peer) == ([inspect.Parameter.empty, "str"], "'value'")
    assert Key.fired and get_peer.__annotations__ == {}


@pytest.mark.parametrize("drop", ["annotations", "defaults"])
def test_signature_holds_what_the_parameter_constructor_drops(get_peer, monkeypatch, drop):
    get_peer.__annotations__ = {"agent_id": "".join(["s", "tr"]), "return": "".join(["'value'"])}
    get_peer.__defaults__ = (object(),)
    default = get_peer.__defaults__[0]
    real = inspect.Parameter
    unrelated = []

    class Dropping(real):
        def __init__(self, *args, **kwargs):
            setattr(get_peer, f"__{drop}__", None)
            gc.collect()
            unrelated.extend(({"return": "unrelated"}, (object(),)) for _ in range(200))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(inspect, "Parameter", Dropping)
    sig = inspect.signature(get_peer)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == ["self", "agent_id"]
    assert params[1].default is default
    assert params[1].annotation == "str" and sig.return_annotation == "'value'"


# --- a function that the collector cleared ------------------------------------

def test_cleared_function_keeps_readable_fields(child):
    # The collector clears a function only when it is garbage, so the test
    # calls its tp_clear directly, here and on a Python function to compare.
    result = child("""
        import ctypes, json
        from communication.peer import PeerStore
        def tp_clear(f):
            get_slot = ctypes.pythonapi.PyType_GetSlot
            get_slot.restype = ctypes.c_void_p
            get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
            clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), 51))
            assert clear(f) == 0
        def twin(self, agent_id: "str") -> "Optional[Peer]":
            "doc"
        ours, init = PeerStore.get_peer, PeerStore.__init__
        store = PeerStore.__new__(PeerStore)
        store._peers = {"a": "record"}
        for f in (ours, init, twin):
            tp_clear(f)
        fields = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__",
                  "__kwdefaults__", "__globals__", "__builtins__", "__annotations__",
                  "__type_params__", "__dict__"]
        def read(f):
            return {k: repr(getattr(f, k)) for k in fields}
        def attempt(call):
            try:
                return repr(call())
            except Exception as e:
                return [type(e).__name__, str(e)]
        print(json.dumps({
            "ours": read(ours), "twin": read(twin), "repr": repr(ours).split(" at ")[0],
            "too few": attempt(lambda: ours(store)),
            "bad keyword": attempt(lambda: ours(store, agent_idd="a")),
            "works": attempt(lambda: ours(store, "a")),
            "globals gone": attempt(lambda: init(store, "x")),
            "signature": attempt(lambda: str(__import__("inspect").signature(ours))),
        }))
    """)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["ours"] == out["twin"]
    assert out["ours"]["__name__"] == out["ours"]["__qualname__"] == "''"
    assert out["repr"] == "<function "
    assert out["too few"] == ["TypeError", "() takes exactly 2 positional arguments (1 given)"]
    assert out["bad keyword"][0] == "TypeError" and out["bad keyword"][1].startswith("() got an unexpected")
    assert out["works"] == "'record'"
    assert out["globals gone"] == ["NameError", "name 'Path' is not defined"]
    assert out["signature"] == "'(self, agent_id)'"


# --- Python's evaluation order ------------------------------------------------

class Traced:
    """An object whose reads of the named attributes are logged."""

    def __init__(self, log, **values):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        if name not in values:
            raise AttributeError(name)
        self._log.append(f"get {name}")
        return values[name]

    def __setattr__(self, name, value):
        self._log.append(f"set {name}")
        self._values[name] = value

    def to_dict(self):
        return {"agent_id": self._values["agent_id"]}


def traced_store_class(log):
    class TracedStore(PeerStore):
        @property
        def _peers(self):
            log.append("get _peers")
            return self.__dict__["peer_map"]

        @_peers.setter
        def _peers(self, value):
            self.__dict__["peer_map"] = value

        def _save(self):
            log.append("save")
    return TracedStore


def test_add_peer_reads_in_python_order(store_dir):
    log = []
    store = traced_store_class(log)(store_dir)
    log.clear()
    assert store.add_peer(Traced(log, agent_id="a", added_at=0.0)) is True
    # `peer.agent_id in self._peers`, then `self._peers[peer.agent_id] = peer`:
    # the operand before the container, the container before the key.
    assert log == ["get agent_id", "get _peers", "get added_at", "set added_at",
                   "get _peers", "get agent_id", "save"]


def test_load_stores_each_record_in_python_order(store_dir, monkeypatch):
    (store_dir / "peers.json").write_text('{"peers": [{"agent_id": "a"}]}')
    log = []

    class TracedPeer:
        @classmethod
        def from_dict(cls, data):
            return Traced(log, agent_id=data["agent_id"])

    monkeypatch.setattr(peermod, "Peer", TracedPeer)
    store = traced_store_class(log)(store_dir)
    assert log == ["get agent_id", "get _peers", "get agent_id"]
    assert list(store.__dict__["peer_map"]) == ["a"]


# --- _load's except clause ------------------------------------------------------

def raising(error):
    def loads(text):
        raise error
    return loads


class Recording:
    """A json stand-in whose JSONDecodeError records the exception being
    handled when the except clause looks it up."""
    seen = []

    def __init__(self, loads, decode_error):
        self.loads, self.dumps, self._decode_error = loads, json.dumps, decode_error

    @property
    def JSONDecodeError(self):
        import sys
        Recording.seen.append(sys.exception())
        return self._decode_error


def python_handler(namespace):
    """The same except clause run by the interpreter, in `namespace`."""
    code = ("def load():\n"
            "    try:\n"
            "        json.loads('{}')\n"
            "    except (json.JSONDecodeError, IOError):\n"
            "        return 'handled'\n")
    exec(code, namespace)
    return namespace["load"]


@pytest.mark.parametrize("decode_error, error, rebind", [
    ("not a class", ValueError("bad text"), None),
    ((json.JSONDecodeError,), ValueError("bad text"), None),
    (json.JSONDecodeError, OSError(5, "I/O error"), None),
    (json.JSONDecodeError, KeyError("not handled"), None),
    (json.JSONDecodeError, KeyError("handled by the module's IOError"), {"IOError": KeyError}),
    (json.JSONDecodeError, ValueError("json deleted meanwhile"), "delete json"),
], ids=["not a class", "nested tuple", "io error", "other error", "module IOError", "json deleted"])
def test_load_handler_is_an_except_clause(store_dir, monkeypatch, decode_error, error, rebind):
    (store_dir / "peers.json").write_text("{}")
    Recording.seen.clear()

    def outcome_of(load, namespace):
        stand_in = Recording(raising(error), decode_error)
        namespace["json"] = stand_in
        if rebind == "delete json":
            def loads(text):
                del namespace["json"]
                raise error
            stand_in.loads = loads
        elif rebind:
            namespace.update(rebind)
        try:
            result = load()
        except Exception as e:
            context = e.__context__
            return [type(e).__name__, str(e), type(context).__name__ if context else None,
                    context is error or e is error]
        finally:
            for name in rebind if isinstance(rebind, dict) else ():
                namespace.pop(name)
        return ["returned", result]

    namespace = {}
    expected = outcome_of(python_handler(namespace), namespace)
    python_seen = list(Recording.seen)
    Recording.seen.clear()
    monkeypatch.setattr(peermod, "json", None)  # restored after the test
    ours = outcome_of(lambda: PeerStore(store_dir).peer_count() == 0 and "handled", vars(peermod))
    assert ours == expected
    # While the classes are looked up, the error is the one being handled.
    assert Recording.seen == python_seen and all(e is error for e in Recording.seen)
