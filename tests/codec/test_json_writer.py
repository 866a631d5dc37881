"""The native writer against json.dumps(indent=2, ensure_ascii=False).

The probe's dumps(obj, newline, into) gives the writer's bytes, or None where
the writer gives way to json.dumps; giving way with an exception left set is
a SystemError of the probe. `into` "bytes" has the writer fill a bytes
object of its own rather than append to a buffer.
"""
import collections
import json
import math
import random
import sys

import pytest

from json_docs import INSTRUMENTED, INT_EDGES, float_from_bits, in_smallest_thread, nest, random_document, random_str


def reference(obj, newline="\n"):
    text = json.dumps(obj, indent=2, ensure_ascii=False)
    return text.replace("\n", newline).encode("utf-8")


@pytest.mark.parametrize("seed", range(8))
def test_generated_documents_match_json_dumps(probe, seed):
    r = random.Random(seed)
    for _ in range(500):
        doc = random_document(r)
        for newline in ("\n", "\r\n"):
            expected = reference(doc, newline)
            assert probe.dumps(doc, newline) == expected, (seed, doc)
            assert probe.dumps(doc, newline, "bytes") == expected, (seed, doc)


def assert_written_as_repr(probe, floats):
    # One dump of the whole list; on a difference, the floats that differ.
    if probe.dumps(floats, "\n") != reference(floats):
        bad = [x for x in floats if probe.dumps(x, "\n") != reference(x)]
        pytest.fail(f"{len(bad)} floats differ, e.g. {bad[:5]!r}: {[probe.dumps(x, chr(10)) for x in bad[:5]]}")


@pytest.mark.parametrize("seed", range(4))
def test_floats_from_random_bits_match_float_repr(probe, seed):
    r = random.Random(1000 + seed)
    floats = [float_from_bits(r.getrandbits(64)) for _ in range(20000)]
    floats += [float_from_bits(r.getrandbits(52)) for _ in range(2000)]  # subnormals
    assert_written_as_repr(probe, floats)


def test_floats_around_the_positional_range_match_float_repr(probe):
    # Where repr switches between positional and exponent form, and all through
    # the positional range, where random bits seldom land.
    r = random.Random(77)
    floats = []
    for edge in (1e-4, 1e16, 2.0**53, 1e15, 1.0):
        x = y = edge
        for _ in range(300):
            floats += [x, y, -x]
            x, y = math.nextafter(x, math.inf), math.nextafter(y, 0.0)
    floats += [10 ** r.uniform(-5, 17) for _ in range(20000)]
    floats += [float(r.getrandbits(r.randrange(1, 60))) for _ in range(5000)]
    floats += [r.getrandbits(53) / 2 ** r.randrange(0, 70) for _ in range(5000)]
    assert_written_as_repr(probe, floats)


def test_stored_kinds_of_floats_match_float_repr(probe):
    # The numbers a peers file holds: clock readings, sums of few decimals,
    # halves and quarters, each with its neighbouring doubles. Among them the
    # ones where two decimals of the shortest length are equally near
    # (2**49 + 0.25 is 562949953421312.2 by repr), the powers of two, and the
    # ends of the range the shortest digits are worked out in.
    r = random.Random(2026)
    floats = [r.uniform(1.0e9, 2.0e9) for _ in range(20000)]
    floats += [1766400000.0 + i * 1.618033988749895 for i in range(5000)]
    floats += [round(r.uniform(0, 1e6), r.randrange(0, 7)) for _ in range(20000)]
    floats += [r.randrange(1, 2**20) / 2**r.randrange(1, 12) + 2**r.randrange(40, 52) for _ in range(5000)]
    floats += [2.0**e for e in range(-14, 53)] + [2.0**52, 2.0**52 - 0.5, 1e-4]
    floats += [r.getrandbits(53) / 10**r.randrange(0, 20) for _ in range(5000)]
    floats += [math.nextafter(x, d) for x in floats[::7] for d in (0.0, math.inf)]
    floats += [-x for x in floats[::5]]
    assert_written_as_repr(probe, floats)


