"""The native reader against json.loads.

The probe's loads(data) takes UTF-8 bytes or a str and gives the reader's
value, or CANT where the reader gives way to json.loads; giving way with an
exception left set is a SystemError of the probe.
"""
import json
import math
import random
from decimal import Decimal, localcontext

import pytest

from json_docs import (INSTRUMENTED, float_from_bits, first_difference, in_smallest_thread, nest, random_document,
                       random_number_token, random_text, same, spell_str)


def check_reads_as_json(probe, text):
    expected = json.loads(text)
    for data in (text.encode("utf-8"), text):
        got = probe.loads(data)
        assert got is not probe.CANT, text[:300]
        assert same(got, expected), first_difference(got, expected)


@pytest.mark.parametrize("seed", range(8))
def test_generated_texts_read_as_json_loads(probe, seed):
    """Random whitespace, escapes and number spellings, repeated keys."""
    r = random.Random(seed)
    for _ in range(500):
        check_reads_as_json(probe, random_text(r))


@pytest.mark.parametrize("style", [
    dict(indent=2, ensure_ascii=False), dict(indent=2, ensure_ascii=True), dict(), dict(separators=(",", ":")),
    dict(indent="\t", ensure_ascii=False),
])
def test_what_json_dumps_writes_reads_back(probe, style):
    r = random.Random(str(style))
    for _ in range(300):
        text = json.dumps(random_document(r), **style)
        check_reads_as_json(probe, text)
        check_reads_as_json(probe, text.replace("\n", "\r\n"))  # as a file written on Windows


@pytest.mark.parametrize("seed", range(2))
def test_number_tokens_read_as_int_and_float_do(probe, seed):
    r = random.Random(100 + seed)
    tokens = [random_number_token(r) for _ in range(5000)]
    check_reads_as_json(probe, "[" + ",".join(tokens) + "]")


def test_fixed_point_tokens_read_as_float_does(probe):
    """Tokens without an exponent, their digits read as one integer on both
    sides of 2**53, and as many as 24 of them after the point; and the
    shortest spellings of floats of the size of times."""
    r = random.Random(300)
    tokens = []
    for m in [0, 1, 2 ** 53 - 1, 2 ** 53, 2 ** 53 + 1, 10 ** 19 - 1, 10 ** 19] + [r.getrandbits(r.randint(1, 56))
                                                                             for _ in range(3000)]:
        point = r.randint(1, 24)
        digits = str(m).rjust(point + 1, "0")
        tokens.append(r.choice(("", "-")) + digits[:-point] + "." + digits[-point:])
    tokens += [repr(r.uniform(0, 2e9)) for _ in range(2000)]
    check_reads_as_json(probe, "[" + ",".join(tokens) + "]")


def test_tokens_halfway_between_two_floats_round_as_float_does(probe):
    """The exact midpoints (ties go to the even one) and their neighbours."""
    r = random.Random(200)
    tokens = []
    while len(tokens) < 6000:
        x = abs(float_from_bits(r.getrandbits(64)))
        above = math.nextafter(x, math.inf)
        if not math.isfinite(above):
            continue
        with localcontext(prec=1100):  # enough for every midpoint exactly
            mid = (Decimal(x) + Decimal(above)) / 2
            tokens += [format(t, "e") for t in (mid, mid.next_plus(), mid.next_minus())]
    check_reads_as_json(probe, "[" + ",".join(tokens) + "]")


