"""Values and checks shared by the peer registry tests."""
import json
import os
from pathlib import Path

DEFAULT_PERMISSIONS = {"send_messages": True, "receive_messages": True}
FIELDS = ("agent_id", "public_key", "display_name", "added_at",
          "permissions", "last_seen", "online")


def expected_bytes(path, records):
    """The bytes a save of `records` must leave at `path`.

    The file's own "updated_at" is the only value a test cannot know in
    advance, so it is taken from the file and the rest is rebuilt.
    """
    return expected_bytes_of(Path(path).read_bytes(), records)


def expected_bytes_of(raw, records):
    """The same for bytes `raw` that a save wrote (into a pipe, say)."""
    updated_at = json.loads(raw.decode("utf-8"))["updated_at"]
    document = {"peers": [p.to_dict() for p in records], "updated_at": updated_at}
    text = json.dumps(document, indent=2, ensure_ascii=False)
    # Written in text mode: CR LF line breaks on Windows.
    return text.replace("\n", os.linesep).encode("utf-8")


def assert_file_holds(path, records):
    assert Path(path).read_bytes() == expected_bytes(path, records)


class FileWatch:
    """Tells whether a file was rewritten since the watch was taken.

    Every save stamps a fresh "updated_at" and an atomic save also gives a
    new inode, so equal bytes and inode mean no save happened.
    """

    def __init__(self, path):
        self.path = Path(path)
        self.before = self._state()

    def _state(self):
        if not os.path.lexists(self.path):
            return None
        st = os.stat(self.path)
        return (self.path.read_bytes(), st.st_ino)

    def changed(self):
        return self._state() != self.before


# --- peers files as a save writes them, and near misses ----------------------

def saved_element(rng):
    """An element as a save writes it, as (key, value) pairs in order, or a
    change or two away from that: a key repeated, added, dropped or moved, or
    a value of another kind."""
    items = [
        ("agent_id", rng.choice(["a", "b", "c", "", "é", "𝄞"])),
        ("public_key", rng.choice(["k", "ed25519:AAAA", 'quote " back \\ nl \n', "☃"])),
        ("display_name", rng.choice(["", "Zoë – ☃ 𝄞", "x" * 50])),
        ("added_at", rng.choice([0.0, 1766400000.123456, 5, 2 ** 70, -(2 ** 80), 1e16])),
        ("permissions", rng.choice([{"send_messages": True, "receive_messages": True}, {},
                                    {"send_messages": False, "a": [1, {"b": None}, []]}])),
        ("last_seen", rng.choice([0.0, 1e-05, -0.0, float("inf"), float("nan"), 0.1])),
        ("online", rng.choice([True, False, None, 1])),
    ]
    others = [None, 0, "", "two", 2 ** 63, 2.5, [], {"send_messages": True}, ["é"]]
    for _ in range(rng.choice([0, 0, 1, 1, 2])):
        change = rng.choice(["repeat", "add", "drop", "move", "retype"])
        at = rng.randrange(len(items)) if items else 0
        if change == "repeat" and items:
            items.insert(rng.randrange(len(items) + 1), (items[at][0], rng.choice(others)))
        elif change == "add":
            items.insert(rng.randrange(len(items) + 1), (rng.choice(["extra", "agént", "peers"]), rng.choice(others)))
        elif change == "drop" and items:
            del items[at]
        elif change == "move" and len(items) > 1:
            items.insert(rng.randrange(len(items)), items.pop(at))
        elif items:
            items[at] = (items[at][0], rng.choice(others))
    return items


def element_text(items, rng):
    """The JSON text of an element's pairs (repeated keys kept), keys now and
    then spelled with an escape."""
    def key(k):
        text = json.dumps(k, ensure_ascii=rng.random() < 0.2)
        return text.replace("_", "\\u005f", 1) if rng.random() < 0.05 else text
    sep = rng.choice([", ", ",\n      "])
    return "{" + sep.join(f"{key(k)}: {json.dumps(v, ensure_ascii=rng.random() < 0.5)}" for k, v in items) + "}"


def peers_text(rng):
    """A peers file of up to eight such elements."""
    elements = [element_text(saved_element(rng), rng) for _ in range(rng.randrange(9))]
    return '{\n  "peers": [\n    ' + ",\n    ".join(elements) + '\n  ],\n  "updated_at": 1766400000.25\n}'
