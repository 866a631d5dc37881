"""The fuzz harness's checks, replayed in the suite through the codec probe:
the seed corpus, inputs made from it by small changes, and generated store
documents and writer programs, each on every road the harness drives (the
reader with and without the store's records; the writer's dump() into both
outputs, and dump_records as a save calls it). The same oracle judges them
as under `make fuzz`, so a fault of the codec shows here without clang."""
import json
import random
import struct
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "codec"))
import codec_oracle as oracle  # noqa: E402
import codec_probe  # noqa: E402
from json_docs import random_document, random_text, spell_str  # noqa: E402

CORPUS = HERE / "corpus"


@pytest.fixture(scope="module")
def probe():
    return codec_probe.required()


def seeds(which):
    return [p.read_bytes() for p in sorted((CORPUS / which).iterdir())]


def changed(r, data):
    """`data` with a few bytes deleted, repeated, replaced or inserted, as
    libFuzzer's first mutations are."""
    data = bytearray(data)
    for _ in range(r.randint(1, 4)):
        at = r.randrange(len(data) + 1)
        roll = r.random()
        if roll < 0.25 and at < len(data):
            del data[at:at + r.randint(1, 3)]
        elif roll < 0.5 and at < len(data):
            data[at:at] = data[at:at + r.randint(1, 8)]
        elif roll < 0.75 and at < len(data):
            data[at] = r.choice(b'"\\{}[]:,0123456789.eE+-tfnul \n\x00\x1f\x7f\x80\xc3\xa9')
        else:
            data[at:at] = r.choice([b'"', b"\\u00e9", b"\\ud83d", b"{}", b"[", b"1e400", b"-0", b'"peers"'])
    return bytes(data)


def store_document(r):
    """A peers document as the store writes it, now and then with a record
    that is not one (a field missing, repeated, moved or added), a field
    spelled with escapes, or a second "peers"."""
    fields = list(oracle.RECORD_FIELDS)
    records = []
    for i in range(r.randint(0, 12)):
        keys = list(fields)
        roll = r.random()
        if roll < 0.1:
            del keys[r.randrange(len(keys))]
        elif roll < 0.2:
            keys.insert(r.randrange(len(keys) + 1), r.choice(fields + ["x"]))
        elif roll < 0.3:
            r.shuffle(keys)
        values = [r.choice([f"agent-{i}", 1.5 * i, True, None, {"x": [i]}, "Zoë"]) for _ in keys]
        members = [f"{spell_str(r, k) if r.random() < 0.05 else json.dumps(k)}: {json.dumps(v)}"
                   for k, v in zip(keys, values)]
        records.append("{" + ", ".join(members) + "}")
    text = '{"peers": [' + ",\n".join(records) + '], "updated_at": 1.25}'
    if r.random() < 0.1:
        text = text[:-1] + ', "peers": []}'
    return text.encode()


def reader_inputs():
    r = random.Random(70)
    corpus = seeds("reader")
    inputs = list(corpus)
    inputs += [changed(r, r.choice(corpus)) for _ in range(1500)]
    inputs += [random_text(r).encode() for _ in range(300)]
    inputs += [store_document(r) for _ in range(300)]
    return inputs


def writer_program(r):
    """A program of codec_oracle.build: values, containers, subclasses,
    cycles and shared values."""
    out = bytearray()
    for _ in range(r.randint(1, 30)):
        op = r.choice(b"ntfiIdDsu[[{{]]}}SLFQBcr(")
        out.append(op)
        if op == ord("i"):
            out += struct.pack("<q", r.randint(-2**63, 2**63 - 1))
        elif op in b"IDu":
            out += bytes(r.randrange(256) for _ in range(3 if op == ord("u") else 1))
        elif op == ord("d"):
            out += struct.pack("<d", r.choice([0.5, -0.0, 1e300, 1e-5, r.random() * 1e6]))
        elif op == ord("s"):
            s = r.choice(["", "a", "é", "\x00", '"\\', "agent_id", "😀", "x" * 30]).encode()
            out += bytes([len(s)]) + s
    return bytes(out)


def writer_inputs():
    r = random.Random(71)
    inputs = seeds("writer")
    inputs += [writer_program(r) for _ in range(2000)]
    # Records enough for the room asked after the first ones to matter.
    inputs += [b"[" + b"{s\x01as\x01b}" * r.randint(0, 400) + b"n]" for _ in range(20)]
    return inputs


def read(probe, data, records):
    given = (oracle.RECORDS_UNDER,) + oracle.RECORD_FIELDS if records else ()
    answers = []
    from_bytes = probe.loads(data, oracle.KNOWN_KEYS, given)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        from_str = probe.CANT
    else:
        from_str = probe.loads(text, oracle.KNOWN_KEYS, given)
    for value in (from_bytes, from_str):
        answers += [value is not probe.CANT, None if value is probe.CANT else value]
    return answers


@pytest.mark.parametrize("records", [False, True], ids=["plain", "as-the-store-reads"])
def test_the_reader_meets_the_oracle(probe, records):
    for data in reader_inputs():
        oracle.check_read(data, *read(probe, data, records), records)


def test_the_writer_meets_the_oracle_on_both_roads(probe):
    for program in writer_inputs():
        value = oracle.build(program)
        oracle.check_write(value, probe.dumps(value, "\n"), probe.dumps(value, "\r\n", "bytes"))
        names, values, tail, sampled = oracle.save_input(value)
        document = oracle.save_document(names, values, tail)
        args = (oracle.RECORDS_UNDER, names, values, oracle.RECORDS_TAIL, tail)
        held = [sys.getrefcount(v) for v in values]
        let_go_from = 0 if sampled % 2 else 2**62  # as the harness: let go as written, or kept to the end
        oracle.check_write(document, probe.records_dumps(*args, "\n", sampled, "str", let_go_from),
                           probe.records_dumps(*args, "\r\n", sampled, "bytes", let_go_from))
        # The writer lets go of values as it writes them: each is held as often as before.
        assert [sys.getrefcount(v) for v in values] == held, program