@pytest.mark.parametrize("text", [
    "{}", "[]", "0", "-0", "-0.0", "0.0", "1E400", "-1e400", "1e-400", "NaN", "Infinity", "-Infinity",
    "true", "false", "null", '""', "123456789012345678", "-123456789012345678", "1234567890123456789",
    "-9223372036854775808", "9223372036854775808", "1" * 4300, "-" + "9" * 4300,
    "2.2250738585072011e-308", "1.00000000000000011102230246251565404236316680908203125", "0.1e1", "1e+2",
    '"\\ud83d\\ude00"', '"\\uD83D\\uDE00"', '"\\/\\"\\\\\\b\\f\\n\\r\\t"', '"\\u0000"', '"\\u00e9é\\u20ac"',
    '"\x7f\u2028\ufeff😀"', ' \t\r\n{"a" : [ 1 , 2 ] }\r\n ',
    '{"a": 1, "b": 2, "a": 3}', '{"a": 1, "a": {"x": 1}, "a": [2]}', '[{"k": 1}, {"k": 2}]',
    '{"peers": [], "updated_at": 1766440800.123456}',
])
def test_edge_cases(probe, text):
    check_reads_as_json(probe, text)


# Keys that are prefixes of one another, equal but for their last byte, one
# that is a raw form of another's escaped spelling, and non-ASCII ones.
KEY_POOL = ["a", "ab", "abc", "abd", "b", "agent_id", "agent_ids", "online", "onlinf", "é", "éa", "😀", ""]


def record_like_text(r, shape=None):
    """Arrays of objects whose keys come from a small pool, mostly in one
    order (as records are), sometimes in another, with keys missing, added,
    repeated or spelled with escapes, and objects nested under the keys.
    A `shape` given is one of the orders, and the most common."""
    shapes = [r.sample(KEY_POOL, r.randint(1, 6)) for _ in range(3)]
    if shape is not None:
        shapes[1:] = shapes[1:] + [list(shape)] * 3

    def obj(depth):
        keys = list(r.choice(shapes))
        roll = r.random()
        if roll < 0.15:
            r.shuffle(keys)
        elif roll < 0.25:
            del keys[r.randrange(len(keys))]
        elif roll < 0.35:
            keys.insert(r.randrange(len(keys) + 1), r.choice(KEY_POOL))
        members = []
        for k in keys:
            name = spell_str(r, k) if r.random() < 0.1 else json.dumps(k, ensure_ascii=r.random() < 0.2)
            if depth < 2 and r.random() < 0.2:
                value = obj(depth + 1)
            elif depth < 2 and r.random() < 0.1:
                value = "[" + ", ".join(obj(depth + 1) for _ in range(r.randint(0, 3))) + "]"
            else:
                value = json.dumps(r.choice([1, 2.5, "v", "x" * r.randint(0, 20), None, True]))
            members.append(f"{name}: {value}")
        return "{" + ", ".join(members) + "}"

    return "{\"peers\": [" + ",\n".join(obj(0) for _ in range(r.randint(1, 30))) + "]}"


def keys_of(value):
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from keys_of(v)
    elif isinstance(value, list):
        for v in value:
            yield from keys_of(v)


@pytest.mark.parametrize("seed", range(6))
def test_records_with_shifting_keys_read_as_json_loads(probe, seed):
    """The reader guesses each key from the one before; a wrong guess must not show.
    Keys equal to a known one are that very object, whichever way they are spelled."""
    r = random.Random(1000 + seed)
    for _ in range(300):
        text = record_like_text(r)
        check_reads_as_json(probe, text)
        known = tuple("".join(list(k)) for k in r.sample(KEY_POOL, 4))  # equal to the pool's, not the same
        got = probe.loads(text.encode(), known)
        assert same(got, json.loads(text))
        for k in keys_of(got):
            assert k not in known or any(k is c for c in known), k


def sharing(value):
    """The keys of `value` in the order met, each as the place of the first
    key that is the same object."""
    keys = list(keys_of(value))
    first = {}
    return [first.setdefault(id(k), i) for i, k in enumerate(keys)]


def many_keys_text(r):
    """Objects under more distinct keys than the reader keeps slots for,
    some of them spelled with escapes, repeated across the objects."""
    pool = [f"k{i}" for i in range(r.randint(60, 200))]
    objects = []
    for _ in range(r.randint(2, 6)):
        keys = r.sample(pool, r.randint(1, len(pool)))
        objects.append("{" + ", ".join(f"{spell_str(r, k) if r.random() < 0.3 else json.dumps(k)}: 1"
                                       for k in keys) + "}")
    return "[" + ", ".join(objects) + "]"


