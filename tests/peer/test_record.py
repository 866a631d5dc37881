"""The Peer record: data-class behaviour, to_dict and from_dict."""
import dataclasses

import pytest

from communication.peer import Peer

from peer_helpers import DEFAULT_PERMISSIONS, FIELDS


class SubPeer(Peer):
    pass


def test_class_identity():
    assert Peer.__mro__ == (Peer, object)
    assert Peer.__module__ == "communication.peer"
    assert Peer.__qualname__ == "Peer"
    assert Peer.__doc__ == "Represents a known remote/local agent peer."
    # Annotations are strings, in field order.
    assert list(Peer.__annotations__.items()) == [
        ("agent_id", "str"), ("public_key", "str"), ("display_name", "str"),
        ("added_at", "float"), ("permissions", "Dict[str, bool]"),
        ("last_seen", "float"), ("online", "bool")]


def test_is_a_real_dataclass_with_default_options():
    assert dataclasses.is_dataclass(Peer)
    params = Peer.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (
        True, True, True, False, False)
    fields = dataclasses.fields(Peer)
    assert tuple(f.name for f in fields) == FIELDS
    assert Peer.__match_args__ == FIELDS
    assert [f.type for f in fields] == [
        "str", "str", "str", "float", "Dict[str, bool]", "float", "bool"]
    defaults = {f.name: f.default for f in fields}
    assert defaults["agent_id"] is dataclasses.MISSING
    assert defaults["public_key"] is dataclasses.MISSING
    assert defaults["permissions"] is dataclasses.MISSING
    assert (defaults["display_name"], defaults["added_at"],
            defaults["last_seen"], defaults["online"]) == ("", 0.0, 0.0, False)
    factory = fields[4].default_factory
    assert factory.__qualname__ == "Peer.<lambda>"
    first, second = factory(), factory()
    assert first == DEFAULT_PERMISSIONS and first is not second


def test_defaults():
    p = Peer("a", "k")
    assert [getattr(p, f) for f in FIELDS] == [
        "a", "k", "", 0.0, DEFAULT_PERMISSIONS, 0.0, False]
    assert list(p.permissions) == ["send_messages", "receive_messages"]
    assert type(p.added_at) is float and type(p.last_seen) is float
    assert p.online is False


def test_default_permissions_are_not_shared():
    a, b = Peer("a", "k"), Peer("b", "k")
    assert a.permissions is not b.permissions
    a.permissions["send_messages"] = False
    del a.permissions["receive_messages"]
    assert b.permissions == DEFAULT_PERMISSIONS
    assert Peer("c", "k").permissions == DEFAULT_PERMISSIONS


def test_positional_and_keyword_construction():
    perms = {"admin": False}
    values = ("a", "k", "Ann", 1.5, perms, 2.5, True)
    by_position = Peer(*values)
    by_keyword = Peer(**dict(zip(FIELDS, values)))
    assert [getattr(by_position, f) for f in FIELDS] == list(values)
    assert by_position == by_keyword
    assert by_position.permissions is perms


def test_fields_hold_any_object_unconverted():
    marker = object()
    p = Peer(1, None, marker, "late", [1], None, "yes")
    assert p.agent_id == 1 and p.public_key is None and p.display_name is marker
    assert p.added_at == "late" and p.permissions == [1] and p.last_seen is None
    assert p.online == "yes"
    p.online = 7  # records are mutable
    assert p.online == 7


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("a",), {}),
    ((), {"agent_id": "a"}),
    (("a", "k"), {"nickname": "x"}),
    (("a", "k", "", 0.0, {}, 0.0, False, "eighth"), {}),
])
def test_constructor_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Peer(*args, **kwargs)


def test_repr():
    assert repr(Peer("a", "k")) == (
        "Peer(agent_id='a', public_key='k', display_name='', added_at=0.0, "
        "permissions={'send_messages': True, 'receive_messages': True}, "
        "last_seen=0.0, online=False)")
    assert repr(Peer("é", "k\n", "x", 1, None, 2.5, True)) == (
        "Peer(agent_id='é', public_key='k\\n', display_name='x', added_at=1, "
        "permissions=None, last_seen=2.5, online=True)")


