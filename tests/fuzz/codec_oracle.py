"""What the fuzzed codec is held against: json itself.

tests/fuzz/codec_fuzz.cpp calls these once per input; an AssertionError is a
finding (the harness prints it and aborts, and libFuzzer keeps the input).

- check_read(data, took, value, took_str, value_str, records=False): the
  native reader's answers for the bytes and for their str, against
  json.loads of the text; with `records`, read as the store reads its file
  (the elements of RECORDS_UNDER with exactly RECORD_FIELDS as tuples).
- build(data): a value made from the input, for the writer.
- check_write(value, lf, crlf): the native writer's bytes (None where it gave
  way), with "\\n" and with "\\r\\n" line breaks, against
  json.dumps(value, indent=2, ensure_ascii=False).
- save_input(value), save_document(names, values, tail): a built value as
  the save hands it to json_writer::dump_records, and the document whose
  text that must write.
"""
import json
import struct
import sys

MAX_DEPTH = 32  # the codec's nesting bound; the harness checks it is its own

# The names the store hands the reader: keys equal to one of them must be
# that very object.
KNOWN_KEYS = tuple(sys.intern(k) for k in (
    "agent_id", "public_key", "display_name", "added_at", "permissions", "last_seen", "online",
    "peers", "updated_at"))

# Where the store's records are and their fields, as it hands them to the reader.
RECORDS_UNDER, RECORDS_TAIL = KNOWN_KEYS[7], KNOWN_KEYS[8]
RECORD_FIELDS = KNOWN_KEYS[:7]


def depth(v):
    """Containers nested in `v`, `v` included (0 for a scalar)."""
    if type(v) is list:
        return 1 + max(map(depth, v), default=0)
    if type(v) is dict:
        return 1 + max(map(depth, v.values()), default=0)
    return 0


def has_surrogate(v):
    if type(v) is str:
        return any("\ud800" <= c <= "\udfff" for c in v)
    if type(v) is list:
        return any(map(has_surrogate, v))
    if type(v) is dict:
        return any(has_surrogate(k) or has_surrogate(x) for k, x in v.items())
    return False


def nesting_of_text(text):
    """The deepest nesting of brackets outside strings: the reader's measure,
    which counts a value that a later equal key replaces too."""
    deepest = level = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            level += 1
            deepest = max(deepest, level)
        elif c in "]}":
            level -= 1
    return deepest


def loads_noting_surrogates(text):
    """json.loads(text), and whether any str it read, also one a later equal
    key replaced, holds a lone surrogate."""
    seen = []

    def pairs_hook(pairs):
        if any(has_surrogate(k) or has_surrogate(v) for k, v in pairs):
            seen.append(True)
        return dict(pairs)
    value = json.loads(text, object_pairs_hook=pairs_hook)
    return value, bool(seen) or has_surrogate(value)


def same(got, expected, where="value"):
    """Raises unless `got` is `expected` by type, value, float bits and key order."""
    assert type(got) is type(expected), f"{where}: {type(got).__name__} where json gives {type(expected).__name__}"
    if type(expected) is float:
        assert struct.pack("<d", got) == struct.pack("<d", expected), f"{where}: float {got!r} for {expected!r}"
    elif type(expected) in (list, tuple):
        assert len(got) == len(expected), f"{where}: {len(got)} elements for {len(expected)}"
        for i, (g, e) in enumerate(zip(got, expected)):
            same(g, e, f"{where}[{i}]")
    elif type(expected) is dict:
        assert list(got) == list(expected), f"{where}: keys {list(got)!r} for {list(expected)!r}"
        for key, e in expected.items():
            if key in KNOWN_KEYS:
                mine = next(k for k in got if k == key)
                assert mine is KNOWN_KEYS[KNOWN_KEYS.index(key)], f"{where}: key {key!r} is not the known object"
            same(got[key], e, f"{where}[{key!r}]")
    else:
        assert got == expected, f"{where}: {got!r} for {expected!r}"


class Pairs(list):
    """An object's members as json.loads meets them, equal keys and all."""