@pytest.mark.parametrize("text", [
    '[{"\\u0061b": 1}, {"a\\u0062": 2}, {"ab": 3}, {"\\u0061\\u0062": 4}]',
    '[{"ab": 1}, {"\\u0061b": 2}]',
    '{"x": {"\\u00e9": 1}, "y": [{"é": 2}, {"\\u00e9": 3}]}',
], ids=["escaped-first", "plain-first", "nested"])
def test_a_key_spelled_with_escapes_is_the_one_object_json_loads_shares(probe, text):
    for data in (text.encode(), text):
        assert sharing(probe.loads(data)) == sharing(json.loads(text))


@pytest.mark.parametrize("seed", range(3))
def test_equal_keys_are_shared_across_objects_as_json_loads_shares_them(probe, seed):
    """json.loads keeps one str for each key of a document (its memo): so
    must the reader, for keys spelled with escapes and for keys whose slot
    another key took in between."""
    r = random.Random(5000 + seed)
    for _ in range(100):
        text = many_keys_text(r) if r.random() < 0.5 else record_like_text(r)
        expected = json.loads(text)
        for data in (text.encode(), text):
            got = probe.loads(data)
            assert same(got, expected), first_difference(got, expected)
            assert sharing(got) == sharing(expected), text[:300]


SPECIAL = ['\\"', "\\\\", "\\n", "\\u0041", "\x7f", "é", "€", "😀", "\"", "\x00", "\x1f", "\n"]


@pytest.mark.parametrize("special", SPECIAL, ids=repr)
def test_a_special_byte_is_seen_wherever_it_falls(probe, special):
    """Strings are scanned eight bytes at a time: every place in and around
    a word, in strings of lengths around the word size."""
    for length in range(0, 19):
        for at in range(length + 1):
            body = "x" * at + special + "y" * (length - at)
            text = '["' + body + '", "' + body + '"]'
            try:
                expected = json.loads(text)
            except json.JSONDecodeError:
                assert probe.loads(text.encode()) is probe.CANT, text
                continue
            assert same(probe.loads(text.encode()), expected), text


def test_a_repeated_key_keeps_its_first_place(probe):
    got = probe.loads(b'{"a": 1, "b": 2, "a": 3}')
    assert list(got.items()) == [("a", 3), ("b", 2)]


@pytest.mark.parametrize("kind", ["list", "dict", "mixed"])
def test_nesting_up_to_the_bound(probe, kind):
    text = json.dumps(nest(probe.READ_MAX_DEPTH, kind=kind))
    check_reads_as_json(probe, text)
    deeper = json.dumps(nest(probe.READ_MAX_DEPTH + 1, kind=kind))
    assert json.loads(deeper) == nest(probe.READ_MAX_DEPTH + 1, kind=kind)
    assert probe.loads(deeper.encode()) is probe.CANT


def test_gives_way_wherever_json_runs_out_of_stack(probe):
    """As the writer's test: in the smallest thread the bound is below json's limit."""
    texts = [(kind, depth, json.dumps(nest(depth, kind=kind)))
             for kind in ("list", "dict", "mixed") for depth in range(1, probe.READ_MAX_DEPTH + 2)]

    def run():
        results = []
        for kind, depth, text in texts:
            try:
                expected = json.loads(text)
            except RecursionError:
                expected = None
            results.append((kind, depth, expected, probe.loads(text.encode())))
        return results

    for kind, depth, expected, got in in_smallest_thread(run):
        if depth > probe.READ_MAX_DEPTH or expected is None:
            assert got is probe.CANT, (kind, depth)
        elif INSTRUMENTED and got is probe.CANT:
            continue
        else:
            assert same(got, expected), (kind, depth)
        if not INSTRUMENTED and depth <= probe.READ_MAX_DEPTH:
            assert expected is not None, (kind, depth)