def test_every_decimal_scale_and_binary_exponent_match_float_repr(probe):
    # Each power of ten a double reaches and each power of two, with their
    # neighbours: every scale the shortest digits are worked out with is
    # used at its edges, and every exponent where the interval below a
    # power of two is half as wide.
    floats = [float(f"1e{e}") for e in range(-323, 309)] + [math.ldexp(1.0, e) for e in range(-1074, 1024)]
    floats += [math.nextafter(x, d) for x in list(floats) for d in (0.0, math.inf)]
    floats += [x * m for x in floats[::3] for m in (3.0, 7.0, 9.5)]
    assert_written_as_repr(probe, [x for x in floats if math.isfinite(x)])


@pytest.mark.parametrize("value, text", [
    (0.0, "0.0"), (-0.0, "-0.0"), (1.0, "1.0"), (-2.5, "-2.5"),
    (1e16, "1e+16"), (9999999999999998.0, "9999999999999998.0"), (1e15, "1000000000000000.0"),
    (1.5e16, "1.5e+16"), (0.0001, "0.0001"), (1e-05, "1e-05"), (1.25e-05, "1.25e-05"),
    (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e+308"), (1e100, "1e+100"),
    (1e-100, "1e-100"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"), (123456.789, "123456.789"),
    (math.nan, "NaN"), (-math.nan, "NaN"), (math.inf, "Infinity"), (-math.inf, "-Infinity"),
])
def test_float_forms(probe, value, text):
    assert reference(value) == text.encode()  # the table itself is right
    assert probe.dumps(value, "\n") == text.encode()


@pytest.mark.parametrize("value", INT_EDGES + [-x for x in INT_EDGES] + [10**4299, -(10**4299), 3**5000 % 10**4300])
def test_ints(probe, value):
    assert probe.dumps(value, "\n") == reference(value)


@pytest.mark.parametrize("value", [
    "", "plain", '"', "\\", "/", "\b\f\n\r\t", "".join(map(chr, range(0x20))), "\x7f",
    "é", "ÿ\x80", "Ā߿", "中文", "\u2028\u2029\x85\ufeff", "\uffff", "😀", "\U0010ffff", "a\x00b",
    'mixed "é" \n 😀 \x1f end',
])
def test_strings(probe, value):
    for doc in (value, [value], {value: value}):
        assert probe.dumps(doc, "\n") == reference(doc), doc


@pytest.mark.parametrize("escaped", ['"', "\\", "\n", "\x00", "\x1f", "\x7f"])
def test_ascii_text_with_one_escape_at_any_place(probe, escaped):
    # Every length around the eight-character words and sixteen-character
    # blocks, the character at each place.
    texts = [("a" * at) + escaped + ("b" * (n - at - 1)) for n in range(1, 42) for at in range(n)]
    texts += ["c" * n for n in range(26)]
    assert probe.dumps(texts, "\n") == reference(texts)


# Key sets that many dicts of one document share as the very same objects:
# fewer keys than the writer keeps, more (each written again after others
# took its place), keys needing escapes or more than one UTF-8 byte, and
# keys too long to be kept.
SHARED_KEYS = {
    "two": ["send_messages", "receive_messages"],
    "nine rotating": [f"k{i}" for i in range(9)],
    "escapes": ['q"uote', "back\\slash", "tab\t", "nl\n", "\x00", "é", "中文", "😀"],
    "long": ["x" * 64, "y" * 65, "z" * 300 + "é"],
    "empty and alike": ["", " ", "a", "a "],
}


@pytest.mark.parametrize("keys", SHARED_KEYS.values(), ids=SHARED_KEYS.keys())
def test_dicts_sharing_key_objects(probe, keys):
    r = random.Random(len(keys))
    before = [sys.getrefcount(k) for k in keys]
    docs = [{k: i for k in keys} for i in range(3)]
    docs.append([{k: {keys[(i + j) % len(keys)]: j for j in range(r.randrange(1, 4))} for k in r.sample(keys, len(keys))}
                 for i in range(50)])
    for doc in docs:
        for newline in ("\n", "\r\n"):
            assert probe.dumps(doc, newline) == reference(doc, newline), doc
            assert probe.dumps(doc, newline, "bytes") == reference(doc, newline), doc
    # A key the writer refuses, after the kept ones were written again.
    assert probe.dumps([{k: 0 for k in keys}, {k: 0 for k in keys}, {"\ud800": 0}], "\n") is None
    del docs, doc
    assert [sys.getrefcount(k) for k in keys] == before  # nothing the writer kept is still held


@pytest.mark.parametrize("doc", [
    [], {}, [[]], [{}], {"a": []}, {"a": {}}, [1, [2, [3, []]], {}], {"a": {"b": {"c": None}}},
    None, True, False, {"": ""}, [True, False, None],
])
@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_layout(probe, doc, newline):
    assert probe.dumps(doc, newline) == reference(doc, newline)


def test_a_peers_document(probe):
    """The shape the store writes, with the values a store ends up holding."""
    r = random.Random(7)
    peers = [{"agent_id": f"agent-{i}", "public_key": random_str(r, 40), "display_name": random_str(r),
              "added_at": 1.7e9 + r.random() * 1e6, "permissions": {"send_messages": True, "receive_messages": i % 3 != 0},
              "last_seen": 0.0 if i % 2 else 1.7e9 + r.random(), "online": i % 2 == 0} for i in range(1000)]
    doc = {"peers": peers, "updated_at": 1766440800.123456}
    for newline in ("\n", "\r\n"):
        assert probe.dumps(doc, newline) == reference(doc, newline)


@pytest.mark.parametrize("kind", ["list", "dict", "mixed"])
def test_nesting_up_to_the_bound(probe, kind):
    at_bound = nest(probe.MAX_DEPTH, kind=kind)
    assert probe.dumps(at_bound, "\n") == reference(at_bound)
    assert probe.dumps(nest(probe.MAX_DEPTH + 1, kind=kind), "\n") is None
    assert probe.dumps({"a": [1, nest(probe.MAX_DEPTH, kind=kind)]}, "\n") is None


class Str(str):
    pass


class Int(int):
    pass


class Float(float):
    pass


class Dict(dict):
    pass


class List(list):
    pass


def cyclic_list():
    x = [1]
    x.append(x)
    return x


def cyclic_dict():
    x = {}
    x["self"] = x
    return x


GIVES_WAY = {
    "str subclass": Str("a"),
    "int subclass": Int(1),
    "float subclass": Float(1.5),
    "dict subclass": Dict(a=1),
    "list subclass": List([1]),
    "OrderedDict": collections.OrderedDict(a=1),
    "tuple": (1, 2),
    "bytes": b"x",
    "set": {1},
    "object": object(),
    "int key": {1: "a"},
    "float key": {1.5: "a"},
    "bool key": {True: "a"},
    "None key": {None: "a"},
    "str subclass key": {Str("a"): 1},
    "lone high surrogate": "a\ud800",
    "lone low surrogate": "\udfff",
    "surrogate pair as two chars": "\ud83d\ude00",
    "surrogate in a key": {"\udc80": 1},
    "cyclic list": cyclic_list(),
    "cyclic dict": cyclic_dict(),
    "int past the digit limit": 10**5000,
}


@pytest.mark.parametrize("value", GIVES_WAY.values(), ids=GIVES_WAY.keys())
@pytest.mark.parametrize("into", ["str", "bytes"])
def test_gives_way(probe, value, into):
    assert probe.dumps(value, "\n", into) is None
    # Also when met deep inside a document that starts well.
    assert probe.dumps({"peers": [{"agent_id": "a", "x": [1.5, "é", value]}], "updated_at": 1.0}, "\r\n", into) is None


def test_gives_way_where_json_dumps_raises(probe):
    """The errors stay json's own: these values make json.dumps or the encoding raise."""
    with pytest.raises(ValueError, match="Circular"):
        json.dumps(cyclic_list())
    with pytest.raises(ValueError, match="digits"):
        json.dumps(10**5000)
    with pytest.raises(TypeError):
        json.dumps({(1, 2): 1})
    with pytest.raises(UnicodeEncodeError):
        reference("a\ud800")
    for value in (cyclic_list(), 10**5000, {(1, 2): 1}, "a\ud800"):
        assert probe.dumps(value, "\n") is None


def test_follows_the_int_digit_limit_of_the_moment(probe, int_digits_limit):
    big = 10**700
    assert probe.dumps(big, "\n") == reference(big)
    int_digits_limit(640)
    assert probe.dumps(big, "\n") is None
    assert probe.dumps(10**639, "\n") == reference(10**639)
    int_digits_limit(0)  # no limit
    assert probe.dumps(10**6000, "\n") == reference(10**6000)


@pytest.mark.parametrize("seed", range(2))
def test_lone_surrogates_anywhere_give_way(probe, seed):
    r = random.Random(2000 + seed)
    for _ in range(300):
        doc = random_document(r)
        bad = random_str(r, surrogates=True)
        doc = [doc, {"k": bad}] if r.random() < 0.5 else [{bad: 1}, doc]
        with pytest.raises(UnicodeEncodeError):
            reference(doc)
        assert probe.dumps(doc, "\n") is None


def test_gives_way_wherever_json_runs_out_of_stack(probe):
    """In a thread with the smallest stack allowed, the bound is still below
    json's own limit, and near it the writer gives way rather than differ."""
    def run():
        results = []
        for kind in ("list", "dict", "mixed"):
            for depth in range(1, probe.MAX_DEPTH + 2):
                value = nest(depth, kind=kind)
                try:
                    expected = reference(value)
                except RecursionError:
                    expected = None
                results.append((kind, depth, expected, probe.dumps(value, "\n")))
        return results

    for kind, depth, expected, got in in_smallest_thread(run):
        if depth > probe.MAX_DEPTH or expected is None:
            assert got is None, (kind, depth)
        elif INSTRUMENTED and got is None:
            continue
        else:
            assert got == expected, (kind, depth)
        if not INSTRUMENTED and depth <= probe.MAX_DEPTH:
            assert expected is not None, (kind, depth)


@pytest.mark.parametrize("into", ["str", "bytes"])
@pytest.mark.parametrize("levels", [1, 2, 3, 6])
def test_stream_writes_what_dump_writes(probe, levels, into):
    """The outer levels written piece by piece give the same bytes, and give
    way on the same values."""
    r = random.Random(3000 + levels)
    docs = [random_document(r) for _ in range(400)]
    docs += [[], {}, [[]], {"a": {}}, nest(probe.MAX_DEPTH, kind="mixed"), nest(probe.MAX_DEPTH + 1, kind="mixed")]
    docs += list(GIVES_WAY.values())
    for doc in docs:
        for newline in ("\n", "\r\n"):
            assert probe.stream_dumps(doc, newline, levels, into) == probe.dumps(doc, newline), doc


@pytest.mark.parametrize("into, let_go_from", [("str", 0), ("bytes", 0), ("bytes", 100)])
@pytest.mark.parametrize("refused_at", [None, 0, 5, 11])
def test_records_leave_every_value_held_as_before(probe, refused_at, into, let_go_from):
    """The records' writer lets go of each value once its record is written
    (from so many records on); whether the text is made or the writer gives
    way at any record, every value ends held as often as before (one object
    in many places too)."""
    shared = {"send_messages": True}
    names = ("agent_id", "permissions", "last_seen")
    values = []
    for i in range(12):
        values += [f"agent-{i:05d}", shared if i % 2 else {"receive_messages": False}, 1766400000.0 + i / 7]
    if refused_at is not None:
        values[3 * refused_at + 1] = {1: True}  # a key json would turn into "1": the writer gives way
    held = [sys.getrefcount(v) for v in values]
    document = {"peers": [dict(zip(names, values[i:i + 3])) for i in range(0, len(values), 3)], "updated_at": 2.5}
    got = probe.records_dumps("peers", names, values, "updated_at", 2.5, "\n", 4, into, let_go_from)
    assert got == (None if refused_at is not None else reference(document))
    del document
    assert [sys.getrefcount(v) for v in values] == held
