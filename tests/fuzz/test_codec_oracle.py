"""The fuzz harness's oracle must tell a faulty codec from a right one: fed
the answers a broken reader or writer would give, it raises; fed json's own,
it does not. (The codec itself meets it under `make fuzz`.)"""
import json
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import codec_oracle as oracle  # noqa: E402


def known(data):
    """json.loads with the known keys as the oracle's own objects, as the reader gives them."""
    def hook(pairs):
        return {oracle.KNOWN_KEYS[oracle.KNOWN_KEYS.index(k)] if k in oracle.KNOWN_KEYS else k: v
                for k, v in pairs}
    return json.loads(data, object_pairs_hook=hook)


def first_of_equal_keys(data):
    d = {}
    for k, v in json.loads(data, object_pairs_hook=lambda pairs: pairs):
        d.setdefault(k, v)
    return d


@pytest.mark.parametrize("data, wrong", [
    (b'{"a": 1, "b": 2, "a": 3}', first_of_equal_keys),        # keeps the first of two equal keys
    (b'{"b": 1, "a": 2}', lambda d: dict(sorted(json.loads(d).items()))),  # key order
    (b'[1.0]', lambda d: [1]),                                  # int for float
    (b'[-0.0]', lambda d: [0.0]),                               # float bits
    (b'[true]', lambda d: [1]),                                 # bool by type
    (b'{"agent_id": 1}', lambda d: {"".join(["agent", "_id"]): 1}),  # a known key, but not the known object
], ids=["first-equal-key", "key-order", "int-for-float", "negative-zero", "bool", "known-key-object"])
def test_a_wrong_value_of_the_reader_is_a_finding(data, wrong):
    oracle.check_read(data, True, known(data), True, known(data))
    with pytest.raises(AssertionError):
        oracle.check_read(data, True, wrong(data), True, known(data))


@pytest.mark.parametrize("data, may_give_way", [
    (b'[' * 33 + b']' * 33, True),            # past the nesting bound
    (b'["\\ud800"]', True),                   # a lone surrogate
    (b'{"a": "\\ud83d:", "a": "b"}', True),  # a lone surrogate in a value a later equal key replaces
    (b'{"a": ' + b'[' * 33 + b']' * 33 + b', "a": 1}', True),  # so is nesting past the bound
    (b'["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["]', False),  # brackets inside a string are no nesting
    (b'{"peers": []}', False),
    (b'[' * 32 + b']' * 32, False),           # at the bound
])
def test_give_way_only_where_the_contract_allows(data, may_give_way):
    if may_give_way:
        oracle.check_read(data, False, None, False, None)
    else:
        with pytest.raises(AssertionError):
            oracle.check_read(data, False, None, False, None)


@pytest.mark.parametrize("data", [b'[1,]', b'\xff', b'[1' + b'0' * 4300 + b']', b'\xef\xbb\xbf[]'],
                         ids=["invalid", "not-utf-8", "past-digit-limit", "bom"])
def test_taking_what_json_refuses_is_a_finding(data):
    oracle.check_read(data, False, None, False, None)
    with pytest.raises(AssertionError):
        oracle.check_read(data, True, [], False, None)


def i8(v):
    return b"i" + struct.pack("<q", v)


@pytest.mark.parametrize("program, value", [
    (b"[ntf]", [None, True, False]),
    (i8(-5), -5),
    (b"d" + struct.pack("<d", -0.0), -0.0),
    (b"s\x03abc", "abc"),
    (b"u\x00\xd8\x00", "\ud800"),
    (b"{s\x01k[n]}", {"k": [None]}),
    (b"(nt)", (None, True)),
    (b"I\x05", 99999),
    (b"xyz", []),  # nothing but skipped bytes
], ids=["scalars", "int", "float", "str", "surrogate", "dict", "tuple", "digits", "skipped"])
def test_build_makes_what_the_program_says(program, value):
    got = oracle.build(program)
    assert type(got) is type(value) and repr(got) == repr(value)


def test_build_makes_subclasses_cycles_and_shared_values():
    sub, cycle, shared = oracle.build(b"Ss\x01a") , oracle.build(b"[c]"), oracle.build(b"[[n]r]")
    assert type(sub) is oracle.StrSub
    assert cycle[0] is cycle
    assert shared[0] is shared[1] and shared[0] == [None]


@pytest.mark.parametrize("program", [b"(n)", b"Ss\x01a", b"{" + i8(1) + b"n}", b"[c]", b"u\x00\xd8\x00",
                                     b"[" * 33 + b"]" * 33, b"J\x0b"],
                         ids=["tuple", "str-subclass", "int-key", "cycle", "surrogate", "too-deep", "past-digit-limit"])
def test_the_writer_must_refuse(program):
    value = oracle.build(program)
    oracle.check_write(value, None, None)
    with pytest.raises(AssertionError):
        oracle.check_write(value, b"[]", b"[]")


@pytest.mark.parametrize("program", [b"{s\x01k[nD\x0aD\x02]}", b"[" * 32 + b"]" * 32, b"[[n]r]"],
                         ids=["record", "at-bound", "shared"])
def test_the_writer_must_write_what_json_writes(program):
    value = oracle.build(program)
    text = json.dumps(value, indent=2, ensure_ascii=False)
    oracle.check_write(value, text.encode(), text.replace("\n", "\r\n").encode())
    with pytest.raises(AssertionError):
        oracle.check_write(value, None, None)  # gave way
    with pytest.raises(AssertionError):
        oracle.check_write(value, text.encode(), text.encode() + b" ")  # CR LF text differs
    with pytest.raises(AssertionError):
        oracle.check_write(value, json.dumps(value, indent=1).encode(), text.replace("\n", "\r\n").encode())


FIELDS = oracle.RECORD_FIELDS


def store_text(*records):
    return json.dumps({"peers": [dict(r) if isinstance(r, dict) else r for r in records]}).encode()


RECORD = {k: i for i, k in enumerate(FIELDS)}


@pytest.mark.parametrize("data, wrong", [
    (store_text(RECORD), lambda v: v),                                       # a record left a dict
    (store_text(dict(list(RECORD.items())[1:])), lambda v: {"peers": [tuple(v["peers"][0].values())]}),  # a field missing
    (b'{"peers": [{"agent_id": 0, ' + b", ".join(b'"%s": %d' % (k.encode(), i) for i, k in enumerate(FIELDS)) + b"}]}",
     lambda v: {"peers": [tuple(range(len(FIELDS)))]}),                      # a field repeated
], ids=["record-as-dict", "missing-field", "repeated-field"])
def test_a_wrong_reading_of_the_records_is_a_finding(data, wrong):
    right = oracle.as_records(data.decode(), known(data))
    oracle.check_read(data, True, right, True, right, True)
    with pytest.raises(AssertionError):
        oracle.check_read(data, True, wrong(known(data)), True, right, True)


def test_the_save_road_stands_for_its_document():
    names, values, tail, sampled = oracle.save_input(oracle.build(b"[{s\x01an}{s\x01bt}{s\x01an}n]"))
    assert names == ("a",) and tail is None and sampled >= 1
    document = oracle.save_document(names, values, tail)
    assert document == {"peers": [{"a": {"a": None}}, {"a": {"b": True}}, {"a": {"a": None}}], "updated_at": None}
    text = json.dumps(document, indent=2, ensure_ascii=False)
    oracle.check_write(document, text.encode(), text.replace("\n", "\r\n").encode())
