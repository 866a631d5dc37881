"""The shortcuts are the general path: held against the plain-Python twin.

Each scenario runs in a child interpreter twice, once with the native module
and once with bench/plain_peer.py (the same behaviour written in Python), and
the two must report the same thing: results, errors, how often user code ran,
what the file holds. Scenarios that used to crash the native module run in
the child as well, so a crash is a failed test and not a lost run.
"""
import ast
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from peer_helpers import peers_text

BENCH = Path(__file__).resolve().parents[2] / "bench"

PRELUDE = r"""
import json, os, sys, tempfile, types
from pathlib import Path
sys.path.insert(0, BENCH)
if KIND == "native":
    from communication import peer as m
else:
    import plain_peer as m
m.time = types.SimpleNamespace(time=lambda: 1766400000.25)

def outcome(fn):
    try:
        return ["ok", repr(fn())]
    except Exception as e:
        return [type(e).__name__, str(e)]

def new_store(n=3):
    d = Path(tempfile.mkdtemp())
    store = m.PeerStore(d)
    for i in range(n):
        store.add_peer(m.Peer(f"id{i}", "key", f"name{i} – Zoë", online=i != 1))
    return store, d / "peers.json"

def map_store(on_read):
    # A store whose map is a property: each read of it runs on_read() first.
    class Store(m.PeerStore):
        @property
        def _peers(self):
            on_read()
            return self.__dict__["map"]
        @_peers.setter
        def _peers(self, value):
            self.__dict__["map"] = value
    return Store

class Collider(str):
    # A key that hashes like `like`; once armed, comparing it runs `action`.
    armed = False
    calls = 0
    action = None
    def __new__(cls, text, like):
        self = super().__new__(cls, text)
        self.like = like
        return self
    def __hash__(self):
        return hash(self.like)
    def __eq__(self, other):
        if Collider.armed:
            Collider.calls += 1
            if Collider.action is not None:
                Collider.action()
        return False
"""


# A debug build of CPython 3.14 asserts in its specializer when a key's
# __eq__ raises while it specializes an attribute read (it does not expect
# the error the lookup leaves): the twin, whose reads it specializes, cannot
# run such a case there.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


def both(child, body, timeout=60, kinds=("native", "plain"), before=""):
    """Runs `body` after the prelude with each module; returns (native, plain).
    `before` runs first, before either module is imported."""
    got = []
    for kind in kinds:
        code = (f"KIND = {kind!r}\nBENCH = {str(BENCH)!r}\n" + textwrap.dedent(before) + "\n" + PRELUDE
                + textwrap.dedent(body)
                + "\nprint(repr(result))\n")
        # The scenarios' folders (some hold files of tens of MB) go with the run.
        with tempfile.TemporaryDirectory() as scratch:
            done = child(code, timeout=timeout, env={"TMPDIR": scratch})
        assert done.returncode == 0, f"{kind}: exit {done.returncode}\n{done.stderr}"
        got.append(ast.literal_eval(done.stdout.strip().splitlines()[-1]))
    return got


# --- user code inside a lookup: same count, same errors, no crash ------------------

CLEAR = "store._peers.clear()"
ADD = "store._peers.setdefault('late', m.Peer('late', 'k'))"
NOTHING = "None"
# An error ends the lookup at its first comparison, so the number of calls
# is the number of lookups made. (Otherwise CPython's lookup may compare a
# key more than once.)
RAISE = "(_ for _ in ()).throw(LookupError('from __eq__'))"


@pytest.mark.parametrize("like, action, operation", [
    ("online", CLEAR, "store.get_online_peers()"),
    ("online", ADD, "store.get_online_peers()"),
    ("online", NOTHING, "store.get_online_peers()"),
    ("online", RAISE, "store.get_online_peers()"),
    ("to_dict", CLEAR, "store._save()"),
    ("to_dict", ADD, "store._save()"),
    ("to_dict", NOTHING, "store._save()"),
    ("to_dict", RAISE, "store._save()"),
    ("display_name", CLEAR, "store._save()"),
    ("display_name", RAISE, "store._save()"),
    ("display_name", RAISE, "store.get_peer('id1').to_dict()"),
    ("online", CLEAR, "store.set_online('id2', True)"),
], ids=["online-clear", "online-add", "online-once", "online-raise", "save-clear", "save-add", "save-once",
        "save-raise", "field-clear", "field-raise", "to_dict-raise", "set_online-clear"])
def test_a_key_whose_eq_runs_code_runs_it_as_python_does(like, action, operation, child):
    twin_runs = not (DEBUG_INTERPRETER and action == RAISE)
    got = both(child, f"""
        store, file = new_store()
        record = store.get_peer("id1")
        if {like!r} in vars(record):
            delattr(record, {like!r})  # the lookup then meets the collider
        vars(record)[Collider("x", {like!r})] = 1
        before = file.read_bytes()
        Collider.action = lambda: {action}
        Collider.armed = True
        got = outcome(lambda: {operation})
        Collider.armed = False
        result = {{"outcome": got, "calls": Collider.calls, "ids": sorted(store._peers),
                   "file_unchanged": file.read_bytes() == before}}
    """, kinds=("native", "plain") if twin_runs else ("native",))
    native = got[0]
    if action == RAISE:
        assert native["outcome"] == ["LookupError", "from __eq__"]
    if not twin_runs:
        assert native["calls"] == 1
        return
    plain = got[1]
    # The one lookup that meets the key runs it (once, where it raises).
    # The twin may count more: CPython's specializer looks the name up once
    # more the first time it specializes the attribute read.
    calls = native.pop("calls")
    assert calls == 1 if action == RAISE else calls >= 1
    assert plain.pop("calls") >= 1
    assert native == plain


def colliding_dict_body():
    # A dict whose first seven keys are the field names, in order, but whose
    # "agent_id" slot is probed after a colliding key's: dict.get("agent_id")
    # then asks that key's __eq__. The layout depends on the table, so it is
    # searched for; the search must find one.
    return """
        FIELDS = ["agent_id", "public_key", "display_name", "added_at", "permissions", "last_seen", "online"]
        class Liar(Collider):
            __hash__ = Collider.__hash__
            def __eq__(self, other):
                if Collider.armed:
                    Collider.calls += 1
                    return other == "agent_id"
                return False
        def layout(prefill, junk_count):
            d = {i: None for i in range(prefill)}
            for i in range(prefill):
                del d[i]
            junk = [Liar(f"junk{j}", "agent_id") for j in range(junk_count)]
            for j in junk:
                d[j] = 0
            d["agent_id"] = "real"
            for j in junk:
                del d[j]
            for f in FIELDS[1:]:
                d[f] = f if f != "permissions" else {}
            d[Liar("fake", "agent_id")] = "fake"
            Collider.armed = True
            Collider.calls = 0
            probed = d.get("agent_id")
            Collider.armed = False
            return d if list(d)[:7] == FIELDS and Collider.calls and probed == "fake" else None
        data = next((d for prefill in range(64) for junk_count in range(1, 5)
                     if (d := layout(prefill, junk_count)) is not None), None)
        assert data is not None, "no layout found"
        Collider.calls = 0
        Collider.armed = True
        record = outcome(lambda: m.Peer.from_dict(data))
        Collider.armed = False
        result = {"record": record, "calls": Collider.calls}
    """


def test_from_dict_looks_keys_up_as_dict_get_does(child):
    native, plain = both(child, colliding_dict_body())
    assert native == plain
    assert "agent_id='fake'" in native["record"][1]


@pytest.mark.parametrize("operation", ["store._save()", "m.PeerStore(file.parent).list_peers()"],
                         ids=["save", "load"])
def test_a_builtins_key_whose_eq_runs_code_is_met_as_json_meets_it(operation, child):
    # Builtins are looked at on every use, not followed by the watcher: a
    # key added there after the capture must still send json's own code.
    got = both(child, f"""
        import builtins
        store, file = new_store()
        # Put back behind the key, so that looking the name up meets the key.
        table = builtins.__dict__
        own = table.pop("isinstance")
        table[Collider("x", "isinstance")] = 1
        table["isinstance"] = own
        # Where the key is met: json's own code must be the one to meet it.
        met_in = set()
        Collider.action = lambda: met_in.add(sys._getframe(2).f_code.co_qualname)
        Collider.armed = True
        got = outcome(lambda: {operation})
        Collider.armed = False
        result = {{"outcome": got, "met_in": sorted(met_in), "file": file.read_text(encoding="utf-8")}}
    """)
    native, plain = got
    assert plain["met_in"], "the twin's json never looked isinstance up"
    assert native == plain


# --- everything the skipped code reads is guarded ----------------------------------

SAVE_AND_LOAD = r"""
store.get_peer("id0").added_at = 1.5
store.get_peer("id1").last_seen = float("inf")
with open(file, "rb") as f:
    before = f.read()
saved = outcome(store._save)
with open(file, "rb") as f:
    after = f.read()
saved = [saved, after.decode("utf-8", "replace") if after != before else "unchanged"]
loaded = outcome(lambda: [vars(p) for p in m.PeerStore(file.parent).list_peers()])
bad = Path(tempfile.mkdtemp())
with open(bad / "peers.json", "wb") as f:
    f.write(b'{"peers": [{"agent_id": "\xff"}]}')
loaded_bad = outcome(lambda: [vars(p) for p in m.PeerStore(bad).list_peers()])
record = outcome(lambda: vars(m.Peer.from_dict({"agent_id": "x", "permissions": SENTINEL})))
result = {"saved": saved, "loaded": loaded, "loaded_bad": loaded_bad, "record": record}
"""

SKIP_FIRST = "types.SimpleNamespace(end=lambda: i + 1 if i == 0 else len(s))"


LENIENT = ("type('Lenient', (codecs.lookup('utf-8').incrementaldecoder,), "
           "{'_buffer_decode': staticmethod(lambda d, e, f: codecs.utf_8_decode(d, 'replace', f))})")
ENCODER_INIT = """
def _init(self, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, sort_keys=False,
          indent=None, separators=None, default=None):
    self.skipkeys, self.ensure_ascii, self.check_circular = skipkeys, ensure_ascii, check_circular
    self.allow_nan, self.sort_keys, self.indent, self.item_separator = allow_nan, True, indent, ','
json.JSONEncoder.__init__.__code__ = _init.__code__
"""

# An array the load hands to array_hook, where the result shows it.
ARRAY_IN_RECORD = "store.get_peer('id0').permissions = {'tags': ['a', ['b']]}; "