INVALID = [
    "", " ", "\ufeff{}", "{", "}", "[", "[1,]", "[,1]", '{"a":1,}', '{,"a":1}', '{"a" 1}', '{"a":}', "{'a': 1}",
    '{1: 2}', "[1 2]", "[1] x", "[1]]", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "1.e5", "-", "--1", "0x10",
    "nan", "inf", "-NaN", "+Infinity", "infinity", "tru", "nul", "True", "None", '"abc', '"\\x"', '"\\u12"',
    '"\\u12G4"', '"\\U00e9"', '"a\tb"', '"a\nb"', '"\x00"', "\x00", "\f{}", "\v[]", "\u00a0[]", "[1]\u3000",
    "//c\n1", "1 /* c */", '"\\"',
]


@pytest.mark.parametrize("text", INVALID)
def test_invalid_text_gives_way_and_json_raises(probe, text):
    with pytest.raises(json.JSONDecodeError):
        json.loads(text)
    assert probe.loads(text.encode("utf-8")) is probe.CANT
    assert probe.loads(text) is probe.CANT


@pytest.mark.parametrize("data", [
    b'"\xff"', b'"\xc0\xaf"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe2\x82"', b'["\x80"]', b"\xef\xbb\xbf{}",
    b'{"a": "\xe9"}',
])
def test_bytes_that_are_not_utf8_or_start_with_a_bom_give_way(probe, data):
    with pytest.raises((UnicodeDecodeError, json.JSONDecodeError)):
        json.loads(data.decode("utf-8"))
    assert probe.loads(data) is probe.CANT


@pytest.mark.parametrize("text", [
    '"\\ud800"', '"\\udfff"', '"a\\ud83d"', '"\\ude00\\ud83d"', '"\\ud83d\\u0041"', '"\\ud83d\\ud83d"',
    '{"\\udc80": 1}', '[1, {"k": ["\\ud800x"]}]',
])
def test_escaped_lone_surrogates_give_way(probe, text):
    json.loads(text)  # json takes them, keeping the lone half
    assert probe.loads(text.encode()) is probe.CANT


def test_a_str_holding_a_lone_surrogate_gives_way(probe):
    assert probe.loads('"a\ud800"') is probe.CANT


def test_ints_past_the_digit_limit_give_way(probe, int_digits_limit):
    text = "[" + "1" * 4301 + "]"
    with pytest.raises(ValueError, match="digits"):
        json.loads(text)
    assert probe.loads(text.encode()) is probe.CANT
    int_digits_limit(640)
    assert probe.loads(b"1" * 641) is probe.CANT
    check_reads_as_json(probe, "1" * 640)
    int_digits_limit(0)  # no limit
    check_reads_as_json(probe, "7" * 6000)


RECORD_FIELDS = ("agent_id", "ab", "online", "é")


def records_expected(text, fields):
    """Which elements of the top-level "peers" json.loads reads are records:
    those whose members are the fields, each once, in that order."""
    if type(json.loads(text)) is not dict:
        return None
    top = json.loads(text, object_pairs_hook=list)
    peers = [v for k, v in top if k == "peers"]
    if not peers or type(peers[-1]) is not list:
        return None
    return [type(e) is list and [k for k, _ in e] == list(fields) for e in peers[-1]]


def records_text(r):
    """A peers document: record-like elements, now and then one that is no
    object, a "peers" nested under a field, or a second top-level "peers"."""
    text = record_like_text(r, RECORD_FIELDS)
    roll = r.random()
    if roll < 0.1:
        text = text.replace("[", "[7, null, [], ", 1)
    elif roll < 0.2:
        text = text.replace('"agent_id": ', '"agent_id": {"peers": [{"agent_id": 1}]}, "x": ', 1)
    elif roll < 0.3:
        text = text[:-1] + ', "peers": ' + record_like_text(r, RECORD_FIELDS)[len('{"peers": '):-1] + "}"
    elif roll < 0.35:
        text = "[" + text + "]"
    return text


