"""Generated JSON documents and texts, and a type-exact comparison.

Everything is drawn from a seeded `random.Random`, so a failing seed can be
replayed.
"""
import json
import math
import os
import struct
import threading

# Code point ranges, one per class of character the codec treats apart.
CHAR_CLASSES = (
    ("ascii", [(0x20, 0x7E)]),
    ("escaped", [(ord('"'), ord('"')), (ord("\\"), ord("\\")), (ord("/"), ord("/"))]),
    ("control", [(0x00, 0x1F)]),
    ("del", [(0x7F, 0x7F)]),
    ("latin1", [(0x80, 0xFF)]),
    ("two_byte", [(0x100, 0x7FF)]),
    ("bmp", [(0x800, 0xD7FF), (0xE000, 0xFFFF)]),
    ("separators", [(0x2028, 0x2029), (0x85, 0x85), (0xFEFF, 0xFEFF)]),
    ("astral", [(0x10000, 0x10FFFF)]),
)
SURROGATES = [(0xD800, 0xDFFF)]

INT_EDGES = [0, 1, -1, 9, 10, 2**31 - 1, -2**31, 2**53 + 1, 2**63 - 1, -2**63, 2**63, -2**63 - 1,
             2**64, 10**17, 10**18 - 1, 10**18, -(10**18), 10**19]
FLOAT_EDGES = [0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
               2.225073858507201e-308, 1.7976931348623157e308, 1e-4, 9.999999999999999e-05, 1e-05,
               1e16, 9999999999999998.0, 1e15, 1e22, 1e23, 0.1, 0.3, 1 / 3, 123456789.125, 1.5e300]


def random_char(r, classes=CHAR_CLASSES):
    _, ranges = r.choice(classes)
    lo, hi = r.choice(ranges)
    return chr(r.randint(lo, hi))


def random_str(r, max_len=12, surrogates=False):
    chars = [random_char(r) for _ in range(r.randint(0, max_len))]
    if surrogates:
        lo, hi = SURROGATES[0]
        chars.insert(r.randint(0, len(chars)), chr(r.randint(lo, hi)))
    return "".join(chars)


def random_int(r):
    kind = r.random()
    if kind < 0.3:
        return r.randint(-1000, 1000)
    if kind < 0.5:
        return r.choice(INT_EDGES) * r.choice((1, -1))
    if kind < 0.8:
        return r.getrandbits(r.randint(1, 64)) * r.choice((1, -1))
    return r.getrandbits(r.randint(65, 4000)) * r.choice((1, -1))


def float_from_bits(bits):
    return struct.unpack("<d", bits.to_bytes(8, "little"))[0]


def random_float(r):
    kind = r.random()
    if kind < 0.6:
        return float_from_bits(r.getrandbits(64))
    if kind < 0.7:  # subnormal
        return float_from_bits(r.getrandbits(52) | (r.getrandbits(1) << 63))
    if kind < 0.85:
        return r.choice(FLOAT_EDGES) * r.choice((1.0, -1.0))
    if kind < 0.95:  # around the switch between positional and exponent form
        return r.choice((1.0, -1.0)) * r.randint(1, 99999) * 10.0 ** r.randint(-9, 20)
    return float(r.randint(-10**6, 10**6))


def random_leaf(r):
    return r.choice((
        lambda: None, lambda: True, lambda: False,
        lambda: random_str(r), lambda: random_str(r, 40),
        lambda: random_int(r), lambda: random_float(r), lambda: random_float(r),
    ))()


def random_value(r, depth=0, max_depth=6):
    """A nested value of exact built-in types, with str keys."""
    kind = r.random()
    if depth >= max_depth or kind < 0.55:
        return random_leaf(r)
    size = r.choice((0, 1, 2, 3, 5, 8))
    if kind < 0.78:
        return [random_value(r, depth + 1, max_depth) for _ in range(size)]
    return {random_str(r, 8): random_value(r, depth + 1, max_depth) for _ in range(size)}


def random_document(r):
    """Mostly containers, at times a bare scalar, as json.dumps takes any."""
    if r.random() < 0.05:
        return random_leaf(r)
    return random_value(r, 1) if r.random() < 0.5 else {
        "peers": [random_value(r, 2, 5) for _ in range(r.randint(0, 6))],
        "updated_at": random_float(r),
    }


def smallest_thread_stack():
    """The smallest stack that threading.stack_size() takes here: 53,248 bytes
    on 64-bit Linux, 102,400 with a debug build of the interpreter."""
    before = threading.stack_size()
    try:
        for size in range(16384, 1 << 20, 4096):
            try:
                threading.stack_size(size)
            except ValueError:
                continue
            return size
        raise AssertionError("threading.stack_size() takes no stack below 1 MiB")
    finally:
        threading.stack_size(before)


SMALLEST_THREAD_STACK = smallest_thread_stack()