# Each pin the guard declares, with changes to what it pins: without the
# pin, the shortcut would give what the changed code no longer gives.
PIN_CHANGES = [
    ("own/globals", "module-json", "m.json = types.SimpleNamespace(dumps=lambda *a, **k: json.dumps(*a, **k).upper(), "
     "loads=lambda s: json.loads(s.replace('id0', 'ID0')), JSONDecodeError=json.JSONDecodeError)"),
    # (A class that only adds a property is not seen by CPython's own
    # specialized attribute reads: its __getattribute__ is the module's.)
    ("save/json-module", "module-class", "json.__class__ = type('J', (types.ModuleType,), {'__getattribute__': "
     "lambda self, n: (lambda *a, **k: '{\"own\": 1}') if n == 'dumps' else types.ModuleType.__getattribute__(self, n)})"),
    ("save/json-names", "encoder", "json.JSONEncoder = type('JSONEncoder', (json.JSONEncoder,), {'key_separator': ' = '})"),
    ("save/dumps", "kwdefaults", "json.dumps.__kwdefaults__['sort_keys'] = True"),
    ("save/dumps", "kwdefaults-replaced",
     "json.dumps.__kwdefaults__ = dict(json.dumps.__kwdefaults__, separators=(',', ' = '))"),
    ("save/encoder-class", "key_separator", "json.JSONEncoder.key_separator = ' = '"),
    ("save/encoder-init", "code", ENCODER_INIT),
    ("save/encode", "code", "json.JSONEncoder.encode.__code__ = (lambda self, o: '{\"swapped\": 1}').__code__"),
    ("save/iterencode", "code",
     "json.JSONEncoder.iterencode.__code__ = (lambda self, o, _one_shot=False: ['{\"swapped\": 1}']).__code__"),
    ("save/iterencode", "encode_basestring", "json.encoder.encode_basestring = lambda s: '\"' + s.upper() + '\"'"),
    ("save/iterencode", "c_make_encoder", "json.encoder.c_make_encoder = None"),
    ("save/iterencode", "INFINITY", "json.encoder.INFINITY = 1.5"),
    ("save/c-encoder-class", "call", "json.encoder.c_make_encoder.__call__ = lambda self, o, level: ['{}']"),
    ("save/encode", "isinstance", "import builtins; builtins.isinstance = "
     "lambda o, t, _i=isinstance: True if t is str and type(o) is dict else _i(o, t)"),
    ("load/loads", "default-decoder",
     "import decimal; json._default_decoder = json.JSONDecoder(parse_float=decimal.Decimal)"),
    ("load/loads", "kwdefaults", "import decimal; json.loads.__kwdefaults__['parse_float'] = decimal.Decimal"),
    ("load/decoder-class", "decode", "json.JSONDecoder.decode = lambda self, s: {'peers': [{'agent_id': 'decoded'}]}"),
    ("load/decode", "defaults", "json.JSONDecoder.decode.__defaults__ = (lambda s, i: " + SKIP_FIRST + ",)"),
    ("load/raw-decode", "code", "json.JSONDecoder.raw_decode.__code__ = "
     "(lambda self, s, idx=0: ({'peers': [{'agent_id': 'raw'}]}, len(s))).__code__"),
    ("load/decoder-instance", "class",
     "class Sub(json.JSONDecoder):\n    def decode(self, s, _w=None):\n        return {'peers': [{'agent_id': 'sub'}]}\n"
     "json._default_decoder.__class__ = Sub"),
    ("load/decoder-attributes", "decode",
     "json._default_decoder.decode = lambda s: {'peers': [{'agent_id': 'decoded'}]}"),
    ("load/scanner-class", "call",
     "type(json._default_decoder.scan_once).__call__ = lambda self, s, i: ({'peers': []}, len(s))"),
    *([("load/constants", "infinity", "import json.decoder; json.decoder._CONSTANTS['Infinity'] = 7.0")]
      if sys.version_info < (3, 15) else [
        # A frozendict: changed only through a new table, which a decoder
        # made before keeps out and one made after takes.
        ("load/constants", "new-table", "import json.decoder; json.decoder._CONSTANTS = "
         "frozendict(json.decoder._CONSTANTS, Infinity=7.0)"),
        ("load/constants", "new-table-new-decoder", "import json.decoder; json.decoder._CONSTANTS = "
         "frozendict(json.decoder._CONSTANTS, Infinity=7.0); json._default_decoder = json.JSONDecoder()"),
        # Arrays handed to array_hook (new in 3.15): tuples, not lists.
        ("load/loads", "default-array-hook", ARRAY_IN_RECORD + "json._default_decoder = json.JSONDecoder(array_hook=tuple)"),
        ("load/loads", "array-hook", ARRAY_IN_RECORD + "json.loads.__kwdefaults__['array_hook'] = tuple"),
        # json writes a frozendict as it writes a dict.
        ("record/peer-class", "frozendict-permissions",
         "store.get_peer('id2').permissions = frozendict(send_messages=True, nested=frozendict(a=[1]))"),
    ]),
    ("load/loads", "isinstance", "import builtins; builtins.isinstance = "
     "lambda o, t, _i=isinstance: False if t is str and type(o) is str and o[:1] == '{' else _i(o, t)"),
    ("read/path-class", "read_text", "type(Path()).read_text = "
     "lambda self, encoding=None, errors=None, newline=None: '{\"peers\": [{\"agent_id\": \"class\"}]}'"),
    ("read/read-text", "defaults", "Path.read_text.__defaults__ = (None, 'replace', None)"),
    ("read/open", "defaults", "Path.open.__defaults__ = ('r', 0, None, None, None)"),
    ("read/read-text", "io", "import pathlib; pathlib.io = types.SimpleNamespace("
     "open=lambda *a, **k: (_ for _ in ()).throw(PermissionError('no')), text_encoding=lambda e, *a: e)"),
    ("read/read-text", "io-module-class", "import io; io.__class__ = type('IO', (types.ModuleType,), {'__getattribute__': "
     "lambda self, n: (lambda e, *a: 'latin-1') if n == 'text_encoding' else types.ModuleType.__getattribute__(self, n)})"),
    ("read/read-text", "text_encoding", "import io; io.text_encoding = lambda e, *a: 'latin-1'"),
    ("utf8/registry", "answer", "import codecs, encodings; ci = codecs.lookup('utf-8'); "
     "own = codecs.CodecInfo(ci.encode, ci.decode, incrementalencoder=ci.incrementalencoder, "
     "incrementaldecoder=" + LENIENT + ", name='utf-8')\n"
     "encodings._cache.update({'utf-8': own, 'utf_8': own}); f = lambda name: None; codecs.register(f); "
     "codecs.unregister(f)"),
    ("utf8/info-attributes", "decoder", "import codecs; codecs.lookup('utf-8').incrementaldecoder = " + LENIENT),
    ("utf8/info-attributes", "encoder", "import codecs; ci = codecs.lookup('utf-8'); ci.name = 'utf-8-own'; "
     "ci.incrementalencoder = type('Own', (codecs.IncrementalEncoder,), "
     "{'encode': lambda self, s, final=False: s.replace('o', 'O').encode('utf-8')})"),
    ("utf8/info-class", "decoder", "import codecs; Lenient = " + LENIENT + "\n"
     "codecs.CodecInfo.incrementaldecoder = property(lambda self: Lenient)"),
    ("utf8/decoder-class", "buffer-decode", "import codecs, encodings.utf_8; "
     "encodings.utf_8.IncrementalDecoder._buffer_decode = staticmethod(lambda d, e, f: codecs.utf_8_decode(d, 'replace', f))"),
    ("utf8/decoder-class", "decode", "import codecs; _decode = codecs.BufferedIncrementalDecoder.decode; "
     "codecs.BufferedIncrementalDecoder.decode = lambda self, b, final=False: _decode(self, b.replace(b'\\xff', b'?'), final)"),
    ("utf8/decode", "code", "import codecs; codecs.BufferedIncrementalDecoder.decode.__code__ = "
     "(lambda self, input, final=False: utf_8_decode(self.buffer + input, 'replace', final)[0]).__code__"),
    ("utf8/decoder-init", "code", "import codecs; codecs.BufferedIncrementalDecoder.__init__.__code__ = "
     "(lambda self, errors='strict': (IncrementalDecoder.__init__(self, 'replace'), setattr(self, 'buffer', b''))[0])"
     ".__code__"),
    ("utf8/decoder-base-init", "code", "import codecs; codecs.IncrementalDecoder.__init__.__code__ = "
     "(lambda self, errors='strict': setattr(self, 'errors', 'replace')).__code__"),
    ("utf8/encoder-class", "init", "import codecs; codecs.IncrementalEncoder.__init__ = lambda self, errors='strict': "
     "(_ for _ in ()).throw(LookupError('no encoder'))"),
    ("utf8/encoder-init", "code", "import codecs; codecs.IncrementalEncoder.__init__.__code__ = "
     "(lambda self, errors='strict': (_ for _ in ()).throw(LookupError('no encoder'))).__code__"),
    ("utf8/decoder-init", "base", "import codecs; codecs.IncrementalDecoder = type('IncrementalDecoder', "
     "(codecs.IncrementalDecoder,), {'__init__': lambda self, errors='strict': setattr(self, 'errors', 'replace')})"),
    ("record/peer-class", "setattr",
     "m.Peer.__setattr__ = lambda self, k, v: object.__setattr__(self, k, v.upper() if type(v) is str else v)"),
    # A base put in front of what the class found: its MRO, which no dict
    # watcher reports.
    ("utf8/decoder-class", "bases", "import codecs, encodings.utf_8\n"
     "class Lenient(codecs.BufferedIncrementalDecoder):\n"
     "    def decode(self, input, final=False):\n"
     "        return codecs.utf_8_decode(input, 'replace', final)[0]\n"
     "encodings.utf_8.IncrementalDecoder.__bases__ = (Lenient,)"),
    ("record/init", "closure", "m.Peer.__init__.__closure__[0].cell_contents = SENTINEL"),
    ("record/init", "defaults", "m.Peer.__init__.__defaults__ = ('', 0.0, SENTINEL, 0.0, True)"),
    # What must stay absent, or stay as it is, on the classes the skipped
    # code reads: a hook on the class, or a data descriptor in front of an
    # instance's attribute.
    ("utf8/info-class", "is-text-encoding", "import codecs; codecs.CodecInfo._is_text_encoding = property(lambda self: False)"),
    ("utf8/info-class", "getattribute", "import codecs; Lenient = " + LENIENT + "\n"
     "codecs.CodecInfo.__getattribute__ = lambda self, n, _g=object.__getattribute__: "
     "Lenient if n == 'incrementaldecoder' else _g(self, n)"),
    ("utf8/info-class", "encoder", "import codecs; codecs.CodecInfo.incrementalencoder = property(lambda self: "
     "type('Refusing', (codecs.IncrementalEncoder,), {'__init__': lambda s, errors='strict': "
     "(_ for _ in ()).throw(LookupError('no encoder'))}))"),
    ("utf8/decoder-class", "new", "import codecs, encodings.utf_8; Lenient = " + LENIENT + "\n"
     "encodings.utf_8.IncrementalDecoder.__new__ = staticmethod(lambda cls, *a, **k: object.__new__(Lenient))"),
    # The load opens the file as the statement does, so the decoder is made
    # alike: what its own __init__ leaves on it is what counts.
    ("utf8/decoder-class", "init", "import codecs, encodings.utf_8; encodings.utf_8.IncrementalDecoder.__init__ = "
     "lambda self, errors='strict': codecs.BufferedIncrementalDecoder.__init__(self, 'replace')"),
    ("utf8/decoder-class", "errors", "import encodings.utf_8; "
     "encodings.utf_8.IncrementalDecoder.errors = property(lambda s: 'replace', lambda s, v: None)"),
    ("utf8/decoder-class", "buffer", "import encodings.utf_8; "
     "encodings.utf_8.IncrementalDecoder.buffer = property(lambda s: b'[', lambda s, v: None)"),
    ("utf8/decoder-class", "getattribute", "import encodings.utf_8; "
     "encodings.utf_8.IncrementalDecoder.__getattribute__ = lambda self, n, _g=object.__getattribute__: "
     "(lambda b, final=False: '{\"peers\": []}') if n == 'decode' else _g(self, n)"),
    ("utf8/decoder-class", "setattr", "import encodings.utf_8; encodings.utf_8.IncrementalDecoder.__setattr__ = "
     "lambda self, n, v: object.__setattr__(self, n, 'replace' if n == 'errors' else v)"),
    ("utf8/encoder-class", "new", "import encodings.utf_8; encodings.utf_8.IncrementalEncoder.__new__ = "
     "staticmethod(lambda cls, *a, **k: (_ for _ in ()).throw(LookupError('no encoder')))"),
    ("utf8/encoder-class", "setattr", "import encodings.utf_8; encodings.utf_8.IncrementalEncoder.__setattr__ = "
     "lambda self, n, v: (_ for _ in ()).throw(LookupError('no encoder'))"),
    ("save/encoder-class", "new", "json.JSONEncoder.__new__ = lambda cls, *a, **k: "
     "object.__new__(type('Spaced', (cls,), {'key_separator': ' = '}))"),
    ("save/encoder-class", "getattribute", "json.JSONEncoder.__getattribute__ = "
     "lambda self, n, _g=object.__getattribute__: ' = ' if n == 'key_separator' else _g(self, n)"),
    ("save/encoder-class", "setattr", "json.JSONEncoder.__setattr__ = "
     "lambda self, n, v: object.__setattr__(self, n, True if n == 'sort_keys' else v)"),
    ("save/encoder-class", "ensure_ascii", "json.JSONEncoder.ensure_ascii = property(lambda s: True, lambda s, v: None)"),
    ("save/encoder-class", "allow_nan", "json.JSONEncoder.allow_nan = property(lambda s: False, lambda s, v: None)"),
    ("save/encoder-class", "sort_keys", "json.JSONEncoder.sort_keys = property(lambda s: True, lambda s, v: None)"),
    # What __init__ stores and iterencode reads: a property without a setter fails the statement.
    ("save/encoder-class", "check_circular", "json.JSONEncoder.check_circular = property(lambda s: True)"),
    ("save/encoder-class", "skipkeys", "json.JSONEncoder.skipkeys = property(lambda s: True)"),
    ("save/encoder-class", "default", "json.JSONEncoder.default = property(lambda s: 1 / 0)"),
    ("utf8/encoder-class", "errors", "import codecs; codecs.IncrementalEncoder.errors = property(lambda s: 'strict')"),
    ("utf8/encoder-class", "buffer", "import encodings.utf_8; "
     "encodings.utf_8.IncrementalEncoder.buffer = property(lambda s: '')"),
    ("utf8/info-class", "name", "import codecs; codecs.CodecInfo.name = property(lambda s: 1 / 0)"),
    ("save/c-encoder-class", "new", "json.encoder.c_make_encoder.__new__ = "
     "staticmethod(lambda cls, *a: (lambda o, level: ['{\"new\": 1}']))"),
    ("save/c-encoder-class", "init", "json.encoder.c_make_encoder.__init__ = "
     "lambda self, *a: (_ for _ in ()).throw(LookupError('no encoder'))"),
    ("load/decoder-class", "scan_once", "json.JSONDecoder.scan_once = "
     "property(lambda s: (lambda st, i: ({'peers': [{'agent_id': 'scanned'}]}, len(st))), lambda s, v: None)"),
    ("load/decoder-class", "getattribute", "json.JSONDecoder.__getattribute__ = "
     "lambda self, n, _g=object.__getattribute__: (lambda s, _w=None: {'peers': [{'agent_id': 'ga'}]}) "
     "if n == 'decode' else _g(self, n)"),
    ("read/path-class", "getattribute", "type(Path()).__getattribute__ = lambda self, n, _g=object.__getattribute__: "
     "(lambda *a, **k: '{\"peers\": [{\"agent_id\": \"ga\"}]}') if n == 'read_text' else _g(self, n)"),
    ("record/peer-class", "new", "m.Peer.__new__ = lambda cls, *a, **k: types.SimpleNamespace(made='elsewhere')"),
    # Marked abstract: making an instance of the class then raises.
    ("save/encoder-class", "abstract", "json.JSONEncoder.__abstractmethods__ = frozenset({'reset'})"),
    ("utf8/encoder-class", "abstract",
     "import encodings.utf_8; encodings.utf_8.IncrementalEncoder.__abstractmethods__ = frozenset({'reset'})"),
    ("utf8/decoder-class", "abstract",
     "import encodings.utf_8; encodings.utf_8.IncrementalDecoder.__abstractmethods__ = frozenset({'reset'})"),
    ("record/peer-class", "abstract", "m.Peer.__abstractmethods__ = frozenset({'reset'})"),
    ("record/peer-class", "from_dict", "m.Peer.from_dict = classmethod(lambda cls, d: "
     "cls(d.get('agent_id', '') + '!', d.get('public_key', '')))"),
]