def as_records(text, expected):
    """json.loads's value `expected` of `text` as the store's reading gives
    it: each element of the top-level RECORDS_UNDER whose members are the
    fields, each once and in order, as the tuple of its values."""
    if type(expected) is not dict or type(expected.get(RECORDS_UNDER)) is not list:
        return expected
    last = [v for k, v in json.loads(text, object_pairs_hook=Pairs) if k == RECORDS_UNDER][-1]
    records = dict(expected)
    records[RECORDS_UNDER] = [
        tuple(e.values()) if type(pairs) is Pairs and [k for k, _ in pairs] == list(RECORD_FIELDS) else e
        for e, pairs in zip(expected[RECORDS_UNDER], last)]
    return records


def check_read(data, took, value, took_str, value_str, records=False):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        assert not took, f"the reader took bytes that are not UTF-8: {value!r}"
        return
    try:
        expected, surrogates = loads_noting_surrogates(text)
    except (ValueError, RecursionError) as error:
        assert not took and not took_str, f"the reader took what json refuses ({error}): {value!r}"
        return
    # It may give way on a document json takes only where its contract says:
    # nesting past its bound, or an escaped lone surrogate, anywhere in the
    # text (also in a value that a later equal key replaces).
    too_deep = nesting_of_text(text) > MAX_DEPTH
    allowed = too_deep or surrogates
    if records:
        expected = as_records(text, expected)
    for name, t, v in (("bytes", took, value), ("str", took_str, value_str)):
        if t:
            assert not too_deep, f"the reader ({name}) took nesting past its bound"
            same(v, expected, f"reader ({name})")
        else:
            assert allowed, f"the reader ({name}) gave way on a document json takes: {expected!r}"


# --- the writer's values -----------------------------------------------------------
# The input is a little program: each byte an instruction, its operands after it.
#   n t f         None, True, False
#   i + 8 bytes   an int (little-endian, signed); I + 1 byte: an int of that many digits
#   J + 1 byte    an int of 4290 to 4309 digits, around json's default digit limit
#   d + 8 bytes   a float by its bits; D + 1 byte: one of the awkward floats
#   s + n + n bytes   a str (UTF-8, undecodable bytes as lone surrogates)
#   u + 3 bytes   a one-character str of that code point (mod 0x110000)
#   [ ... ]       a list; ( ... ) a tuple; { key value ... } a dict
#   S L F Q B     the next str, int, float, dict or list as a subclass instance
#   c             the innermost open list or dict itself (a cycle)
#   r             the value before again (shared, not a cycle)
# Other bytes are skipped; several top-level values make a list.

AWKWARD_FLOATS = [0.0, -0.0, 0.1, 1e16, 1e17, 1.7976931348623157e308, 5e-324, 2.2250738585072014e-308,
                  float("inf"), float("-inf"), float("nan"), 123456789.0, 1e-7, 9007199254740993.0,
                  1 / 3, 100.0]


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


SUBCLASSES = {ord("S"): (str, StrSub), ord("L"): (int, IntSub), ord("F"): (float, FloatSub),
              ord("Q"): (dict, DictSub), ord("B"): (list, ListSub)}
BUILD_DEPTH = 200  # below the interpreter's recursion limit for json.dumps