@pytest.mark.parametrize("field, other", [
    ("agent_id", "z"), ("public_key", "z"), ("display_name", "z"),
    ("added_at", 9.0), ("permissions", {}), ("last_seen", 9.0), ("online", True)])
def test_equality_compares_every_field(field, other):
    p, q = Peer("a", "k"), Peer("a", "k")
    assert p == q and not p != q
    setattr(q, field, other)
    assert p != q and not p == q


@pytest.mark.parametrize("other", [
    SubPeer("a", "k"), ("a", "k", "", 0.0, DEFAULT_PERMISSIONS, 0.0, False),
    {"agent_id": "a"}, None])
def test_never_equals_another_class(other):
    p = Peer("a", "k")
    assert p != other and not p == other


def test_unhashable():
    assert Peer.__hash__ is None
    with pytest.raises(TypeError):
        hash(Peer("a", "k"))


# --- to_dict ---------------------------------------------------------------

def test_to_dict_gives_the_records_own_values_in_field_order():
    p = Peer("a", "k", "Ann", 1.5, {"x": True}, 2.5, True)
    d = p.to_dict()
    assert type(d) is dict
    assert tuple(d) == FIELDS
    assert all(d[f] is getattr(p, f) for f in FIELDS)
    assert d["permissions"] is p.permissions
    again = p.to_dict()
    assert again is not d
    d["agent_id"] = "changed"
    assert p.agent_id == "a"


def test_to_dict_reads_attributes_by_ordinary_lookup():
    class Shown(Peer):
        @property
        def display_name(self):
            return "from property"

        @display_name.setter
        def display_name(self, value):
            pass

    p = Shown("a", "k")
    p.extra = "not a field"
    d = p.to_dict()
    assert d["display_name"] == "from property"
    assert tuple(d) == FIELDS


def test_to_dict_without_a_field_attribute_raises():
    p = Peer("a", "k")
    del p.agent_id
    with pytest.raises(AttributeError):
        p.to_dict()


# --- from_dict -------------------------------------------------------------

def test_from_dict_of_empty_dict_takes_defaults():
    p = Peer.from_dict({})
    assert type(p) is Peer
    assert [getattr(p, f) for f in FIELDS] == [
        "", "", "", 0.0, DEFAULT_PERMISSIONS, 0.0, False]
    assert list(p.permissions) == ["send_messages", "receive_messages"]
    assert Peer.from_dict({}).permissions is not p.permissions


def test_from_dict_passes_values_unchanged_and_ignores_other_keys():
    perms = {"admin": True}
    data = {"agent_id": "a", "public_key": "k", "display_name": "Ann",
            "added_at": 5, "permissions": perms, "last_seen": "yesterday",
            "online": 1, "colour": "blue"}
    p = Peer.from_dict(data)
    assert [getattr(p, f) for f in FIELDS] == ["a", "k", "Ann", 5, perms, "yesterday", 1]
    assert type(p.added_at) is int
    assert p.permissions is perms
    assert not hasattr(p, "colour")


@pytest.mark.parametrize("field", FIELDS)
def test_from_dict_present_none_wins_over_default(field):
    p = Peer.from_dict({field: None})
    assert getattr(p, field) is None


def test_from_dict_calls_cls_with_keywords():
    calls = []

    class Spy(Peer):
        def __init__(self, *args, **kwargs):
            calls.append((args, list(kwargs)))
            super().__init__(*args, **kwargs)

    p = Spy.from_dict({"agent_id": "a"})
    assert type(p) is Spy
    assert calls == [((), list(FIELDS))]


def test_from_dict_on_subclass_and_instance():
    assert type(SubPeer.from_dict({"agent_id": "a"})) is SubPeer
    assert type(Peer("x", "k").from_dict({})) is Peer
    assert type(SubPeer("x", "k").from_dict({})) is SubPeer
    assert Peer.from_dict(data={"agent_id": "a"}).agent_id == "a"


def test_round_trip_shares_permissions():
    p = Peer("a", "k", "Zoë", 1.5, {"send_messages": False}, 2.5, True)
    q = Peer.from_dict(p.to_dict())
    assert q == p and q is not p
    assert q.permissions is p.permissions