# Under the sanitizers (tools/sanitize.sh preloads their runtime) every C frame
# is several times larger, so the codec's stack guard trips at a smaller depth
# than in the shipped build; it may then give way earlier, never differ.
INSTRUMENTED = "libasan" in os.environ.get("LD_PRELOAD", "")


def in_smallest_thread(fn):
    """fn() run in a thread with the smallest stack; returns its result."""
    results = []
    before = threading.stack_size(SMALLEST_THREAD_STACK)
    try:
        thread = threading.Thread(target=lambda: results.append(fn()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(before)
    assert results, "the thread failed"
    return results[0]


def nest(depth, leaf=0, kind="list"):
    """`depth` containers, one inside the other."""
    value = leaf
    for i in range(depth):
        container = kind if kind != "mixed" else ("list", "dict")[i % 2]
        value = [value] if container == "list" else {"k": value}
    return value


# ---- JSON texts with every spelling the grammar allows ----------------------

WHITESPACE = ("", "", "", " ", "  ", "\n", "\r\n", "\t", " \r\n  ", "\r")
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f",
                 "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _u(r, code):
    text = f"\\u{code:04x}"
    return text.upper().replace("\\U", "\\u") if r.random() < 0.3 else text


def spell_str(r, s):
    out = ['"']
    for ch in s:
        code = ord(ch)
        must = ch in '"\\' or code < 0x20
        choice = r.random()
        if ch in SHORT_ESCAPES and (must or choice < 0.3) and choice < 0.7:
            out.append(SHORT_ESCAPES[ch])
        elif must or choice < 0.15:
            if code >= 0x10000:
                code -= 0x10000
                out.append(_u(r, 0xD800 | (code >> 10)) + _u(r, 0xDC00 | (code & 0x3FF)))
            else:
                out.append(_u(r, code))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def random_number_token(r):
    """Any number the grammar allows: -?(0|[1-9]d*)(.d+)?([eE][-+]?d+)?"""
    sign = r.choice(("", "", "-"))
    if r.random() < 0.15:
        whole = "0"
    else:
        whole = str(r.randint(1, 9)) + "".join(r.choice("0123456789") for _ in range(r.choice((0, 1, 3, 8, 17, 25, 40))))
    frac = ""
    if r.random() < 0.5:
        frac = "." + "".join(r.choice("0123456789") for _ in range(r.choice((1, 2, 5, 17, 30))))
    exp = ""
    if r.random() < 0.4:
        exp = r.choice("eE") + r.choice(("", "+", "-")) + str(r.choice((0, 1, 5, 16, 22, 308, 309, 324, 330, 400)))
    return sign + whole + frac + exp


def spell_number(r, v):
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "Infinity" if v > 0 else "-Infinity"
        return r.choice((repr(v), f"{v:.17e}", f"{v:.17E}", f"{v:.25g}", f"{v:.3e}"))
    return str(v)


def spell(r, v, out):
    """Appends a JSON text for `v` to `out`, with random whitespace and spellings."""
    ws = lambda: out.append(r.choice(WHITESPACE))  # noqa: E731
    if v is None or v is True or v is False:
        out.append(json.dumps(v))
    elif isinstance(v, str):
        out.append(spell_str(r, v))
    elif isinstance(v, (int, float)):
        out.append(random_number_token(r) if r.random() < 0.2 else spell_number(r, v))
    elif isinstance(v, list):
        out.append("[")
        ws()
        for i, item in enumerate(v):
            if i:
                out.append(",")
                ws()
            spell(r, item, out)
            ws()
        out.append("]")
    else:
        items = list(v.items())
        if items and r.random() < 0.2:  # a repeated key: the later value must win
            items.insert(r.randint(0, len(items)), (r.choice(items)[0], random_leaf(r)))
        out.append("{")
        ws()
        for i, (key, item) in enumerate(items):
            if i:
                out.append(",")
                ws()
            out.append(spell_str(r, key))
            ws()
            out.append(":")
            ws()
            spell(r, item, out)
            ws()
        out.append("}")


def random_text(r):
    out = [r.choice(WHITESPACE)]
    spell(r, random_document(r), out)
    out.append(r.choice(WHITESPACE))
    return "".join(out)


# ---- comparison --------------------------------------------------------------

def same(a, b):
    """Equal values of the same exact types, floats bit for bit, keys in order."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    if type(a) is list:
        return len(a) == len(b) and all(map(same, a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def first_difference(a, b, where="$"):
    """The path of the first place where `same` fails, for failure messages."""
    if type(a) is list and type(b) is list and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if not same(x, y):
                return first_difference(x, y, f"{where}[{i}]")
    if type(a) is dict and type(b) is dict and list(a) == list(b):
        for k in a:
            if not same(a[k], b[k]):
                return first_difference(a[k], b[k], f"{where}[{k!r}]")
    return f"{where}: {a!r:.200} != {b!r:.200}"