class Builder:
    def __init__(self, data):
        self.data, self.at, self.open, self.last = data, 0, [], None

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def items(self, end):
        items = []
        while self.at < len(self.data):
            if self.data[self.at] == end:
                self.at += 1
                break
            v = self.value()
            if v is not SKIP:
                items.append(v)
        return items

    def value(self):
        op = self.data[self.at]
        self.at += 1
        v = SKIP
        if op == ord("n"):
            v = None
        elif op == ord("t"):
            v = True
        elif op == ord("f"):
            v = False
        elif op == ord("i"):
            v = int.from_bytes(self.take(8), "little", signed=True)
        elif op in (ord("I"), ord("J")):
            n = self.take(1)[0] if self.at < len(self.data) else 0
            digits = (n or 1) if op == ord("I") else 4290 + n % 20
            v = int("9" * digits) if digits <= sys.get_int_max_str_digits() else 10 ** digits
        elif op == ord("d"):
            raw = self.take(8).ljust(8, b"\0")
            v = struct.unpack("<d", raw)[0]
        elif op == ord("D"):
            v = AWKWARD_FLOATS[self.take(1)[0] % len(AWKWARD_FLOATS)] if self.at < len(self.data) else 0.5
        elif op == ord("s"):
            n = self.take(1)[0] if self.at < len(self.data) else 0
            v = self.take(n).decode("utf-8", "surrogateescape")
        elif op == ord("u"):
            v = chr(int.from_bytes(self.take(3), "little") % 0x110000)
        elif op in (ord("["), ord("("), ord("{")) and len(self.open) < BUILD_DEPTH:
            container = [] if op != ord("{") else {}
            self.open.append(container)
            items = self.items({ord("["): ord("]"), ord("("): ord(")"), ord("{"): ord("}")}[op])
            self.open.pop()
            if op == ord("["):
                container.extend(items)
            elif op == ord("("):
                container = tuple(items)
            else:
                for key, x in zip(items[::2], items[1::2]):
                    try:
                        container[key] = x
                    except TypeError:  # unhashable: its type's name stands in
                        container[type(key).__name__] = x
            v = container
        elif op in SUBCLASSES and self.at < len(self.data):
            base, sub = SUBCLASSES[op]
            inner = self.value()
            v = sub(inner) if type(inner) is base else inner
        elif op == ord("c") and self.open:
            v = self.open[-1]
        elif op == ord("r") and self.last is not None:
            v = self.last
        if v is not SKIP:
            self.last = v
        return v


SKIP = object()


def build(data):
    b = Builder(data)
    values = [v for v in iter(lambda: b.value() if b.at < len(data) else STOP, STOP) if v is not SKIP]
    return values[0] if len(values) == 1 else values


STOP = object()


def must_refuse(v, path=()):
    """Why the writer must give way on `v`, or None: what is not an exact
    JSON type, a non-str key, a lone surrogate, nesting past the bound, a cycle."""
    t = type(v)
    if v is None or t is bool or t is int or t is float:
        return None
    if t is str:
        return "a lone surrogate" if has_surrogate(v) else None
    if t is not list and t is not dict:
        return f"a {t.__name__}"
    if any(x is v for x in path):
        return "a cycle"
    if len(path) + 1 > MAX_DEPTH:
        return "nesting past the bound"
    path = path + (v,)
    if t is list:
        return next(filter(None, (must_refuse(x, path) for x in v)), None)
    for key, x in v.items():
        if type(key) is not str:
            return f"a {type(key).__name__} key"
        why = must_refuse(key) or must_refuse(x, path)
        if why:
            return why
    return None


def check_write(value, lf, crlf):
    assert (lf is None) == (crlf is None), "the writer answered differently for the two line breaks"
    why = must_refuse(value)
    try:
        expected = json.dumps(value, indent=2, ensure_ascii=False)
    except (ValueError, TypeError, RecursionError) as error:
        why = why or f"json raises {type(error).__name__}: {error}"
        expected = None
    if why:
        assert lf is None, f"the writer took {why}: {lf[:200]!r}"
        return
    assert lf is not None, f"the writer gave way on a value json writes: {expected[:200]!r}"
    want = expected.encode("utf-8")
    assert lf == want, f"the writer wrote {lf[:300]!r}\njson writes {want[:300]!r}"
    assert crlf == expected.replace("\n", "\r\n").encode("utf-8"), "the writer's CR LF text differs"


def save_input(value):
    """(names, values, tail, sampled) for dump_records: the built value's
    items (the value itself when it is no list) as records of `names` (the
    first item's keys where it is a dict, else some of the store's fields),
    the last item as the tail, and records after `sampled` of them sized up."""
    items = list(value) if type(value) is list else [value]
    tail = items.pop() if items else None
    if items and type(items[0]) is dict and items[0]:
        names = tuple(items[0])
    else:
        names = RECORD_FIELDS[:1 + len(items) % len(RECORD_FIELDS)]
    values = items[:len(items) - len(items) % len(names)]
    return names, values, tail, 1 + len(values) % 3


def save_document(names, values, tail):
    k = len(names)
    return {RECORDS_UNDER: [dict(zip(names, values[i:i + k])) for i in range(0, len(values), k)], RECORDS_TAIL: tail}