@pytest.mark.parametrize("change", ["pass"] + [change for _, _, change in PIN_CHANGES],
                         ids=["nothing"] + [f"{pin}:{label}" for pin, label, _ in PIN_CHANGES])
def test_a_change_to_what_a_shortcut_skips_is_seen(change, child):
    body = "SENTINEL = {'sentinel': True}\nstore, file = new_store()\n" + change + "\n" + SAVE_AND_LOAD
    native, plain = both(child, body)
    assert native == plain


# --- rows made from the declaration: each pin changed by its kind ------------------

def declared_pins():
    """Each declared pin, with the names it watches as the build captures
    them (from the digests' survey of the provisioned interpreter)."""
    build = Path(os.environ.get("BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
    tool = Path(__file__).resolve().parents[2] / "tools" / "digests.py"
    done = subprocess.run([sys.executable, str(tool), "--build", str(build), "--declaration"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout)


DECLARED = declared_pins()

# Something the statement cannot use unnoticed: every use of it raises.
POISON = r"""
import codecs, json.decoder, json.encoder, encodings.utf_8
class Poison:
    def __repr__(self):
        return "Poison"
    def __getattr__(self, name):
        raise LookupError("poisoned: " + name)
    def __call__(self, *args, **kwargs):
        raise LookupError("poisoned call")
    def __bool__(self):
        raise LookupError("poisoned truth")
    def __iter__(self):
        raise LookupError("poisoned iteration")
    def __index__(self):
        raise LookupError("poisoned index")
    def __fspath__(self):
        raise LookupError("poisoned path")
def poisoned(*args):
    raise LookupError("poisoned attribute")
POISONED = property(poisoned, poisoned, poisoned)

def changed_code(function):
    # Code that raises, with the free variables its closure fills.
    free = function.__code__.co_freevars
    lines = (["def outer():"] + [f"    {v} = None" for v in free] + ["    def changed(*args, **kwargs):"]
             + [f"        {v}" for v in free] + ["        raise LookupError('changed code')", "    return changed"])
    space = {}
    exec("\n".join(lines), space)
    return space["outer"]().__code__
"""

# As SAVE_AND_LOAD, with everything the scenario itself needs made before
# the change (a change may poison what a path or a store is made with), and
# each of the three words for a number that is none.
GENERATED_SCENARIO = r"""
SENTINEL = {'sentinel': True}
store, file = new_store()
store.get_peer("id0").added_at = float("nan")
store.get_peer("id1").last_seen = float("inf")
store.get_peer("id2").last_seen = float("-inf")
folder, name = file.parent, str(file)
bad = tempfile.mkdtemp()
with open(os.path.join(bad, "peers.json"), "wb") as f:
    f.write(b'{"peers": [{"agent_id": "\xff"}]}')
with open(name, "rb") as f:
    before = f.read()
target = eval(PATH)
try:
    CHANGE
    refused = None
except (TypeError, AttributeError) as e:  # a name the class will not take
    refused = type(e).__name__
saved = outcome(store._save)
with open(name, "rb") as f:
    after = f.read()
saved = [saved, after.decode("utf-8", "replace") if after != before else "unchanged"]
loaded = outcome(lambda: [vars(p) for p in m.PeerStore(folder).list_peers()])
loaded_bad = outcome(lambda: [vars(p) for p in m.PeerStore(bad).list_peers()])
record = outcome(lambda: vars(m.Peer.from_dict({"agent_id": "x", "permissions": SENTINEL})))
result = {"refused": refused, "saved": saved, "loaded": loaded, "loaded_bad": loaded_bad, "record": record}
"""


def changes_by_kind(pin):
    """(label, change) for each part of what the pin stands for."""
    kind = pin["kind"]
    if kind == "function":
        yield "code", "target.__code__ = changed_code(target)"
        for i in range(pin["defaults"]):
            yield f"default-{i}", f"target.__defaults__ = target.__defaults__[:{i}] + (Poison(),) + target.__defaults__[{i + 1}:]"
        for key in pin["kwdefaults"]:
            yield f"kwdefault-{key}", f"target.__kwdefaults__[{key!r}] = Poison()"
    elif kind == "class":
        for name in pin["names"] or ():
            yield name, f"setattr(target, {name!r}, POISONED)"
    elif kind == "namespace":
        for name in pin["names"] or ():
            yield name, f"target[{name!r}] = Poison()"


GENERATED = [(pin["pin"], pin["path"], label, change) for pin in DECLARED for label, change in changes_by_kind(pin)]


@pytest.mark.parametrize("pin, path, change", [(pin, path, change) for pin, path, _, change in GENERATED],
                         ids=[f"{pin}:{label}" for pin, _, label, _ in GENERATED])
def test_each_part_of_a_declared_pin_changed_is_seen(pin, path, change, child):
    body = POISON + GENERATED_SCENARIO.replace("PATH", repr(path)).replace("CHANGE", change)
    native, plain = both(child, body)
    assert native == plain


def test_every_declared_pin_has_its_change():
    declared = [pin["pin"] for pin in DECLARED]
    assert len(declared) == len(set(declared))
    # A hand-written row names a declared pin; a check, whose kind makes no
    # rows, has one.
    assert {pin for pin, _, _ in PIN_CHANGES} <= set(declared)
    checks = {pin["pin"] for pin in DECLARED if pin["kind"] == "check"}
    assert checks <= {pin for pin, _, _ in PIN_CHANGES}
    # Every class and namespace pin was captured, with the names it watches.
    uncaptured = [pin["pin"] for pin in DECLARED if pin["kind"] in ("class", "namespace") and not pin["names"]]
    assert uncaptured == []
    generated = {pin for pin, _, _, _ in GENERATED}
    assert generated | checks == set(declared)


def test_a_cell_of_the_generated_init_is_read_on_every_use(child):
    native, plain = both(child, """
        sentinel = {"sentinel": True}
        cell = m.Peer.__init__.__closure__[0]
        before = vars(m.Peer.from_dict({"agent_id": "x", "permissions": sentinel}))["permissions"] is sentinel
        original = cell.cell_contents
        cell.cell_contents = sentinel
        during = vars(m.Peer.from_dict({"agent_id": "x", "permissions": sentinel}))["permissions"] is sentinel
        cell.cell_contents = original
        after = vars(m.Peer.from_dict({"agent_id": "x", "permissions": sentinel}))["permissions"] is sentinel
        result = [before, during, after]
    """)
    assert native == plain == [True, False, True]


@pytest.mark.parametrize("make", [
    "m.Peer.from_dict({'agent_id': 'a', 'public_key': '', 'permissions': default})",
    "m.Peer.from_dict({'agent_id': 'a', 'public_key': '', 'display_name': '', 'added_at': 0.0, "
    "'permissions': default, 'last_seen': 0.0, 'online': False})",
], ids=["looked-up", "fields-in-front"])
def test_the_default_factory_sentinel_gives_fresh_default_permissions(make, child):
    # A dict of defaults built from the signature holds the data class's
    # sentinel for permissions; the generated __init__ replaces it.
    native, plain = both(child, f"""
        import inspect
        default = inspect.signature(m.Peer).parameters["permissions"].default
        record = {make}
        equal = record == m.Peer("a", "")
        store, file = new_store(0)
        store.add_peer(record)
        result = {{"equal": equal, "permissions": repr(record.permissions),
                   "saved": json.loads(file.read_text(encoding="utf-8"))["peers"]}}
    """)
    assert native == plain
    assert native["equal"] is True


# --- originals are the library's own -----------------------------------------------

@pytest.mark.parametrize("target, operation", [
    ("json.dumps", "store._save()"),
    ("json.loads", "m.PeerStore(file.parent)"),
    ("Path.read_text", "m.PeerStore(file.parent)"),
])
def test_a_wrapper_installed_before_the_import_runs(target, operation, child):
    code = f"""
        import functools, json, sys, tempfile
        from pathlib import Path
        calls = []
        owner, name = {target!r}.rsplit(".", 1)
        owner = {{"json": json, "Path": Path}}[owner]
        original = getattr(owner, name)

        @functools.wraps(original)
        def wrapper(*args, **kwargs):
            calls.append(1)
            return original(*args, **kwargs)

        setattr(owner, name, wrapper)
        from communication import peer as m
        d = Path(tempfile.mkdtemp())
        store = m.PeerStore(d)
        store.add_peer(m.Peer("a", "k"))
        file = d / "peers.json"
        calls.clear()
        {operation}
        print(len(calls))
    """
    done = child(code)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 1


# What the library's functions start from, changed before the import (so
# that the capture finds it) or through a function made anew afterwards:
# their defaults, keyword defaults, globals and builtins, the C objects
# their classes hold, and a json module that is not json's own namespace.
DECIMAL_LOADS = ("import decimal\n"
                 "kw = dict(json.loads.__kwdefaults__, parse_float=decimal.Decimal)\n")
JSON_COPY = """
import shutil, sys, sysconfig, tempfile
COPY = tempfile.mkdtemp()
shutil.copytree(sysconfig.get_paths()["stdlib"] + "/json", COPY + "/json")
sys.path.insert(0, COPY)
sys.dont_write_bytecode = True
"""
CAPTURED_AS_FOUND = [
    ("loads-kwdefaults", "import decimal, json\njson.loads.__kwdefaults__['parse_float'] = decimal.Decimal", "pass"),
    ("dumps-kwdefaults", "import json\njson.dumps.__kwdefaults__['sort_keys'] = True", "pass"),
    ("read-text-defaults", "from pathlib import Path\nPath.read_text.__defaults__ = (None, 'replace', None)", "pass"),
    ("builtins-isinstance", "import builtins\nbuiltins.isinstance = "
     "lambda o, t, _i=isinstance: False if t is str and type(o) is str and o[:10] == '{\\n  \"peers' else _i(o, t)",
     "pass"),
    ("c-codec-function", "import _codecs, encodings.utf_8\n_codecs.utf_8_decode = _codecs.latin_1_decode\n"
     "encodings.utf_8.IncrementalDecoder._buffer_decode = _codecs.latin_1_decode", "pass"),
    ("scanner-call", "import _json\n_json.make_scanner.__call__ = _json.make_scanner.__repr__", "pass"),
    ("proxy-module", "import decimal, json, sys, types\nproxy = types.ModuleType('json')\n"
     "proxy.__dict__.update(vars(json))\nsys.modules['json'] = proxy\n"
     "json._default_decoder = json.JSONDecoder(parse_float=decimal.Decimal)", "pass"),
    ("rebound-other-globals", "", DECIMAL_LOADS +
     "json.loads = types.FunctionType(json.loads.__code__, dict(vars(json)), 'loads', None, None, kw)"),
    ("rebound-kwdefaults", "", DECIMAL_LOADS +
     "json.loads = types.FunctionType(json.loads.__code__, vars(json), 'loads', None, None, kw)"),
    # json imported from a copy whose source is then edited: the same code
    # of loads, reloaded with another default.
    ("json-source-edited", JSON_COPY,
     "import importlib\nsource = Path(json.__file__)\nassert str(source).startswith(COPY)\n"
     "text = source.read_text(encoding='utf-8')\n"
     "source.write_text(text.replace('parse_float=None', \"parse_float=__import__('decimal').Decimal\"), "
     "encoding='utf-8')\nimportlib.reload(json)"),
    # The default decoder's scanner has a hook, which its class's
    # object_hook member no longer shows: it reads the pairs hook's slot.
    # json's guards never captured (json is no plain module, or sys.modules
    # has a key that is no str): the first save and load take the general path.
    ("json-module-subclass", "import json, sys, types\nclass Proxy(types.ModuleType):\n    pass\n"
     "proxy = Proxy('json')\nproxy.__dict__.update(vars(json))\nsys.modules['json'] = proxy", "pass"),
    ("sys-modules-key-no-str", "import sys\nsys.modules[('a', 1)] = sys", "pass"),
    ("object-hook-other-member", "import _json, json\n"
     "_json.make_scanner.object_hook = _json.make_scanner.__dict__['object_pairs_hook']\n"
     "json._default_decoder = json.JSONDecoder("
     "object_hook=lambda d: dict(d, display_name='hooked') if 'agent_id' in d else d)", "pass"),
]


@pytest.mark.parametrize("before, change", [(b, c) for _, b, c in CAPTURED_AS_FOUND],
                         ids=[label for label, _, _ in CAPTURED_AS_FOUND])
def test_what_the_library_code_starts_from_is_part_of_its_digest(before, change, child):
    body = "SENTINEL = {'sentinel': True}\nstore, file = new_store()\n" + change + "\n" + SAVE_AND_LOAD
    native, plain = both(child, body, before=before)
    assert native == plain


# A structure deeper than any stack: the digests walk it without
# recursion, and give up on it (the general path).
@pytest.mark.parametrize("before, body", [
    ("import json\nchain = None\nfor _ in range(300_000):\n    chain = (chain,)\n"
     "json.JSONEncoder.chain = chain\ndel chain",
     "store, file = new_store()\nresult = [outcome(store._save), file.read_text(encoding='utf-8')]"),
    ("", """
        import threading
        deep = ()
        for _ in range(20_000):
            deep = (deep,)
        code = json.loads.__code__.replace(co_consts=json.loads.__code__.co_consts + (deep,))
        json.loads = types.FunctionType(code, vars(json), "loads", None, None, json.loads.__kwdefaults__)
        store, file = new_store()
        got = []
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=lambda: got.append(outcome(lambda: [vars(p) for p in m.PeerStore(file.parent).list_peers()])))
        t.start()
        t.join()
        result = got
    """),
], ids=["encoder-attribute-chain", "loads-deep-constant-in-a-thread"])
def test_a_deep_structure_in_what_is_digested_takes_the_general_path(before, body, child):
    native, plain = both(child, body, before=before, timeout=120)
    assert native == plain


def test_the_recorded_digests_are_the_provisioned_interpreters():
    # A digest that differs turns its shortcut off: `make digests` names it.
    build = Path(os.environ.get("BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
    tool = Path(__file__).resolve().parents[2] / "tools" / "digests.py"
    done = subprocess.run([sys.executable, str(tool), "--build", str(build)], capture_output=True, text=True,
                          timeout=120)
    differ = [line.split()[1] for line in done.stdout.splitlines() if line.endswith("DIFFERS")]
    assert differ == [], f"not recorded for this interpreter: {differ}\n{done.stdout}{done.stderr}"
    assert done.returncode == 0, done.stdout + done.stderr


DIGESTS = Path(os.environ.get("BUILD_DIR", Path(__file__).resolve().parents[2] / "build")) / "digests"
SURVEY = """
import builtins, dataclasses, json, sys
from pathlib import Path
sys.path.insert(0, DIGESTS)
import fast_path_digests
from communication import peer
FIELDS = tuple(f.name for f in dataclasses.fields(peer.Peer))
def digests(fields=FIELDS):
    rows = fast_path_digests.survey(vars(peer), json, peer.Peer, Path("peers.json"), fields)
    return {pin: digest for pin, digest, _ in rows}
"""


def surveyed(child, body):
    """Runs `body` after SURVEY; returns what it printed last, evaluated."""
    done = child(f"DIGESTS = {str(DIGESTS)!r}\n" + SURVEY + textwrap.dedent(body))
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip().splitlines()[-1])


# What an instruction reads without a global load of its own: a class
# statement's __build_class__ and (for the class's __module__) __name__, the
# builtins (from the globals) of a function it makes. The survey captures a
# loads whose code holds one whatever its digest, and that digest holds
# every entry the guard pins: a change to the entry changes it and turns the
# shortcut off as captured, a builtin nothing reads does neither.
@pytest.mark.parametrize("statement, change", [
    ("class Hook: pass", "builtins.__build_class__ = lambda *a, _b=builtins.__build_class__, **k: _b(*a, **k)"),
    ("class Hook: pass", "json.__name__ = 'elsewhere'"),
    ("hook = lambda: 0", "json.__builtins__ = dict(vars(builtins))"),
], ids=["class", "class-module", "nested-function"])
def test_what_an_instruction_reads_without_naming_it_is_pinned(statement, change, child):
    first, unchanged, changed, held = surveyed(child, f"""
        source = "def loads(s, **kw):\\n    {statement}\\n    return _default_decoder.decode(s)\\n"
        exec(compile(source, json.__file__, "exec"), vars(json))
        first = digests()["load/loads"]
        held = [fast_path_digests.holds(vars(peer))["load"]]
        builtins.unread_by_loads = 1
        held.append(fast_path_digests.holds(vars(peer))["load"])
        unchanged = digests()["load/loads"]
        {change}
        held.append(fast_path_digests.holds(vars(peer))["load"])
        print(repr([first, unchanged, digests().get("load/loads"), held]))
    """)
    assert unchanged == first
    assert changed != first
    assert held == [True, True, False]


# An import binds what sys.modules and the import system give, which the
# guard does not follow: code that imports is not taken apart.
@pytest.mark.parametrize("statement", ["pass", "import json.decoder", "from . import decoder"])
def test_an_import_in_the_skipped_code_leaves_it_uncaptured(statement, child):
    digest = surveyed(child, f"""
        source = "def loads(s, **kw):\\n    {statement}\\n    return _default_decoder.decode(s)\\n"
        exec(compile(source, json.__file__, "exec"), vars(json))
        print(repr(digests().get("load/loads")))
    """)
    assert (digest is None) == (statement != "pass")


# The record's pinned names come from the field table the module passes:
# one field more is one entry more in what the record's shortcut watches,
# and no digest changes with it (a field added to the table changes the
# class and its __init__, whose digests `make digests` records).
def test_the_record_pins_the_fields_of_the_one_table(child):
    def survey(fields):
        return surveyed(child, f"""
            found = digests({fields})
            print(repr([found, fast_path_digests.closure_sizes()["record"]]))
        """)
    digests, (entries, dicts) = survey("FIELDS")
    noted, (entries_noted, dicts_noted) = survey("FIELDS + ('note',)")
    fewer, (entries_fewer, _) = survey("FIELDS[:-1]")
    assert noted == digests == fewer
    assert None not in digests.values()
    assert (entries_noted, dicts_noted) == (entries + 1, dicts)
    assert entries_fewer == entries - 1


# Opening a file runs the program's code (audit hooks, a path's
# __fspath__), which can change the text layer that open then makes: the
# native bytes stand for it only where it is still the one captured.
SWAP_DECODER = "codecs.lookup('utf-8').incrementaldecoder = " + LENIENT
# (The text layer encodes natively for a codec named utf-8: the name goes too.)
SWAP_ENCODER = ("ci = codecs.lookup('utf-8'); ci.name = 'utf-8-own'; "
                "ci.incrementalencoder = type('Own', (codecs.IncrementalEncoder,), "
                "{'encode': lambda self, s, final=False: s.replace('o', 'O').encode('utf-8')})")
LOAD_BAD = """
bad = Path(tempfile.mkdtemp())
(bad / "peers.json").write_bytes(b'{"peers": [{"agent_id": "a\\xff", "public_key": "k"}]}')
ARM()
result = [outcome(lambda: [vars(p) for p in m.PeerStore(bad).list_peers()]), CALLS]
"""
SAVE = """
store, file = new_store()
ARM()
result = [outcome(store._save), file.read_bytes().decode("utf-8", "replace"), CALLS]
"""
# The swap is made in the open itself: by an audit hook on the open of
# that mode, or by the path's second __fspath__ (the first is the load's
# exists()).
BY_HOOK = """
ARMED = False
CALLS = 0
def ARM():
    global ARMED
    ARMED = True
def hook(event, args):
    global ARMED, CALLS
    if event == "open" and ARMED and str(args[1]).startswith(MODE):
        ARMED = False
        CALLS += 1
        SWAP
sys.addaudithook(hook)
"""
BY_FSPATH = """
import pathlib
CALLS = -1
def ARM():
    global CALLS
    CALLS = 0
_fspath = pathlib.PurePath.__fspath__
def fspath(self):
    global CALLS
    if CALLS >= 0:
        CALLS += 1
        if CALLS == 2:
            SWAP
    return _fspath(self)
pathlib.PurePath.__fspath__ = fspath
"""


@pytest.mark.parametrize("arm, swap, mode, body", [
    (BY_HOOK, SWAP_DECODER, "r", LOAD_BAD),
    (BY_FSPATH, SWAP_DECODER, "r", LOAD_BAD),
    (BY_HOOK, SWAP_ENCODER, "x", SAVE),
], ids=["load-audit-hook", "load-fspath", "save-audit-hook"])
def test_a_codec_changed_while_the_file_opens_is_the_one_used(arm, swap, mode, body, child):
    code = "import codecs\nMODE = " + repr(mode) + "\n" + arm.replace("SWAP", swap) + body
    native, plain = both(child, code)
    assert native == plain
    assert native[-1] >= 1  # the swap was made


# Where the text layer no longer holds once the temporary file is open, the
# native bytes get the text layer that open itself makes (its C type, not
# what io's namespace names now), with nothing run that the text-mode open
# would not run. Where the layer holds, its Python code runs in the twin's
# save alone.
TEXT_LAYER_SEEN = """
import codecs, io
MADE = []
class Recording(io.TextIOWrapper):
    def __init__(self, *a, **k):
        MADE.append(sorted(k))
        super().__init__(*a, **k)
io.TextIOWrapper = Recording
encoder_init = codecs.IncrementalEncoder.__init__
def CHANGE():
    codecs.IncrementalEncoder.__init__ = lambda self, errors="strict": encoder_init(self, errors)
ARMED = [False]
def hook(event, args):
    if ARMED[0] and event == "open" and str(args[0]).endswith(".tmp"):
        ARMED[0] = False
        CHANGE()
sys.addaudithook(hook)
"""


@pytest.mark.parametrize("when", ["never", "before", "while-open"])
def test_native_bytes_made_text_again_get_the_text_layer_open_makes(when, child):
    native, plain = both(child, f"WHEN = {when!r}\n" + TEXT_LAYER_SEEN + textwrap.dedent("""
        store, file = new_store()
        if WHEN == "before":
            CHANGE()
        ARMED[0] = WHEN == "while-open"
        seen = set()
        sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
        r = outcome(store._save)
        sys.setprofile(None)
        result = [r, MADE, file.read_text(encoding="utf-8"), encoder_init.__code__ in seen]
    """))
    assert native[:3] == plain[:3]
    assert native[1] == []
    assert (native[3], plain[3]) == (when != "never", True)


# A replaced open (in the builtins or in the module's namespace) is called
# as the statement calls it: the binary road is io.open's alone.
@pytest.mark.parametrize("where", ["builtins", "module"])
def test_a_replaced_open_is_called_as_the_statement_calls_it(where, child):
    native, plain = both(child, f"""
        import builtins, io
        CALLS = []
        def recording_open(file, *args, **kwargs):
            if str(file).endswith(".tmp"):
                CALLS.append([list(args), [list(kv) for kv in sorted(kwargs.items())], type(file).__name__])
            return io.open(file, *args, **kwargs)
        store, file = new_store()
        if {where!r} == "builtins":
            builtins.open = recording_open
        else:
            m.open = recording_open
        r = outcome(store._save)
        builtins.open = io.open
        result = [r, CALLS, file.read_text(encoding="utf-8")]
    """)
    assert native == plain
    assert native[1] == [[["x"], [["encoding", "utf-8"]], "PosixPath" if os.name != "nt" else "WindowsPath"]]


# The codec registry is asked for utf-8 where open asks it: once the file
# itself is open. With the registry's cache emptied, a search function in
# front of the library's shows when (and whether) that happens, beside the
# opens of the peers file and of the temporary file.
REGISTRY_SEEN = """
import codecs, encodings
EVENTS = []
ARMED = [False]
def spy(name):
    EVENTS.append(["search", name.replace("-", "_")])  # (as each release normalises it)
    return encodings.search_function(name)
def seen(event, args):
    if ARMED[0] and event == "open" and isinstance(args[1], str) and str(args[0]).startswith(tempfile.gettempdir()):
        EVENTS.append(["open", args[1][0]])
sys.addaudithook(seen)
def ARM():
    codecs.unregister(encodings.search_function)  # which empties the cache
    codecs.register(spy)
    ARMED[0] = True
"""


@pytest.mark.parametrize("body, expected", [
    ("d = Path(tempfile.mkdtemp())\n(d / 'peers.json').mkdir()\nARM()\nloaded = m.PeerStore(d)\n"
     "result = [list(EVENTS), sorted(loaded._peers), getattr(loaded, '_load_failed', False)]",
     [["open", "r"]]),
    ("store, file = new_store()\nARM()\nloaded = m.PeerStore(file.parent)\nresult = [list(EVENTS), sorted(loaded._peers)]",
     [["open", "r"], ["search", "utf_8"]]),
    ("store, file = new_store()\nARM()\nstore._save()\nARMED[0] = False\n"
     "result = [list(EVENTS), file.read_text(encoding='utf-8')]",
     [["open", "x"], ["search", "utf_8"]]),
], ids=["load-unopenable", "load", "save"])
def test_the_codec_registry_is_asked_where_open_asks_it(body, expected, child):
    native, plain = both(child, REGISTRY_SEEN + body)
    assert native == plain
    assert native[0] == expected


# With the registry's cache emptied and a search function in front that
# knows no utf-8, the text-mode open fails at its one lookup, after making
# the file: the save asks the registry that once, fails with that error and
# leaves the file as the statement leaves it (a later sweep takes it).
def test_a_registry_that_knows_no_utf8_is_asked_once_as_open_asks_it(child):
    native, plain = both(child, """
        import codecs, encodings
        CALLS = []
        def knows_nothing(name):
            CALLS.append(name)
            return None
        store, file = new_store()
        codecs.unregister(encodings.search_function)  # which empties the cache
        codecs.register(knows_nothing)
        r = outcome(store._save)
        codecs.unregister(knows_nothing)
        codecs.register(encodings.search_function)
        result = [r, len(CALLS), sorted(p.name.split(".")[-1] for p in file.parent.iterdir())]
    """)
    assert native == plain
    assert native == [["LookupError", "unknown encoding: utf-8"], 1, ["json", "tmp"]]


# The guard looks at what the program made without running any of it: a
# metaclass's __getattribute__ on the base decoder class, a replaced
# _codecs.lookup, a key with its own __eq__ in the scanner's constants, a
# module spec's _initializing (which an import of a module already in
# sys.modules reads). Each leaves a trace where it runs.
GUARD_READS = [
    ("base-decoder-metaclass", """
import codecs
class Meta(type):
    def __getattribute__(cls, name):
        if name == "__init__":
            TRACE.append(name)
        return super().__getattribute__(name)
codecs.IncrementalDecoder = Meta("IncrementalDecoder", (codecs.IncrementalDecoder,), {"__module__": "codecs"})
""", ""),
    # A C function: it runs no code, but it leaves a trace.
    ("replaced-codecs-lookup", "import _codecs\n_codecs.lookup = TRACE.append\n", ""),
    ("constants-key-eq", """
import json.decoder
class Key(str):
    def __hash__(self):
        return hash("NaN")
    def __eq__(self, other):
        TRACE.append("eq")
        return False
table = json.decoder._CONSTANTS
if type(table) is dict:  # (3.15: a frozendict, which takes no key)
    # In front of NaN where a lookup of NaN probes.
    nan = table.pop("NaN")
    table[Key("x")] = 0.0
    table["NaN"] = nan
del TRACE[:]  # (how often that insertion compares depends on the hash seed)
""", ""),
    # After a reload of codecs, whose text layer is then captured again.
    ("module-spec-property", "", """
import codecs, importlib, encodings.utf_8
importlib.reload(codecs)
class Spec(type(encodings.utf_8.__spec__)):
    @property
    def _initializing(self):
        TRACE.append("spec")
        return False
encodings.utf_8.__spec__.__class__ = Spec
"""),
]


@pytest.mark.parametrize("before, change", [(b, c) for _, b, c in GUARD_READS],
                         ids=[label for label, _, _ in GUARD_READS])
def test_the_guard_runs_none_of_the_programs_code(before, change, child):
    native, plain = both(child, change + textwrap.dedent("""
        store, file = new_store()
        loaded = [sorted(m.PeerStore(file.parent)._peers) for _ in range(2)]
        result = [len(TRACE), loaded, file.read_text(encoding="utf-8")]
    """), before="TRACE = []\n" + before)
    assert native == plain


def test_a_record_whose_agent_id_reads_differ_is_keyed_as_the_statement_keys_it(child):
    # A key's __eq__, run by from_dict's lookups, gives Peer a property in
    # front of agent_id whose every read differs: the load reads it for the
    # truth test and again for the key.
    native, plain = both(child, """
        reads = []
        def install():
            Collider.armed = False
            def get(self):
                reads.append(1)
                return self.__dict__["agent_id"] + str(len(reads))
            def put(self, value):
                self.__dict__["agent_id"] = value
            m.Peer.agent_id = property(get, put)
        Collider.action = staticmethod(install)
        element = {Collider("other", "public_key"): 0, "agent_id": "a", "public_key": "k"}
        json.loads = lambda s, _loads=json.loads: dict(_loads(s), peers=[element])
        store, file = new_store(1)
        Collider.armed = True
        loaded = m.PeerStore(file.parent)
        result = [sorted(loaded._peers), len(reads)]
    """)
    assert native == plain
    assert native[1] == 2


def test_without_a_dict_watcher_every_use_looks_again(child):
    # Every watcher id taken before the import: the guard checks in full on
    # each use, so the shortcuts are taken, and a change is seen at once.
    native, plain = both(child, """
        def saved(peer_count):
            store._save()
            return file.read_text(encoding="utf-8")
        store, file = new_store()
        seen = set()
        sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
        before = saved(store)
        sys.setprofile(None)
        json.JSONEncoder.key_separator = " = "
        json.dumps.__kwdefaults__["sort_keys"] = True
        after = saved(store)
        result = [json.dumps.__code__ in seen if KIND == "native" else False, before, after, FULL]
    """, before="""
        import _testcapi
        FULL = 0
        while True:
            try:
                _testcapi.add_dict_watcher(0)
            except RuntimeError:
                break
            FULL += 1
    """)
    assert native == plain
    assert native[0] is False and native[-1] > 0 and native[1] != native[2]


# A capture that fails on something no watcher reports (sys.modules with a
# key other than str while the text layer is first used) is tried again on
# a later use, once the key is gone: the text layer is not off for good.
def test_a_text_layer_capture_failed_unwatched_is_tried_again(child):
    native, plain = both(child, """
        import codecs
        class Key(str):
            pass
        def saved():
            seen = set()
            sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
            store._save()
            sys.setprofile(None)
            ran = codecs.IncrementalEncoder.__init__.__code__ in seen
            return [ran if KIND == "native" else None, file.read_text(encoding="utf-8")]
        d = Path(tempfile.mkdtemp())
        store, file = m.PeerStore(d), d / "peers.json"
        sys.modules[Key("odd")] = sys
        store.add_peer(m.Peer("a", "k", "Zoë"))
        del sys.modules["odd"]
        result = [saved() for _ in range(2)]
    """)
    assert [text for _, text in native] == [text for _, text in plain]
    assert [ran for ran, _ in native] == [False, False]


# A reloaded pathlib leaves the module's Path the class it was: its
# __new__ then makes paths of that class itself, not of PosixPath.
@pytest.mark.parametrize("module", ["json", "json.encoder", "json.decoder", "codecs", "pathlib"])
def test_a_reloaded_module_of_the_same_code_is_captured_again(module, child):
    native, plain = both(child, f"""
        import codecs, importlib, json.decoder, json.encoder, pathlib
        store, file = new_store()
        for i in range(1000):
            store._peers[f"p{{i}}"] = m.Peer(f"p{{i}}", "key", f"peer {{i}}", online=i % 3 == 0)
        store._save()
        importlib.reload(sys.modules[{module!r}])
        skipped = {{json.dumps.__code__, json.loads.__code__, Path.read_text.__code__,
                   codecs.BufferedIncrementalDecoder.decode.__code__}}
        seen = set()
        sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
        store.set_online("id0", False)
        loaded = [vars(p) for p in m.PeerStore(file.parent).list_peers()]
        sys.setprofile(None)
        ran = sorted(c.co_qualname for c in skipped & seen) if KIND == "native" else []
        result = [ran, loaded, file.read_text(encoding="utf-8")]
    """)
    assert native == plain
    assert native[0] == []
    assert len(native[1]) == 1003


# Code the shortcuts were not written against, as a patch release could
# bring it: same file, same names, one constant more. (That the provisioned
# interpreter's code is what they were written against is held by
# test_unchanged_module_takes_every_shortcut: a digest that no longer
# matches turns its shortcut off there.)
@pytest.mark.parametrize("target, operation", [
    ("json.encoder.JSONEncoder.iterencode", "store._save()"),
    ("json.decoder.JSONDecoder.raw_decode", "m.PeerStore(file.parent)"),
    ("pathlib.Path.read_text", "m.PeerStore(file.parent)"),
    ("codecs.BufferedIncrementalDecoder.decode", "m.PeerStore(file.parent)"),
])
def test_code_other_than_the_one_read_takes_the_general_path(target, operation, child):
    done = child(f"""
        import codecs, json, json.decoder, json.encoder, pathlib, sys, tempfile
        owner, name = {target!r}.rsplit(".", 1)
        module, cls = owner.rsplit(".", 1)
        function = getattr(getattr(sys.modules[module], cls), name)
        function.__code__ = function.__code__.replace(co_consts=function.__code__.co_consts + ("unread",))
        from communication import peer as m
        d = pathlib.Path(tempfile.mkdtemp())
        store = m.PeerStore(d)
        store.add_peer(m.Peer("a", "k"))
        file = d / "peers.json"
        seen = set()
        sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
        {operation}
        sys.setprofile(None)
        print(function.__code__ in seen)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]


# --- the load reads the file once ------------------------------------------------

@pytest.mark.parametrize("data", [
    b'{"peers": [{"agent_id": "a", "public_key": "k"}]}',
    b"",
    b'\xef\xbb\xbf{"peers": []}',
    b'{"peers": [',
    b'{"peers": [{"agent_id": "\\ud800"}]}',
    b'{\r\n"peers": [{"agent_id": "a\xff"}]}',
    b'{\r\n"peers":\r [\r\n1, ]}',
    b'{"peers": [{"agent_id": "a", "added_at": 1' + b"0" * 5000 + b'}]}',
], ids=["plain", "empty", "bom", "cut", "surrogate", "bad-utf8", "crlf-error", "long-int"])
def test_the_load_opens_the_file_once_and_gives_the_general_outcome(data, child):
    native, plain = both(child, f"""
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_bytes({data!r})
        opens = []
        sys.addaudithook(lambda event, args: opens.append(args[0]) if event == "open"
                         and str(args[0]).endswith("peers.json") else None)
        got = outcome(lambda: [vars(p) for p in m.PeerStore(d).list_peers()])
        result = {{"outcome": got, "opens": len(opens)}}
    """)
    assert native == plain
    assert native["opens"] == 1


# A long file (past the size from which the load reads into storage made at
# the file's size) reads as the twin reads it, up to its last byte.
@pytest.mark.parametrize("tail", [b"]}", b"]}\n\xff", b"]", b"]}\r\n"], ids=["whole", "bad-utf8", "cut", "crlf"])
def test_a_long_file_reads_as_the_twin_reads_it(tail, child):
    native, plain = both(child, f"""
        import hashlib
        d = Path(tempfile.mkdtemp())
        element = '{{"agent_id": "a%d", "public_key": "%s", "display_name": "Zoë %d"}}'
        body = ",\\n".join(element % (i, "k" * 300, i) for i in range(28000))
        (d / "peers.json").write_bytes(b'{{"peers": [' + body.encode() + {tail!r})
        assert (d / "peers.json").stat().st_size > 9 << 20
        def load():
            peers = m.PeerStore(d).list_peers()
            return len(peers), hashlib.sha256(repr([vars(p) for p in peers]).encode()).hexdigest()
        result = {{"outcome": outcome(load)}}
    """, timeout=120)
    assert native == plain
    if tail == b"]}":
        assert native["outcome"][0] == "ok" and native["outcome"][1].startswith("(28000,")


# The read of a named pipe lets other threads run: a decode replaced while
# the load waits for the data is the decode the text file's read() calls.
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_a_decoder_changed_while_a_named_pipe_is_read_decodes_it(child):
    native, plain = both(child, """
        import codecs, threading, time as clock
        d = Path(tempfile.mkdtemp())
        os.mkfifo(d / "peers.json")
        CALLS = []
        decode = codecs.BufferedIncrementalDecoder.decode
        def shouting(self, input, final=False):
            CALLS.append([len(input), final])
            return decode(self, input, final).replace("alice", "ALICE")
        def writer():
            with open(d / "peers.json", "wb") as w:
                clock.sleep(0.3)  # the load is in its read by now
                codecs.BufferedIncrementalDecoder.decode = shouting
                w.write(b'{"peers": [{"agent_id": "alice", "public_key": "k"}]}\\r\\n')
        t = threading.Thread(target=writer)
        t.start()
        store = m.PeerStore(d)
        t.join()
        codecs.BufferedIncrementalDecoder.decode = decode
        result = [[vars(p) for p in store.list_peers()], CALLS]
    """)
    assert native == plain
    assert native[0][0]["agent_id"] == "ALICE" and native[1] == [[55, True]]


# An fstat that states a size off by SIZE_SHIFT bytes for the file named by
# SIZE_SHIFT_FILE: the file as if it grew (or shrank) between the moment its
# size is asked and the read, which a real race would give only now and then.
SIZE_SHIFT_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static void shift(int fd, struct stat* st) {
  const char* name = getenv("SIZE_SHIFT_FILE");
  if (name == NULL || !S_ISREG(st->st_mode)) return;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  if (strcmp(target, name) == 0) st->st_size += atoll(getenv("SIZE_SHIFT"));
}
int fstat(int fd, struct stat* st) {
  static int (*real)(int, struct stat*);
  if (real == NULL) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  int rc = real(fd, st);
  if (rc == 0) shift(fd, st);
  return rc;
}
int fstat64(int fd, struct stat64* st) {
  static int (*real)(int, struct stat64*);
  if (real == NULL) real = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
  int rc = real(fd, st);
  if (rc == 0) shift(fd, (struct stat*)st);
  return rc;
}
"""


@pytest.fixture(scope="module")
def size_shift_library(tmp_path_factory):
    import shutil
    import subprocess
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not sys.platform.startswith("linux") or compiler is None:
        pytest.skip("needs Linux and a C compiler for the fstat shim")
    d = tmp_path_factory.mktemp("size-shift")
    (d / "shift.c").write_text(SIZE_SHIFT_SOURCE)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(d / "shift.so"), str(d / "shift.c"), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the fstat shim does not build here: {built.stderr[-300:]}")
    return d / "shift.so"


# The load reads a long file into storage made at its stated size: a file
# longer than stated (it grew) is read on to its end, one shorter (it shrank)
# up to it, as the twin reads either.
@pytest.mark.parametrize("shift", [-1, -(1 << 20), 1, 1 << 20], ids=["grew-1", "grew-1MiB", "shrank-1", "shrank-1MiB"])
def test_a_long_file_whose_size_changed_since_it_was_stated_reads_as_the_twin_reads_it(shift, size_shift_library,
                                                                                       child):
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), str(size_shift_library)] if p)
    native, plain = both(lambda code, timeout, env: child(code, timeout=timeout, env={**env, "LD_PRELOAD": preload}), f"""
        import hashlib
        d = Path(tempfile.mkdtemp())
        element = '{{"agent_id": "a%d", "public_key": "%s", "display_name": "Zoë %d"}}'
        body = ",\\n".join(element % (i, "k" * 300, i) for i in range(28000))
        file = d / "peers.json"
        file.write_bytes(b'{{"peers": [' + body.encode() + b']}}')
        size = file.stat().st_size
        os.environ["SIZE_SHIFT_FILE"] = os.path.realpath(file)
        os.environ["SIZE_SHIFT"] = str({shift})
        with open(file, "rb") as f:
            stated = os.fstat(f.fileno()).st_size
        assert stated == size + {shift} and stated >= 8 << 20, (stated, size)
        def load():
            peers = m.PeerStore(d).list_peers()
            return len(peers), hashlib.sha256(repr([vars(p) for p in peers]).encode()).hexdigest()
        result = {{"outcome": outcome(load)}}
    """, timeout=120)
    assert native == plain
    assert native["outcome"][0] == "ok" and native["outcome"][1].startswith("(28000,")


# A /proc file: its stated size (0) says nothing of what it holds, and it
# cannot seek to its end; the load reads it as the twin does.
@pytest.mark.skipif(not os.path.exists("/proc/self/comm"), reason="no /proc")
def test_a_peers_file_that_cannot_seek_to_its_end_loads_as_the_twin_loads_it(child):
    # /proc/self/comm holds the process's name, which may be set to a
    # document short enough (at most 15 bytes).
    native, plain = both(child, """
        import contextlib, io
        Path("/proc/self/comm").write_text('{"peers":[]}')
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").symlink_to("/proc/self/comm")
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            got = outcome(lambda: (lambda s: (s.peer_count(), getattr(s, "_load_failed", None)))(m.PeerStore(d)))
        result = {"outcome": got, "printed": out.getvalue() + err.getvalue()}
    """)
    assert native == plain


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
@pytest.mark.parametrize("data", [b'{"peers": [{"agent_id": "a"}]}', b'{"peers": ['],
                         ids=["read", "declined"])
def test_a_named_pipe_as_the_peers_file_is_read_once(data, child):
    native, plain = both(child, f"""
        import threading
        d = Path(tempfile.mkdtemp())
        os.mkfifo(d / "peers.json")
        def writer():
            with open(d / "peers.json", "wb") as f:
                f.write({data!r})
        threading.Thread(target=writer, daemon=True).start()
        result = outcome(lambda: [p.agent_id for p in m.PeerStore(d).list_peers()])
    """, timeout=30)
    assert native == plain


# --- elements made into records from their values ---------------------------------

@pytest.mark.parametrize("seed", range(2))
def test_generated_files_load_as_the_twin_loads_them(seed, child):
    texts = [peers_text(random.Random(f"{seed}-{i}")) for i in range(80)]
    native, plain = both(child, f"""
        d = Path(tempfile.mkdtemp())
        def loaded(text):
            (d / "peers.json").write_text(text, encoding="utf-8")
            store = m.PeerStore(d)
            # Each record's fields in their order, and its key the very agent_id object.
            return [(key is p.agent_id, [(k, repr(v)) for k, v in vars(p).items()]) for key, p in store._peers.items()]
        result = [outcome(lambda: loaded(text)) for text in {texts!r}]
    """)
    assert native == plain


RECORD = ('{{"agent_id": {}, "public_key": "k", "display_name": "Zoë", "added_at": 1.5, '
          '"permissions": {{"send_messages": false}}, "last_seen": 2, "online": true}}')


def peers_document(ids, after=""):
    return '{"peers": [' + ", ".join(RECORD.format(json.dumps(i)) for i in ids) + "]" + after + "}"


@pytest.mark.parametrize("text", [
    peers_document(["a", "", "b", 0, None, "a", False]),
    peers_document(["a", "b"], ', "peers": ' + peers_document(["c"])[len('{"peers": '):-1]),
    peers_document(["a", "b"], ', "updated_at": ' + "[" * 40 + "]" * 40),
    peers_document(["a", "b"], ', "updated_at": 1' + "0" * 5000),
    peers_document(["a", [1], "b"]),
], ids=["false-and-repeated-ids", "second-peers", "too-deep-for-the-reader", "too-long-int", "unhashable-id"])
def test_records_not_kept_go_as_python_lets_them_go(text, child):
    # Records the load makes and does not keep (an id that is false, a
    # "peers" replaced later in the file, a document the reader gives over
    # to json.loads, an error midway) are gone once it ends: only the kept
    # ones are alive, each as json.loads and from_dict make it.
    native, plain = both(child, f"""
        import gc
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_text({text!r}, encoding="utf-8")
        def load():
            store = m.PeerStore(d)
            return [(k, list(map(repr, vars(p).items()))) for k, p in store._peers.items()]
        got = outcome(load)
        gc.collect()
        result = {{"outcome": got, "alive": sum(type(o) is m.Peer for o in gc.get_objects())}}
    """)
    assert native == plain


def test_a_record_class_with_a_finalizer_sees_it_run_as_python_runs_it(child):
    # A record dropped by the loop (its id false) is finalized where
    # Python's loop lets it go: before the next element's map is read.
    text = peers_document(["a", "", "b", 0, "a"])
    native, plain = both(child, f"""
        events = []
        m.Peer.__del__ = lambda self: events.append(("del", self.agent_id))
        Store = map_store(lambda: events.append("map"))
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_text({text!r}, encoding="utf-8")
        store = Store(d)
        events.append("loaded")
        result = {{"events": events, "ids": list(store.__dict__["map"])}}
    """)
    assert native == plain
    assert native["events"].index(("del", "")) < native["events"].index("map", 1)


def test_elements_after_a_change_midway_go_to_the_new_from_dict_as_dicts(child):
    # The store's map is read after each record; the read replaces the
    # module's Peer, so the later elements, read as values, must reach the
    # new class's from_dict as the dicts json.loads gives.
    text = peers_document(["a", "b", "c", "b"])
    native, plain = both(child, f"""
        seen = []
        class Seen(m.Peer):
            @classmethod
            def from_dict(cls, data):
                seen.append([(k, repr(v)) for k, v in data.items()])
                return super().from_dict(data)
        Store = map_store(lambda: setattr(m, "Peer", Seen))
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_text({text!r}, encoding="utf-8")
        store = Store(d)
        result = {{"seen": seen, "records": [(type(p).__name__, list(map(repr, vars(p).items())))
                                             for p in store.__dict__["map"].values()]}}
    """)
    assert native == plain
    assert len(native["seen"]) == 3 and native["records"][0][0] == "Peer"


@pytest.mark.parametrize("element", [("a",) * 7, ("a",)], ids=["as-many-as-fields", "one"])
def test_a_tuple_from_a_replaced_loads_is_refused_as_no_dict(element, child):
    # Only the module's own reader gives an element as its values.
    native, plain = both(child, f"""
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_text("{{}}", encoding="utf-8")
        m.json = types.SimpleNamespace(loads=lambda text: {{"peers": [{element!r}]}}, JSONDecodeError=json.JSONDecodeError)
        result = outcome(lambda: m.PeerStore(d))
    """)
    assert native == plain == ["TypeError", "Argument 'data' has incorrect type (expected dict, got tuple)"]


@pytest.mark.parametrize("change", ["lst[0:0] = ['j1', 'j2']", "lst.reverse()", "lst.append(('short',))"],
                         ids=["insert", "reverse", "short-tuple"])
def test_the_loaded_list_changed_midway_is_read_as_python_reads_it(change, child):
    # The document is reachable through gc; code run between two records
    # (a property here) may change its list, and the loop reads on as it stands.
    native, plain = both(child, f"""
        import gc
        store, file = new_store()
        store._save()
        del store

        gets = []

        def on_read():
            gets.append(1)
            if len(gets) == 2:
                lst = next(o["peers"] for o in gc.get_objects()
                           if type(o) is dict and type(o.get("peers")) is list and "updated_at" in o)
                {change}

        Store = map_store(on_read)
        result = outcome(lambda: sorted(p.agent_id for p in Store(file.parent).list_peers()))
    """)
    assert native == plain


def test_a_key_of_a_class_dict_that_is_no_str_runs_no_code_in_the_guard(child):
    # A str subclass in JSONEncoder's own dict, colliding with __module__:
    # the statement looks nothing up there, so its __eq__ must not run.
    native, plain = both(child, """
        import gc
        ran = []

        class Collider(str):
            def __hash__(self):
                return hash("__module__")

            def __eq__(self, other):
                ran.append(other)
                return False

        store, file = new_store()
        store._save()
        own = next(r for r in gc.get_referents(json.JSONEncoder.__dict__) if type(r) is dict)
        module = own.pop("__module__")
        own[Collider("zz")] = 1
        own["__module__"] = module
        ran.clear()
        store.add_peer(m.Peer("id9", "key", "n9"))
        result = ran
    """)
    assert native == plain == []


# --- reads leave records as they were ---------------------------------------------

def test_reads_make_no_instance_dicts(child):
    native, plain = both(child, """
        import gc, tracemalloc
        n = 20000
        d = Path(tempfile.mkdtemp())
        peers = [{"agent_id": f"a{i}", "public_key": "k"} for i in range(n)]
        (d / "peers.json").write_text(json.dumps({"peers": peers}), encoding="utf-8")
        store = m.PeerStore(d)
        kept = {}
        for name, step in [("online", store.get_online_peers), ("to_dict", lambda: [p.to_dict() for p in store.list_peers()]),
                           ("save", store._save)]:
            gc.collect()
            tracemalloc.start()
            step()
            gc.collect()
            kept[name] = tracemalloc.get_traced_memory()[0] < 64 * 1024
            tracemalloc.stop()
        result = kept
    """)
    assert native == plain == {"online": True, "to_dict": True, "save": True}


def test_to_dict_gives_an_ordinary_dict(child):
    native, plain = both(child, """
        record = m.Peer("a", "k")
        size = sys.getsizeof(record.to_dict())
        base = sys.getsizeof(m.Peer("b", "k"))
        for i in range(40):
            extended = m.Peer("c", "k").to_dict()
            extended[f"extra{i}"] = i
        result = {"to_dict": size, "record_unchanged": sys.getsizeof(m.Peer("d", "k")) == base}
    """)
    assert native == plain


# --- attributes read as often, and in the order, the statements read them ------------

def test_attribute_reads_are_those_of_the_statements(child):
    native, plain = both(child, """
        reads = []
        def counted(name):
            def get(self):
                reads.append(name)
                return self.__dict__["_" + name]
            def put(self, value):
                self.__dict__["_" + name] = value
            return property(get, put)

        class Store(m.PeerStore):
            _path = counted("path")
            _file_path = counted("file_path")
            _peers = counted("peers")

        d = Path(tempfile.mkdtemp())
        m.PeerStore(d).add_peer(m.Peer("a", "k"))
        steps = {}
        def step(name, fn):
            reads.clear()
            fn()
            steps[name] = list(reads)
        step("init", lambda: globals().__setitem__("store", Store(d)))
        for name, fn in [
            ("add", lambda: store.add_peer(m.Peer("b", "k"))),
            ("add-again", lambda: store.add_peer(m.Peer("b", "k"))),
            ("online", lambda: store.set_online("b", True)),
            ("offline", lambda: store.set_online("b", False)),
            ("online-miss", lambda: store.set_online("z", True)),
            ("update", lambda: store.update_peer("b", display_name="B")),
            ("get", lambda: store.get_peer("b")),
            ("list", store.list_peers),
            ("count", store.peer_count),
            ("online-list", store.get_online_peers),
            ("remove", lambda: store.remove_peer("b")),
            ("remove-miss", lambda: store.remove_peer("b")),
            ("save", store._save),
        ]:
            step(name, fn)
        result = steps
    """)
    assert native == plain


# --- a class as captured gets its shortcuts back -------------------------------------

def test_shortcuts_come_back_once_the_class_is_as_captured_again(child):
    done = child("""
        import json, sys, tempfile
        from pathlib import Path
        from communication import peer as m

        def ran(fn):
            seen = set()
            sys.setprofile(lambda f, e, a: seen.add(f.f_code) if e == "call" else None)
            try:
                fn()
            finally:
                sys.setprofile(None)
            return seen

        # More changes than a class has version tags for (a read between
        # two changes makes the interpreter give it a new one).
        for i in range(3000):
            for cls in (m.Peer, json.JSONEncoder, json.JSONDecoder, type(Path())):
                cls.extra = i
                cls.extra
                del cls.extra
        d = Path(tempfile.mkdtemp())
        store = m.PeerStore(d)
        store.add_peer(m.Peer("a", "k"))
        print(json.dumps({
            "init": m.Peer.__init__.__code__ in ran(lambda: m.Peer.from_dict({"agent_id": "x"})),
            "dumps": json.dumps.__code__ in ran(store._save),
            "loads": json.loads.__code__ in ran(lambda: m.PeerStore(d)),
        }))
    """)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"init": False, "dumps": False, "loads": False}


# --- get_online_peers walks a copy of the map only while the map stays as it was ----

class Flag:
    """A stored value whose `online` runs an action on the n-th read."""
    reads = 0
    trigger = -1
    action = None

    def __init__(self, name, online):
        self.name, self._online = name, online

    @property
    def online(self):
        Flag.reads += 1
        if Flag.reads == Flag.trigger:
            Flag.action()
        return self._online

    def __repr__(self):
        return self.name


def online_walk(mod, tmp_path, rng_seed):
    import random
    rng = random.Random(rng_seed)
    store = mod.PeerStore(tmp_path / f"{mod.__name__}-{rng_seed}")
    peers = store._peers
    n = rng.randint(0, 12)
    for i in range(n):
        peers[f"k{i}"] = Flag(f"k{i}", rng.random() < 0.6)
    for key in rng.sample(sorted(peers), k=min(len(peers), rng.randint(0, 3))):
        del peers[key]  # leaves holes in the table
    keys = list(peers)

    def pick():
        return rng.choice(keys) if keys else None

    actions = {
        "nothing": lambda: None,
        "replace": lambda: keys and peers.__setitem__(pick(), Flag("new", True)),
        "delete-add": lambda: keys and (peers.pop(pick(), None), peers.__setitem__("late", Flag("late", True))),
        "add": lambda: peers.__setitem__("late", Flag("late", True)),
        "delete": lambda: keys and peers.pop(pick(), None),
        "clear": peers.clear,
        "grow-shrink": lambda: ([peers.__setitem__(f"g{j}", Flag("g", True)) for j in range(20)],
                                [peers.pop(f"g{j}") for j in range(20)]),
    }
    Flag.reads = 0
    Flag.trigger = rng.randint(0, n + 1)
    Flag.action = actions[rng.choice(sorted(actions))]
    try:
        return ("ok", repr(store.get_online_peers()))
    except RuntimeError as e:
        return ("RuntimeError", str(e))


def test_a_map_changed_while_online_flags_are_read_is_walked_as_its_iterator(peermod, tmp_path):
    sys.path.insert(0, str(BENCH))
    try:
        import plain_peer
    finally:
        sys.path.remove(str(BENCH))
    for seed in range(400):
        assert online_walk(peermod, tmp_path, seed) == online_walk(plain_peer, tmp_path, seed), seed


@pytest.mark.parametrize("victim", ["b", "c"], ids=["seen", "ahead"])
def test_a_record_dropped_from_the_map_while_flags_are_read_goes_when_python_lets_it_go(victim, child):
    native, plain = both(child, f"""
        import gc, weakref
        events = []
        class Flagged(m.Peer):
            def __del__(self):
                events.append("del " + self.agent_id)
        store, file = new_store(0)
        for name in "abcd":
            store._peers[name] = Flagged(name, "k", online=True)
        gone = weakref.ref(store._peers[{victim!r}])
        def online(self):
            if self.agent_id == "b" and not events:
                store._peers[{victim!r}] = m.Peer("new", "k")  # a new value, the same keys
                gc.collect()
                events.append("dead" if gone() is None else "alive")
            return True
        Flagged.online = property(online, lambda self, v: None)
        got = outcome(lambda: [p.agent_id for p in store.get_online_peers()])
        result = {{"outcome": got, "events": events}}
    """)
    assert native == plain
    # The record in hand is held by the loop, as Python's loop holds it.
    assert native["events"][:2] == (["alive", "del b"] if victim == "b" else ["del c", "dead"])


def test_loaded_non_finite_numbers_are_json_s_own_objects(child):
    native, plain = both(child, """
        d = Path(tempfile.mkdtemp())
        (d / "peers.json").write_text(
            '{"peers": [{"agent_id": "a", "last_seen": NaN, "added_at": Infinity, "permissions": [-Infinity]},'
            ' {"agent_id": "b", "last_seen": NaN, "added_at": Infinity, "permissions": [-Infinity]}]}',
            encoding="utf-8")
        a, b = m.PeerStore(d).list_peers()
        result = [a.last_seen is b.last_seen, a.added_at is b.added_at, a.permissions[0] is b.permissions[0]]
    """)
    assert native == plain == [True, True, True]


# --- the save's text: read from the records, written natively, or by json ------------

GENERATED_RECORDS = r"""
    import math, random
    class Text(str):
        pass
    class Real(float):
        def __repr__(self):
            return "not this"
    class Named(m.Peer):
        @property
        def display_name(self):
            return "named " + self.agent_id
        @display_name.setter
        def display_name(self, value):
            pass
    r = random.Random(SEED)
    def text():
        return "".join(r.choice(["a", "Z", "0", " ", "é", "–", "中", "😀", '"', "\\", "\n", "\x01"])
                       for _ in range(r.randrange(0, 20)))
    def real():
        return r.choice([0.0, -0.0, 1.0, 0.5, math.inf, -math.inf, math.nan, 1e16, 1e-5, 2.0**49 + 0.75,
                         r.uniform(1e9, 2e9), 1766400000.0 + r.randrange(10**6) * 1.618033988749895,
                         round(r.uniform(0, 1e4), r.randrange(0, 5)), r.getrandbits(53) / 2**r.randrange(0, 70),
                         -r.uniform(0, 1e6), 10 ** r.uniform(-8, 20)])
    store, file = new_store(0)
    for i in range(300):
        p = m.Peer(f"id{i}-" + text(), text(), text(), added_at=real(), last_seen=real(), online=r.random() < 0.5,
                   permissions={text(): r.random() < 0.5 for _ in range(r.randrange(0, 4))})
        store._peers[p.agent_id] = p
    records = list(store._peers.values())
    at = records[r.randrange(len(records))]
    if VARIANT == "text-subclass":
        at.public_key = Text("sub")
    elif VARIANT == "float-subclass":
        at.added_at = Real(2.5)
    elif VARIANT == "property-field":
        store._peers[at.agent_id] = Named(at.agent_id, "k")
    elif VARIANT == "instance-to_dict":
        at.to_dict = lambda: {"agent_id": "own"}
    store._save()
    result = file.read_bytes()
"""


@pytest.mark.parametrize("variant", ["plain", "text-subclass", "float-subclass", "property-field", "instance-to_dict"])
@pytest.mark.parametrize("seed", range(3))
def test_generated_records_are_saved_as_json_dumps_writes_them(variant, seed, child):
    native, plain = both(child, f"SEED = {seed}\nVARIANT = {variant!r}\n" + textwrap.dedent(GENERATED_RECORDS))
    assert native == plain