@pytest.mark.parametrize("made", [False, True], ids=["tuples", "made"])
@pytest.mark.parametrize("seed", range(4))
def test_records_are_read_as_their_values_and_the_rest_as_json_loads(probe, seed, made):
    """An element with exactly the fields, in order, comes as the tuple of its
    values (or, given a maker, as what it makes of them: here a slice of
    their list); any other (a key missing, added, repeated or out of place)
    is the dict json.loads gives, also where the difference shows only at its last key."""
    kind, values = (slice, lambda e: e.start) if made else (tuple, lambda e: e)
    r = random.Random(3000 + seed)
    known = tuple("".join(list(k)) for k in KEY_POOL + ["peers"])
    by_name = dict(zip(KEY_POOL + ["peers"], known))
    records = tuple(by_name[k] for k in ("peers",) + RECORD_FIELDS)
    seen = {True: 0, False: 0}
    for _ in range(300):
        text = records_text(r)
        expected = json.loads(text)
        got = probe.loads(text.encode(), known, records, *([10 ** 9] if made else []))
        assert got is not probe.CANT, text[:300]
        tuples = records_expected(text, RECORD_FIELDS)
        if tuples is None:
            assert same(got, expected), first_difference(got, expected)
            continue
        elements = got["peers"]
        assert [type(e) is kind for e in elements] == tuples, text[:300]
        for e in elements:
            seen[type(e) is kind] += 1
        got["peers"] = [dict(zip(records[1:], values(e))) if type(e) is kind else e for e in elements]
        assert same(got, expected), first_difference(got, expected)
        for k in keys_of(got):
            assert k not in known or any(k is c for c in known), k
    assert seen[True] > 100 and seen[False] > 100  # both kinds were met


@pytest.mark.parametrize("allowed", [0, 1, 2, 3])
def test_a_maker_that_fails_refuses_the_document_and_leaves_no_error(probe, allowed):
    """Three records, a second "peers" among them: the maker's error on any
    of them gives way to json.loads, with nothing left set (the probe would
    raise SystemError); a maker that made them all gives the document."""
    known = tuple("".join(list(k)) for k in ("peers", "a", "b"))
    record = '{"a": [1, {"x": "é"}], "b": "text"}'
    text = f'{{"peers": [{record}, 5], "peers": [{record}, {{"b": 1}}, {record}], "z": 1.5}}'
    got = probe.loads(text.encode(), known, known, allowed)
    if allowed < 3:
        assert got is probe.CANT
        return
    elements = got["peers"]
    assert [type(e) for e in elements] == [slice, dict, slice]
    assert [e.start for e in elements[::2]] == [[[1, {"x": "é"}], "text"]] * 2
    assert same({**got, "peers": elements[1:2]}, {**json.loads(text), "peers": [{"b": 1}]})


@pytest.mark.parametrize("allowed", [10 ** 9, 2000], ids=["all", "fails-late"])
def test_records_made_in_runs_keep_their_places(probe, allowed):
    """Records are made a run at a time: across runs, with other elements
    among them, each stands where its object stood; an error in a later run
    still refuses the whole document."""
    known = tuple("".join(list(k)) for k in ("peers", "a", "b"))
    elements = [f'{{"a": {i}, "b": "v{i}"}}' if i % 7 else f'{{"b": {i}}}' for i in range(3000)]
    text = '{"peers": [' + ", ".join(elements) + "]}"
    got = probe.loads(text.encode(), known, known, allowed)
    if allowed < 3000:
        assert got is probe.CANT
        return
    assert [e.start if type(e) is slice else e for e in got["peers"]] == [
        [i, f"v{i}"] if i % 7 else {"b": i} for i in range(3000)]
