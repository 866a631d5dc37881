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
