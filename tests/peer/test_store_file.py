"""The peers file: where it is, what loading accepts, what a save writes,
and that a save never loses what the file held."""
import errno
import json
import math
import os
import pathlib
from pathlib import Path

import pytest

from communication.peer import Peer, PeerStore

from peer_helpers import DEFAULT_PERMISSIONS, FIELDS, FileWatch, assert_file_holds, expected_bytes_of


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def peers_json(*elements, **top):
    return json.dumps({"peers": list(elements), **top})


def listing(directory):
    return sorted(os.listdir(directory))


# --- where the file is ------------------------------------------------------

@pytest.mark.parametrize("given, file_path", [
    ("data/peers", "data/peers/peers.json"),
    ("data/peers.json", "data/peers.json"),
    ("data/store.db", "data/store.db"),
    ("data/archive.tar.gz", "data/archive.tar.gz"),
    ("team.alpha/peers", "team.alpha/peers/peers.json"),
    (".peers", ".peers/peers.json"),
    ("", "peers.json"),
    ("name.", "name."),
    ("~/peers", "~/peers/peers.json"),
    ("$HOME/x.json", "$HOME/x.json"),
])
def test_file_path_from_store_path(tmp_path, monkeypatch, given, file_path):
    monkeypatch.chdir(tmp_path)
    for store_path in (given, Path(given)):
        s = PeerStore(store_path)
        assert list(vars(s)) == ["_path", "_file_path", "_peers"]
        assert isinstance(s._path, Path) and s._path == Path(given)
        assert isinstance(s._file_path, Path) and s._file_path == Path(file_path)
        assert type(s._peers) is dict and s._peers == {}
    assert listing(tmp_path) == []  # building a store creates nothing


def test_store_path_accepts_path_like_and_refuses_others(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "pl")

    assert PeerStore(Where())._file_path == tmp_path / "pl" / "peers.json"
    with pytest.raises(TypeError):
        PeerStore(42)


def test_suffix_test_ignores_the_file_system(tmp_path):
    (tmp_path / "box.json").mkdir()
    write(tmp_path / "plain", "{}")
    assert PeerStore(tmp_path / "box.json")._file_path == tmp_path / "box.json"
    assert PeerStore(tmp_path / "plain")._file_path == tmp_path / "plain" / "peers.json"


def test_first_change_creates_directories_and_file(tmp_path):
    s = PeerStore(tmp_path / "deep" / "er" / "peers.json")
    assert not (tmp_path / "deep").exists()
    p = Peer("a", "k")
    assert s.add_peer(p) is True
    assert_file_holds(tmp_path / "deep" / "er" / "peers.json", [p])

    d = PeerStore(tmp_path / "dir")
    assert not (tmp_path / "dir").exists()
    d.add_peer(p)
    assert listing(tmp_path / "dir") == ["peers.json"]


def test_store_that_never_changes_creates_nothing(tmp_path):
    s = PeerStore(tmp_path / "quiet")
    s.get_peer("a"), s.list_peers(), s.peer_count(), s.get_online_peers()
    s.remove_peer("a"), s.update_peer("a", online=True), s.set_online("a", True)
    assert listing(tmp_path) == []


def test_relative_path_follows_the_working_directory(tmp_path, monkeypatch):
    first, second = tmp_path / "one", tmp_path / "two"
    first.mkdir(), second.mkdir()
    monkeypatch.chdir(first)
    s = PeerStore("rel")
    monkeypatch.chdir(second)
    p = Peer("a", "k")
    s.add_peer(p)
    assert listing(first) == []
    assert_file_holds(second / "rel" / "peers.json", [p])


def test_save_fails_when_the_directory_cannot_be_made(tmp_path):
    write(tmp_path / "plain", "not a directory")
    s = PeerStore(tmp_path / "plain")
    p = Peer("a", "k")
    with pytest.raises(OSError):
        s.add_peer(p)
    # The change stays in memory.
    assert s.get_peer("a") is p and p.added_at != 0.0
    assert (tmp_path / "plain").read_bytes() == b"not a directory"


# --- loading ----------------------------------------------------------------

@pytest.mark.parametrize("text, ids", [
    ("{}", []),
    ('{"peers": []}', []),
    ('{"updated_at": 1.0, "other": [1, 2]}', []),
    (peers_json({"agent_id": "a"}, {"agent_id": "b"}), ["a", "b"]),
    # False ids are skipped, whatever the false value.
    (peers_json({"public_key": "k"}, {"agent_id": ""}, {"agent_id": 0},
                {"agent_id": False}, {"agent_id": None}, {"agent_id": []},
                {"agent_id": "kept"}), ["kept"]),
    # True ids of other kinds are kept under that value.
    (peers_json({"agent_id": "0"}, {"agent_id": 7}), ["0", 7]),
    # Of two equal keys in one object the later wins.
    ('{"peers": [{"agent_id": "x", "agent_id": "y"}]}', ["y"]),
])
def test_load_ids(store_dir, text, ids):
    path = write(store_dir / "peers.json", text)
    s = PeerStore(store_dir)
    assert list(s._peers) == ids
    assert [p.agent_id for p in s.list_peers()] == ids
    assert all(type(p) is Peer for p in s.list_peers())
    assert path.read_text(encoding="utf-8") == text


def test_load_fills_defaults_and_keeps_values(store_dir):
    write(store_dir / "peers.json", peers_json(
        {"agent_id": "a"},
        {"agent_id": "b", "public_key": "kb", "display_name": "Bø", "added_at": 3,
         "permissions": {"admin": True}, "last_seen": 4.5, "online": True,
         "unknown": "ignored"}))
    a, b = PeerStore(store_dir).list_peers()
    assert a == Peer("a", "", "", 0.0, DEFAULT_PERMISSIONS, 0.0, False)
    assert [getattr(b, f) for f in FIELDS] == ["b", "kb", "Bø", 3, {"admin": True}, 4.5, True]
    assert type(b.added_at) is int and not hasattr(b, "unknown")


def test_load_accepts_nan_and_infinities(store_dir):
    write(store_dir / "peers.json",
          '{"peers": [{"agent_id": "a", "added_at": NaN, "last_seen": Infinity, '
          '"online": -Infinity}]}')
    a = PeerStore(store_dir).get_peer("a")
    assert math.isnan(a.added_at) and a.last_seen == math.inf and a.online == -math.inf


def test_duplicate_ids_keep_the_first_position_and_the_last_values(store_dir):
    write(store_dir / "peers.json", peers_json(
        {"agent_id": "x", "public_key": "old"}, {"agent_id": "y"},
        {"agent_id": "x", "public_key": "new"}))
    s = PeerStore(store_dir)
    assert list(s._peers) == ["x", "y"]
    assert s.get_peer("x").public_key == "new"


@pytest.mark.parametrize("data", [
    b"",
    b"   \n",
    b"\xef\xbb\xbf" + peers_json({"agent_id": "a"}).encode(),
    b'{"peers": [{"agent_id": "a"}',
    b"peers = a",
    b'{"peers": [{"agent_id": "a",}]}',
])
def test_unparsable_file_gives_an_empty_store_and_stays(store_dir, data):
    path = write(store_dir / "peers.json", data)
    s = PeerStore(store_dir)
    assert s._peers == {} and s.peer_count() == 0
    assert path.read_bytes() == data
    assert listing(store_dir) == ["peers.json"]


def test_unreadable_file_gives_an_empty_store(store_dir, monkeypatch):
    path = write(store_dir / "peers.json", peers_json({"agent_id": "a"}))

    def refuse(self, *args, **kwargs):
        raise PermissionError(13, "Permission denied", str(self))

    monkeypatch.setattr(pathlib.Path, "read_text", refuse)
    assert PeerStore(store_dir).peer_count() == 0
    monkeypatch.undo()
    assert path.read_text() == peers_json({"agent_id": "a"})


def test_directory_in_place_of_the_file_gives_an_empty_store(tmp_path):
    (tmp_path / "box.json").mkdir()
    assert PeerStore(tmp_path / "box.json").peer_count() == 0


@pytest.mark.parametrize("data, error, message", [
    (b'{"peers": ["\xff"]}', UnicodeDecodeError, None),
    (b"\xff\xfe{\x00}\x00", UnicodeDecodeError, None),
    (b"[]", AttributeError, None),
    (b'"peers"', AttributeError, None),
    (b"null", AttributeError, None),
    (b"42", AttributeError, None),
    (b'{"peers": null}', TypeError, None),
    (b'{"peers": 5}', TypeError, None),
    (b'{"peers": [1]}', TypeError,
     "Argument 'data' has incorrect type (expected dict, got int)"),
    (b'{"peers": [{"agent_id": "a"}, null]}', TypeError,
     "Argument 'data' has incorrect type (expected dict, got NoneType)"),
    (b'{"peers": [["agent_id", "a"]]}', TypeError,
     "Argument 'data' has incorrect type (expected dict, got list)"),
    (b'{"peers": {"a": {}}}', TypeError,
     "Argument 'data' has incorrect type (expected dict, got str)"),
])
def test_malformed_file_raises_from_the_constructor(store_dir, data, error, message):
    path = write(store_dir / "peers.json", data)
    with pytest.raises(error) as info:
        PeerStore(store_dir)
    if message is not None:
        assert str(info.value) == message
    assert path.read_bytes() == data


def test_load_runs_through_the_instance_and_adds_to_the_map(store_dir):
    write(store_dir / "peers.json", peers_json({"agent_id": "a"}))
    calls = []

    class Watched(PeerStore):
        def _load(self):
            calls.append(dict(self._peers))
            super()._load()

    s = Watched(store_dir)
    assert calls == [{}] and list(s._peers) == ["a"]
    kept = s.get_peer("a")
    write(store_dir / "peers.json", peers_json({"agent_id": "b"}, {"agent_id": "a"}))
    assert s._load() is None
    # Loading again adds to the map; "a" keeps its place, with the new record.
    assert list(s._peers) == ["a", "b"] and s.get_peer("a") is not kept


def test_reload_failures_replace_or_keep_the_map(store_dir):
    write(store_dir / "peers.json", peers_json({"agent_id": "a"}))
    s = PeerStore(store_dir)
    old = s._peers
    # A file that cannot be parsed gives a new, empty map.
    write(store_dir / "peers.json", "{")
    s._load()
    assert s._peers == {} and s._peers is not old and list(old) == ["a"]
    # Any other error leaves with the records stored so far.
    write(store_dir / "peers.json", peers_json({"agent_id": "x"}, 1, {"agent_id": "y"}))
    with pytest.raises(TypeError):
        s._load()
    assert list(s._peers) == ["x"]


def test_queries_never_read_the_file(store):
    store._file_path.unlink()
    assert store.get_peer("a").display_name == "Alice"
    assert store.peer_count() == 2 and len(store.list_peers()) == 2
    assert store.get_online_peers() == []
    assert not store._file_path.exists()


# --- what a save writes -----------------------------------------------------

def test_saved_file_layout(store_dir):
    s = PeerStore(store_dir)
    a = Peer("a", "key-a", "Zoë Ångström 東京 🚀", 1.0)
    b = Peer("b", 'quote " back \\ tab \t nl \n bell \x07', "", 2.5,
             {"send_messages": False, "x": True}, 3.25, True)
    s.add_peer(a)
    s.add_peer(b)
    path = store_dir / "peers.json"
    assert_file_holds(path, [a, b])
    raw = path.read_bytes()
    # Every line break is the platform's, and none stands inside a value.
    assert not {"\r", "\n"} & set(raw.decode("utf-8").replace(os.linesep, ""))
    text = raw.decode("utf-8").replace(os.linesep, "\n")
    assert "Zoë Ångström 東京 🚀" in text  # unescaped
    assert text.endswith("}") and not text.endswith("\n")
    doc = json.loads(text)
    assert list(doc) == ["peers", "updated_at"]
    assert [list(e) for e in doc["peers"]] == [list(FIELDS)] * 2
    assert text.startswith('{\n  "peers": [\n    {\n      "agent_id": "a",\n')


def test_saved_values_keep_their_json_form(store_dir):
    s = PeerStore(store_dir)
    odd = Peer("a", None, ["x", 1], 7, {}, float("nan"), None)
    inf = Peer("b", "k", "", float("inf"), {"n": -0.0}, -math.inf, 1)
    s.add_peer(odd)
    s.add_peer(inf)
    path = store_dir / "peers.json"
    assert_file_holds(path, [odd, inf])
    text = path.read_text(encoding="utf-8")
    for fragment in ('"added_at": 7,', '"last_seen": NaN,', '"added_at": Infinity,',
                     '"last_seen": -Infinity,', '"permissions": {},', '"public_key": null,',
                     '"n": -0.0', '"online": 1'):
        assert fragment in text


def test_empty_store_saves_an_empty_array(store):
    store.remove_peer("a")
    store.remove_peer("b")
    path = store._file_path
    assert_file_holds(path, [])
    assert path.read_text(encoding="utf-8").startswith('{\n  "peers": [],\n  "updated_at": ')


def test_updated_at_is_the_time_of_the_save(store):
    import time
    before = time.time()
    store.update_peer("a")
    after = time.time()
    updated_at = json.loads(store._file_path.read_text())["updated_at"]
    assert type(updated_at) is float and before <= updated_at <= after


def test_file_reloads_into_equal_records(store):
    store.set_online("a", True)
    store.update_peer("b", permissions={"send_messages": False}, last_seen=12.5)
    again = PeerStore(store._path)
    assert again.list_peers() == store.list_peers()


def test_unsaved_empty_id_is_written_then_dropped_on_load(store_dir):
    s = PeerStore(store_dir)
    blank, real = Peer("", "k"), Peer("r", "k")
    assert s.add_peer(blank) is True and s.add_peer(real) is True
    assert s.get_peer("") is blank
    assert_file_holds(store_dir / "peers.json", [blank, real])
    assert [p.agent_id for p in PeerStore(store_dir).list_peers()] == ["r"]


def test_value_without_json_form_fails_before_the_file_is_touched(store):
    path = store._file_path
    watch = FileWatch(path)
    before = listing(path.parent)
    bad = Peer("c", object())
    with pytest.raises(TypeError):
        store.add_peer(bad)
    assert not watch.changed()
    assert listing(path.parent) == before
    assert store.get_peer("c") is bad and bad.added_at != 0.0  # the change stays


def test_two_stores_on_one_file_last_save_wins(store_dir):
    first, second = PeerStore(store_dir), PeerStore(store_dir)
    a, b = Peer("a", "k"), Peer("b", "k")
    first.add_peer(a)
    second.add_peer(b)
    assert first.get_peer("b") is None and second.get_peer("a") is None
    assert_file_holds(store_dir / "peers.json", [b])


# --- a save never destroys the file ------------------------------------------

@pytest.fixture
def failing(monkeypatch):
    """Makes one step of the next save raise; returns the raised error."""
    def arm(step, error):
        def fail(*args, **kwargs):
            raise error
        monkeypatch.setattr(os, step, fail)
        return error
    return arm


@pytest.mark.parametrize("step", ["fsync", "replace"])
@pytest.mark.parametrize("error", [OSError(28, "No space left on device"),
                                   RuntimeError("interrupted")], ids=["OSError", "RuntimeError"])
def test_failed_write_leaves_the_previous_file(store, failing, step, error):
    path = store._file_path
    watch = FileWatch(path)
    before = listing(path.parent)
    c = Peer("c", "k")
    failing(step, error)
    with pytest.raises(type(error)) as info:
        store.add_peer(c)
    assert info.value is error
    assert not watch.changed()
    assert listing(path.parent) == before  # no temporary file left behind
    assert store.get_peer("c") is c  # the change stays in memory


@pytest.mark.parametrize("step", ["fsync", "replace"])
def test_failed_first_write_creates_no_file(store_dir, failing, step):
    s = PeerStore(store_dir)
    failing(step, OSError(5, "I/O error"))
    with pytest.raises(OSError):
        s.add_peer(Peer("a", "k"))
    assert listing(store_dir) == []


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"),
                    reason="names a file descriptor's file through /proc/self/fd")
def test_save_syncs_the_whole_text_then_renames_in_one_step(store, monkeypatch):
    path = store._file_path
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        # What the temporary file holds on disk at this moment must be the
        # whole text: it was flushed before the sync.
        name = os.readlink(f"/proc/self/fd/{fd}")
        data = Path(name).read_bytes() if os.path.isfile(name) else None
        events.append(("fsync", name, data))
        return real_fsync(fd)

    def replace(src, dst, *args, **kwargs):
        events.append(("replace", os.fspath(src), os.fspath(dst)))
        return real_replace(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    store.update_peer("a", display_name="Alicia")
    monkeypatch.undo()

    kinds = [e[0] for e in events]
    assert "replace" in kinds and "fsync" in kinds[:kinds.index("replace")]
    _, src, dst = [e for e in events if e[0] == "replace"][-1]
    synced = [e for e in events if e[0] == "fsync" and e[1] == str(Path(src).resolve())]
    assert synced, "the renamed file was not synced"
    assert synced[-1][2] == path.read_bytes()
    assert Path(dst).resolve() == path.resolve()
    assert Path(src).resolve().parent == path.resolve().parent
    assert kinds.count("replace") == 1
    assert listing(path.parent) == ["peers.json"]
    assert_file_holds(path, store.list_peers())


@pytest.mark.skipif(os.name == "nt", reason="Windows files have no POSIX permission bits")
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644, 0o664, 0o400])
def test_save_keeps_permission_bits(store, mode):
    path = store._file_path
    os.chmod(path, mode)
    store.update_peer("a", display_name="x")
    assert os.stat(path).st_mode & 0o7777 == mode
    assert_file_holds(path, store.list_peers())


@pytest.mark.skipif(os.name == "nt", reason="Windows files have no POSIX permission bits")
def test_new_file_gets_ordinary_permissions(store_dir):
    old = os.umask(0o027)
    try:
        PeerStore(store_dir).add_peer(Peer("a", "k"))
    finally:
        os.umask(old)
    assert os.stat(store_dir / "peers.json").st_mode & 0o7777 == 0o640


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_save_through_a_symbolic_link_keeps_the_link(tmp_path, relative):
    real = tmp_path / "real"
    link_dir = tmp_path / "links"
    real.mkdir(), link_dir.mkdir()
    target = write(real / "target.json", peers_json({"agent_id": "a", "public_key": "k"}))
    link = link_dir / "peers.json"
    try:
        link.symlink_to(Path("../real/target.json") if relative else target)
    except OSError as e:
        # Windows lets only privileged users (or developer mode) make links.
        if os.name != "nt":
            raise
        pytest.skip(f"cannot make a symbolic link here: {e}")
    link_text = os.readlink(link)

    s = PeerStore(link)
    assert [p.agent_id for p in s.list_peers()] == ["a"]
    b = Peer("b", "k")
    s.add_peer(b)
    assert link.is_symlink() and os.readlink(link) == link_text
    assert_file_holds(target, [s.get_peer("a"), b])
    assert listing(real) == ["target.json"] and listing(link_dir) == ["peers.json"]


@pytest.mark.skipif(os.name == "nt", reason="symbolic links need a privilege on Windows")
def test_a_link_to_a_missing_file_gets_the_file_at_its_target(tmp_path):
    target = tmp_path / "real" / "peers.json"
    target.parent.mkdir()
    link = tmp_path / "store" / "peers.json"
    link.parent.mkdir()
    link.symlink_to(target)
    s = PeerStore(link)
    a = Peer("a", "k")
    s.add_peer(a)
    assert link.is_symlink() and Path(os.readlink(link)) == target
    assert_file_holds(target, [a])
    assert listing(target.parent) == ["peers.json"] and listing(link.parent) == ["peers.json"]


# --- a peers file that is no regular file -----------------------------------

def store_on(path):
    """A store whose peers file is `path`, built without reading it (a FIFO
    would hold the constructor until someone writes into it)."""
    s = PeerStore(path.parent / "unused.json")
    s._file_path = path
    return s


@pytest.fixture(params=["itself", "through a link"])
def peers_path(request, tmp_path):
    """Gives, for a node made at scratch/<name>, the path a store is given:
    the node itself, or a link to it from another folder."""
    def at(name):
        node = tmp_path / "scratch" / name
        node.parent.mkdir(exist_ok=True)
        if request.param == "itself":
            return node, node
        if os.name == "nt":
            pytest.skip("symbolic links need a privilege on Windows")
        link = tmp_path / "links" / "peers.json"
        link.parent.mkdir(exist_ok=True)
        link.symlink_to(node)
        return node, link
    return at


def assert_nothing_beside(path, node):
    # No temporary file, no backup, and a link still a link to the node.
    assert listing(path.parent) == [path.name]
    if path != node:
        assert path.is_symlink() and Path(os.readlink(path)) == node


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="mknod needs root")
def test_a_device_is_written_into_and_stays_a_device(peers_path):
    import stat
    node, path = peers_path("null.json")
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device
    mode = os.stat(node).st_mode
    s = PeerStore(path)  # reads nothing from it: an unparsable file
    s.add_peer(Peer("a", "k"))
    s.set_online("a", True)
    st = os.stat(node)
    assert st.st_mode == mode and st.st_rdev == os.makedev(1, 3)
    assert_nothing_beside(path, node)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_fifo_gets_the_text_for_its_reader_and_stays_a_fifo(peers_path):
    import stat
    import time
    node, path = peers_path("pipe.json")
    os.mkfifo(node)
    reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK)  # so that the save's open does not wait
    s = store_on(path)
    a = Peer("a", "k", "Zoë")
    try:
        s.add_peer(a)
        data, deadline = b"", time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                chunk = os.read(reader, 1 << 16)
            except BlockingIOError:
                chunk = None
            if chunk == b"" and data:
                break  # the save closed its end
            data += chunk or b""
            if not chunk:
                time.sleep(0.01)
    finally:
        os.close(reader)
    assert data == expected_bytes_of(data, [a])
    assert stat.S_ISFIFO(os.stat(node).st_mode)
    assert_nothing_beside(path, node)


def unix_socket(path):
    import socket
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.fspath(path))
    return sock


@pytest.mark.skipif(os.name == "nt", reason="symbolic links need a privilege on Windows")
@pytest.mark.parametrize("kind", ["a link into a missing folder", "a socket"])
def test_a_save_that_cannot_write_fails_as_write_text_would(tmp_path, kind):
    path = tmp_path / "store" / "peers.json"
    path.parent.mkdir()
    if kind == "a socket":
        if not hasattr(__import__("socket"), "AF_UNIX"):
            pytest.skip("needs Unix sockets")
        node = tmp_path / "s"
        keep = unix_socket(node)
        path.symlink_to(node)
    else:
        node = tmp_path / "gone" / "peers.json"
        path.symlink_to(node)
    with pytest.raises(OSError) as plain:
        path.write_text("{}", encoding="utf-8")
    s = store_on(path)
    with pytest.raises(type(plain.value)) as ours:
        s.add_peer(Peer("a", "k"))
    assert str(ours.value) == str(plain.value)
    assert ours.value.filename == os.fspath(path)
    assert_nothing_beside(path, node)
    if kind == "a socket":
        import stat
        assert stat.S_ISSOCK(os.stat(node).st_mode)
        keep.close()
    else:
        assert not node.parent.exists()


# --- an unreadable file is kept aside before the first save ------------------

UNREADABLE = [b"", b"\xef\xbb\xbf{}", b'{"peers": [{"agent_id": "lost", ']


@pytest.mark.parametrize("data", UNREADABLE, ids=["empty", "bom", "broken"])
def test_first_save_backs_up_an_unparsable_file(store_dir, data):
    path = write(store_dir / "peers.json", data)
    inode = os.stat(path).st_ino
    s = PeerStore(store_dir)
    assert listing(store_dir) == ["peers.json"]  # nothing happens before a change
    a = Peer("a", "k")
    s.add_peer(a)
    backup = store_dir / "peers.json.bak"
    assert listing(store_dir) == ["peers.json", "peers.json.bak"]
    assert backup.read_bytes() == data
    assert os.stat(backup).st_ino == inode  # a second link to the old file, not a copy
    assert_file_holds(path, [a])
    # Only the first save keeps a backup.
    s.set_online("a", True)
    assert listing(store_dir) == ["peers.json", "peers.json.bak"]
    assert backup.read_bytes() == data


def test_backup_of_a_file_that_could_not_be_read(store_dir, monkeypatch):
    data = peers_json({"agent_id": "a"}).encode()
    path = write(store_dir / "peers.json", data)

    def refuse(self, *args, **kwargs):
        raise PermissionError(13, "Permission denied", str(self))

    monkeypatch.setattr(pathlib.Path, "read_text", refuse)
    s = PeerStore(store_dir)
    monkeypatch.undo()
    s.add_peer(Peer("b", "k"))
    assert (store_dir / "peers.json.bak").read_bytes() == data
    assert_file_holds(path, s.list_peers())


@pytest.mark.parametrize("existing, new", [
    ([], "peers.json.bak"),
    (["peers.json.bak"], "peers.json.bak.1"),
    (["peers.json.bak", "peers.json.bak.1"], "peers.json.bak.2"),
    (["peers.json.bak", "peers.json.bak.2"], "peers.json.bak.1"),
])
def test_backup_never_overwrites_an_earlier_one(store_dir, existing, new):
    for name in existing:
        write(store_dir / name, f"earlier {name}")
    write(store_dir / "peers.json", "not json")
    s = PeerStore(store_dir)
    s.add_peer(Peer("a", "k"))
    assert listing(store_dir) == sorted(["peers.json", new, *existing])
    assert (store_dir / new).read_bytes() == b"not json"
    for name in existing:
        assert (store_dir / name).read_text() == f"earlier {name}"


def test_backup_name_follows_the_file_name(tmp_path):
    write(tmp_path / "team" / "store.db", "{")
    s = PeerStore(tmp_path / "team" / "store.db")
    s.add_peer(Peer("a", "k"))
    assert listing(tmp_path / "team") == ["store.db", "store.db.bak"]


@pytest.mark.parametrize("content", [None, '{"peers": []}', "{}"], ids=["missing", "valid", "empty-object"])
def test_no_backup_when_the_file_was_read_or_missing(store_dir, content):
    if content is not None:
        write(store_dir / "peers.json", content)
    s = PeerStore(store_dir)
    s.add_peer(Peer("a", "k"))
    s.remove_peer("a")
    assert listing(store_dir) == ["peers.json"]


def test_backed_up_store_and_a_new_store_on_the_file_need_no_further_backup(store_dir):
    write(store_dir / "peers.json", "")
    PeerStore(store_dir).add_peer(Peer("a", "k"))
    again = PeerStore(store_dir)
    assert [p.agent_id for p in again.list_peers()] == ["a"]
    again.add_peer(Peer("b", "k"))
    assert listing(store_dir) == ["peers.json", "peers.json.bak"]


def test_directory_in_place_of_the_file_is_neither_moved_nor_replaced(tmp_path):
    # Only a regular file is kept as a backup: a directory standing where the
    # peers file belongs is someone's data, so the save fails and leaves it.
    (tmp_path / "peers.json").mkdir()
    (tmp_path / "peers.json" / "inside.txt").write_text("keep", encoding="utf-8")
    store = PeerStore(tmp_path)
    with pytest.raises(OSError):
        store.add_peer(Peer("a", "k"))
    assert (tmp_path / "peers.json" / "inside.txt").read_text(encoding="utf-8") == "keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["peers.json"]
    assert store.get_peer("a") is not None


def test_backup_link_is_made_just_before_the_replace_and_the_file_never_leaves(store_dir, monkeypatch):
    data = b"not json"
    path = write(store_dir / "peers.json", data)
    inode = os.stat(path).st_ino
    s = PeerStore(store_dir)
    seen = []
    real_replace = os.replace

    def replace(src, dst, *args, **kwargs):
        # At the moment of the replace the old file is still at its path,
        # and the backup is a second name of that very file.
        seen.append((path.read_bytes(), os.stat(path).st_ino, os.stat(store_dir / "peers.json.bak").st_ino,
                     Path(src).read_bytes()))
        return real_replace(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "replace", replace)
    a = Peer("a", "k")
    s.add_peer(a)
    [(old_bytes, old_inode, backup_inode, new_bytes)] = seen
    assert old_bytes == data and old_inode == backup_inode == inode
    assert new_bytes == path.read_bytes()
    assert_file_holds(path, [a])


@pytest.mark.parametrize("error", [OSError(1, "Operation not permitted"), OSError(95, "Operation not supported"),
                                   PermissionError(13, "Permission denied")], ids=["EPERM", "ENOTSUP", "EACCES"])
def test_backup_is_a_copy_where_no_hard_link_can_be_made(store_dir, monkeypatch, error):
    data = b'{"peers": [{"agent_id": "lost", '
    path = write(store_dir / "peers.json", data)
    os.chmod(path, 0o600)
    write(store_dir / "peers.json.bak", "earlier")

    def no_links(*args, **kwargs):
        raise error

    monkeypatch.setattr(os, "link", no_links)
    s = PeerStore(store_dir)
    a = Peer("a", "k")
    s.add_peer(a)
    backup = store_dir / "peers.json.bak.1"
    assert listing(store_dir) == ["peers.json", "peers.json.bak", "peers.json.bak.1"]
    assert backup.read_bytes() == data
    if os.name != "nt":
        assert os.stat(backup).st_mode & 0o7777 == 0o600  # no wider than the file it keeps
    assert (store_dir / "peers.json.bak").read_bytes() == b"earlier"
    assert_file_holds(path, [a])


@pytest.mark.parametrize("step", ["link", "replace"])
def test_failed_first_save_keeps_the_file_and_no_backup_then_backs_up_later(store_dir, failing, step):
    data = b"{broken"
    path = write(store_dir / "peers.json", data)
    s = PeerStore(store_dir)
    real = getattr(os, step)
    failing(step, OSError(5, "I/O error") if step == "replace" else RuntimeError("interrupted"))
    with pytest.raises((OSError, RuntimeError)):
        s.add_peer(Peer("a", "k"))
    assert listing(store_dir) == ["peers.json"] and path.read_bytes() == data
    setattr(os, step, real)
    s.add_peer(Peer("b", "k"))
    assert (store_dir / "peers.json.bak").read_bytes() == data
    assert_file_holds(path, s.list_peers())


@pytest.mark.parametrize("failing_look", [1, 2, 3])
def test_a_failed_look_at_an_unreadable_file_never_loses_its_bytes(store_dir, monkeypatch, failing_look):
    data = b'{"peers": [{"agent_id": "lost", '
    path = write(store_dir / "peers.json", data)
    s = PeerStore(store_dir)
    looks = []

    def failing(real):
        def look(p, *args, **kwargs):
            if os.fspath(p) == os.fspath(path):
                looks.append(p)
                if len(looks) == failing_look:
                    raise OSError(errno.EIO, "Input/output error", os.fspath(p))
            return real(p, *args, **kwargs)
        return look

    for name in ("stat", "lstat"):
        monkeypatch.setattr(os, name, failing(getattr(os, name)))
    try:
        s.add_peer(Peer("a", "k"))
    except OSError as e:
        assert e.errno == errno.EIO  # the save stopped: the file is as it was
        assert path.read_bytes() == data
    monkeypatch.undo()
    s.set_online("a", True)
    assert (store_dir / "peers.json.bak").read_bytes() == data
    assert listing(store_dir) == ["peers.json", "peers.json.bak"]
    assert_file_holds(path, s.list_peers())


# --- temporary files of killed saves ------------------------------------------

MINUTE = 60


def age(path, minutes, follow_symlinks=True):
    t = __import__("time").time() - minutes * MINUTE
    os.utime(path, (t, t), follow_symlinks=follow_symlinks)
    return path


def temporary_name(file_name, token="0123456789ab"):
    return f".{file_name}.{token}.tmp"


def test_save_removes_its_own_stale_temporary_files_only(store, clock):
    directory = store._file_path.parent
    stale = [age(write(directory / temporary_name("peers.json", t), "x" * 100), m)
             for t, m in [("0123456789ab", 10), ("ffffffffffff", 60 * 24 * 30)]]
    kept = {
        # Newer: another process's save may still be writing it.
        temporary_name("peers.json", "aaaaaaaaaaaa"): 9,
        # Another peers file's temporary files.
        temporary_name("other.json"): 60,
        temporary_name("peers.jso"): 60,
        # Not our naming scheme.
        temporary_name("peers.json", "0123456789AB"): 60,
        temporary_name("peers.json", "0123456789a"): 60,
        temporary_name("peers.json", "0123456789abc"): 60,
        ".peers.json.0123456789ab.tmp~": 60,
        "peers.json.0123456789ab.tmp": 60,
        "peers.json.bak": 60,
    }
    for name, minutes in kept.items():
        age(write(directory / name, "keep"), minutes)
    clock.advance(10 * MINUTE)
    store.update_peer("a", display_name="x")
    assert not any(p.exists() for p in stale)
    assert listing(directory) == sorted(["peers.json", *kept])
    assert_file_holds(store._file_path, store.list_peers())


# A second writer, in a process of its own, that stops in the middle of its
# save (before writing its temporary file, whose time it sets an hour back,
# as a sweeping process with its clock an hour ahead would see it) until a
# line comes on its input.
PAUSED_WRITER = """
import os, sys, time
sys.path.insert(0, sys.argv[1])
from communication import peer
real_open = open

class Paused:
    def __init__(self, file, name):
        self._file, self._name = file, name
    def write(self, data):
        old = time.time() - 3600
        os.utime(self._name, (old, old))
        print("writing", flush=True)
        sys.stdin.readline()
        return self._file.write(data)
    def __getattr__(self, name):
        return getattr(self._file, name)

def paused_open(file, *args, **kwargs):
    f = real_open(file, *args, **kwargs)
    return Paused(f, os.fspath(file)) if os.fspath(file).endswith(".tmp") else f

peer.open = paused_open
store = peer.PeerStore(sys.argv[2])
store.add_peer(peer.Peer("second", "k"))
print("saved", flush=True)
"""


def temporaries_in(directory):
    return [n for n in listing(directory) if n.endswith(".tmp")]


@pytest.mark.skipif(os.name == "nt", reason="Windows keeps an open file from removal itself")
def test_sweep_leaves_the_temporary_file_of_a_live_writer(store_dir):
    import subprocess
    import sys
    import communication.peer
    root = Path(communication.peer.__file__).resolve().parent.parent
    path = store_dir / "peers.json"
    writer = subprocess.Popen([sys.executable, "-I", "-c", PAUSED_WRITER, str(root), str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n", writer.stderr.read()
        [live] = temporaries_in(store_dir)
        mine = PeerStore(store_dir)
        mine.add_peer(Peer("first", "k"))  # a store's first save sweeps
        assert temporaries_in(store_dir) == [live]
        out, err = writer.communicate("go\n", timeout=60)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert writer.returncode == 0 and out == "saved\n", err
    assert [p["agent_id"] for p in json.loads(path.read_text(encoding="utf-8"))["peers"]] == ["second"]
    assert listing(store_dir) == ["peers.json"]


@pytest.mark.parametrize("platform, held", [("linux", True), ("win32", False)])
def test_a_temporary_file_is_held_until_it_has_its_name(store, monkeypatch, platform, held):
    # Windows renames no open file; elsewhere the file stays open, and locked
    # against the sweep, through its rename.
    fcntl = pytest.importorskip("fcntl")
    import sys
    monkeypatch.setattr(sys, "platform", platform)
    seen = []
    real_replace = os.replace

    def replace(src, dst, *args, **kwargs):
        fd = os.open(src, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            seen.append(False)
        except BlockingIOError:
            seen.append(True)
        finally:
            os.close(fd)
        return real_replace(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "replace", replace)
    store.set_online("a", True)
    assert seen == [held]
    assert_file_holds(store._file_path, store.list_peers())


def test_a_temporary_file_swept_before_its_lock_is_given_up_for_another(store, monkeypatch):
    fcntl = pytest.importorskip("fcntl")
    directory = store._file_path.parent
    real_flock = fcntl.flock
    swept = []

    def flock(fd, operation):
        if not swept:  # a sweep removes the new file before the save locks it
            [name] = temporaries_in(directory)
            os.unlink(directory / name)
            swept.append(name)
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", flock)
    store.set_online("a", True)
    assert swept
    assert_file_holds(store._file_path, store.list_peers())
    assert listing(directory) == ["peers.json"]


@pytest.mark.skipif(os.name == "nt", reason="symbolic links need a privilege on Windows")
def test_stale_cleanup_leaves_directories_and_links(store, tmp_path, clock):
    directory = store._file_path.parent
    elsewhere = write(tmp_path / "elsewhere.txt", "outside")
    age(elsewhere, 60)
    link = directory / temporary_name("peers.json", "111111111111")
    link.symlink_to(elsewhere)
    age(link, 60, follow_symlinks=False)
    folder = directory / temporary_name("peers.json", "222222222222")
    folder.mkdir()
    age(folder, 60)
    clock.advance(10 * MINUTE)
    store.update_peer("a", display_name="x")
    assert link.is_symlink() and folder.is_dir() and elsewhere.read_text() == "outside"


@pytest.mark.parametrize("step", ["listdir", "lstat", "unlink"])
@pytest.mark.parametrize("error", [PermissionError(13, "Permission denied"), RuntimeError("odd")],
                         ids=["PermissionError", "RuntimeError"])
def test_failed_cleanup_never_fails_the_save(store, monkeypatch, clock, step, error):
    directory = store._file_path.parent
    stale = age(write(directory / temporary_name("peers.json"), "x"), 60)
    real = getattr(os, step)

    def fail_on_stale(path, *args, **kwargs):
        if step == "listdir" or Path(path) == stale:
            raise error
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, step, fail_on_stale)
    clock.advance(10 * MINUTE)
    store.update_peer("a", display_name="x")
    monkeypatch.undo()
    assert stale.exists()
    assert_file_holds(store._file_path, store.list_peers())


def test_interrupt_while_cleaning_ends_the_save(store, monkeypatch, clock):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    watch = FileWatch(store._file_path)
    monkeypatch.setattr(os, "listdir", interrupted)
    clock.advance(10 * MINUTE)
    with pytest.raises(KeyboardInterrupt):
        store.update_peer("a", display_name="x")
    monkeypatch.undo()
    assert not watch.changed() and listing(store._file_path.parent) == ["peers.json"]


# --- long file names ------------------------------------------------------------

POSIX_NAMES = pytest.mark.skipif(os.name == "nt", reason="Windows counts UTF-16 units: see the faked platform below")


def name_of_bytes(size, letter="n", suffix=".json"):
    """A file name of exactly `size` encoded bytes."""
    unit = len(letter.encode())
    count, rest = divmod(size - len(suffix), unit)
    return letter * count + "x" * rest + suffix


@pytest.fixture
def temporaries(monkeypatch):
    """Records the temporary file name of every replace."""
    names = []
    real = os.replace

    def replace(src, dst, *args, **kwargs):
        names.append(Path(src).name)
        return real(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "replace", replace)
    return names


@POSIX_NAMES
@pytest.mark.parametrize("size", [200, 237, 238, 250, 255])
@pytest.mark.parametrize("letter", ["n", "ü", "東", "🚀"])
def test_long_file_names_save(tmp_path, temporaries, size, letter):
    name = name_of_bytes(size, letter)
    assert len(name.encode()) == size
    s = PeerStore(tmp_path / name)
    a = Peer("a", "k")
    s.add_peer(a)
    s.set_online("a", True)
    assert listing(tmp_path) == [name]
    assert_file_holds(tmp_path / name, [a])
    assert [p.agent_id for p in PeerStore(tmp_path / name).list_peers()] == ["a"]
    for tmp in temporaries:
        assert len(tmp.encode()) <= 255
    first, second = temporaries
    assert first[:-17] == second[:-17]  # one stem for every save of the file
    if size + 18 <= 255:
        assert first[1:-17] == name
    else:
        stem = first[1:-17]
        prefix, mark = stem.rsplit("~", 1)
        assert name.startswith(prefix) and len(mark) == 8 and len(first.encode()) >= 255 - 3


@POSIX_NAMES
def test_name_too_long_for_the_file_system_fails_as_a_plain_write_would(tmp_path):
    s = PeerStore(tmp_path / name_of_bytes(256))
    with pytest.raises(OSError) as info:
        s.add_peer(Peer("a", "k"))
    assert info.value.errno == errno.ENAMETOOLONG
    assert listing(tmp_path) == []


@POSIX_NAMES
def test_shortened_names_of_two_long_files_stay_apart(tmp_path, temporaries):
    common = "c" * 240
    for name in (common + "1.json", common + "2.json"):
        PeerStore(tmp_path / name).add_peer(Peer("a", "k"))
    assert temporaries[0][:-17] != temporaries[1][:-17]


@POSIX_NAMES
def test_stale_cleanup_recognises_shortened_names(tmp_path, temporaries, clock):
    name = name_of_bytes(250, "ü")
    s = PeerStore(tmp_path / name)
    s.add_peer(Peer("a", "k"))
    [used] = temporaries
    stem = used[:-17]
    stale = age(write(tmp_path / f"{stem}.abcdefabcdef.tmp", "x"), 11)
    fresh = age(write(tmp_path / f"{stem}.bcdefabcdefa.tmp", "x"), 1)
    clock.advance(10 * MINUTE)
    s.set_online("a", True)
    assert not stale.exists() and fresh.exists()


@POSIX_NAMES
@pytest.mark.parametrize("size, shortened", [(250, False), (251, False), (252, True), (255, True)])
def test_backup_of_a_long_name_falls_back_to_a_shortened_name(tmp_path, size, shortened):
    name = name_of_bytes(size, "é")
    path = write(tmp_path / name, "{")
    s = PeerStore(path)
    s.add_peer(Peer("a", "k"))
    [backup] = [n for n in listing(tmp_path) if n != name]
    if not shortened:
        assert backup == name + ".bak"
    else:
        prefix, rest = backup.rsplit("~", 1)
        assert name.startswith(prefix) and rest.endswith(".bak") and len(backup.encode()) <= 255
    assert (tmp_path / backup).read_bytes() == b"{"
    # With the first backup name taken, the numbered one is shortened too.
    write(path, "{{")
    t = PeerStore(path)
    t.add_peer(Peer("b", "k"))
    [numbered] = [n for n in listing(tmp_path) if n not in (name, backup)]
    assert numbered.endswith(".bak.1") and len(numbered.encode()) <= 255
    assert (tmp_path / numbered).read_bytes() == b"{{"


# --- Windows, with a faked platform -------------------------------------------

@pytest.fixture
def windows(monkeypatch):
    """The platform as Windows shows it to the save, and the sleeps it takes."""
    import sys
    import time
    sleeps = []
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(time, "sleep", sleeps.append)
    return sleeps


def replace_failing(monkeypatch, times):
    """os.replace that fails like Windows onto a file held open, `times` times."""
    calls = []
    real = os.replace

    def replace(src, dst, *args, **kwargs):
        calls.append(src)
        if len(calls) <= times:
            raise PermissionError(13, "The process cannot access the file because it is being used by another process")
        return real(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "replace", replace)
    return calls


@pytest.mark.parametrize("times", [1, 3, 7])
def test_windows_retries_a_replace_that_meets_an_open_handle(store, windows, monkeypatch, times):
    calls = replace_failing(monkeypatch, times)
    store.update_peer("a", display_name="again")
    assert len(calls) == times + 1
    assert len(windows) == times and sum(windows) <= 1.0
    assert windows == sorted(windows)  # waits grow
    assert_file_holds(store._file_path, store.list_peers())
    assert listing(store._file_path.parent) == ["peers.json"]


def test_windows_gives_up_after_about_a_second(store, windows, monkeypatch):
    watch = FileWatch(store._file_path)
    calls = replace_failing(monkeypatch, 10 ** 6)
    with pytest.raises(PermissionError):
        store.update_peer("a", display_name="again")
    assert sum(windows) == pytest.approx(1.0) and len(calls) == len(windows) + 1 < 20
    assert not watch.changed()
    assert listing(store._file_path.parent) == ["peers.json"]


@pytest.mark.parametrize("error", [PermissionError(13, "held"), OSError(28, "No space left on device")],
                         ids=["PermissionError", "OSError"])
def test_other_platforms_and_errors_do_not_retry(store, monkeypatch, error):
    # (A refused rename elsewhere is a folder's refusal: the text then goes
    # into the file, as write_text writes it.)
    import sys
    import time
    monkeypatch.setattr(sys, "platform", "linux")
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    calls = []

    def replace(src, dst, *args, **kwargs):
        calls.append(src)
        raise error

    monkeypatch.setattr(os, "replace", replace)
    if isinstance(error, PermissionError):
        store.update_peer("a", display_name="again")
        assert_file_holds(store._file_path, store.list_peers())
    else:
        with pytest.raises(type(error)):
            store.update_peer("a", display_name="again")
    assert len(calls) == 1 and sleeps == []


def test_windows_does_not_retry_other_errors(store, windows, monkeypatch):
    calls = []

    def replace(src, dst, *args, **kwargs):
        calls.append(src)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError):
        store.update_peer("a", display_name="again")
    assert len(calls) == 1 and windows == []


@pytest.fixture
def windows_unlink(monkeypatch):
    """os.unlink that refuses a read-only file, as Windows does."""
    real = os.unlink

    def unlink(path, *args, **kwargs):
        if not os.lstat(path).st_mode & 0o200:
            raise PermissionError(13, "Access is denied", str(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink)


def test_windows_failed_save_of_a_read_only_file_leaves_no_temporary_file(store, windows, windows_unlink,
                                                                         monkeypatch):
    path = store._file_path
    os.chmod(path, 0o444)
    replace_failing(monkeypatch, 10 ** 6)
    with pytest.raises(PermissionError):
        store.update_peer("a", display_name="again")
    assert listing(path.parent) == ["peers.json"]


def test_windows_removes_a_stale_read_only_temporary_file(store, windows, windows_unlink, clock):
    stale = age(write(store._file_path.parent / temporary_name("peers.json"), "x"), 60)
    os.chmod(stale, 0o444)
    clock.advance(10 * MINUTE)
    store.update_peer("a", display_name="again")
    assert listing(store._file_path.parent) == ["peers.json"]


@pytest.mark.parametrize("name, shortened", [
    # UTF-16 units, not bytes: each of these letters is one unit, two bytes.
    ("é" * 232 + ".json", False),
    ("é" * 233 + ".json", True),
    # A letter beyond the basic plane takes two units.
    ("🚀" * 116 + ".json", False),
    ("🚀" * 117 + ".json", True),
])
def test_windows_counts_utf16_units_of_the_temporary_name(tmp_path, windows, monkeypatch, peermod, name, shortened):
    opened = []

    class Stop(Exception):
        pass

    def record(file, *args, **kwargs):
        opened.append(Path(file).name)
        raise Stop

    s = PeerStore(tmp_path / name)
    monkeypatch.setattr(peermod, "open", record, raising=False)
    with pytest.raises(Stop):
        s.add_peer(Peer("a", "k"))
    [tmp] = opened
    units = len(tmp.encode("utf-16-le")) // 2
    assert units <= 255
    assert (tmp[1:-17] != name) == shortened
    if shortened:
        assert units >= 255 - 1 and name.startswith(tmp[1:-17].rsplit("~", 1)[0])


# --- the node replaced is the node looked at ---------------------------------

def swap_once(monkeypatch, step, path, to):
    """Puts a link to `to` in the place of `path`, as `ln -sf` from another
    process would, once: just after the save's first look at `path` (its
    first os.stat or os.lstat of it), or after the first os.<step>."""
    swapped = []

    def swap():
        swapped.append(True)
        link = path.with_name("new-link")
        os.symlink(to, link)
        os.replace(link, path)

    def wrapped(real, looks):
        def call(*args, **kwargs):
            result = real(*args, **kwargs)
            if not swapped and (not looks or (args and os.fspath(args[0]) == os.fspath(path))):
                swap()
            return result
        return call

    for name in (["stat", "lstat"] if step == "look" else [step]):
        monkeypatch.setattr(os, name, wrapped(getattr(os, name), step == "look"))
    return swapped


@pytest.fixture(params=["a file", "a link to a file"])
def swapped_store(request, tmp_path):
    """A store on scratch/peers.json, the peers file there or linked from
    another folder, with one peer saved."""
    path = tmp_path / "store" / "peers.json"
    path.parent.mkdir()
    first = tmp_path / "first" / "peers.json"
    if request.param == "a link to a file":
        if os.name == "nt":
            pytest.skip("symbolic links need a privilege on Windows")
        first.parent.mkdir()
        path.symlink_to(first)
    s = PeerStore(path)
    s.add_peer(Peer("a", "k"))
    return s


@pytest.mark.skipif(os.name == "nt", reason="symbolic links need a privilege on Windows")
@pytest.mark.parametrize("step", ["look", "fsync"], ids=["after the first look", "while writing"])
@pytest.mark.parametrize("kind", ["a socket", "a fifo", "another file"])
def test_a_path_swapped_for_a_link_between_the_looks_takes_the_new_nodes_road(tmp_path, monkeypatch,
                                                                            swapped_store, step, kind):
    import stat
    s, path = swapped_store, swapped_store._file_path
    node = tmp_path / "node"
    reader = keep = None
    if kind == "a socket":
        if not hasattr(__import__("socket"), "AF_UNIX"):
            pytest.skip("needs Unix sockets")
        keep = unix_socket(node)
    elif kind == "a fifo":
        if not hasattr(os, "mkfifo"):
            pytest.skip("needs FIFOs")
        os.mkfifo(node)
        reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK)  # so that a writer's open does not wait
    else:
        write(node, "{}")
    first = tmp_path / "first" / "peers.json"
    # A link swapped once the save has found the file it leads to leaves
    # that file the final target: the save is then a write that came first.
    earlier = step == "fsync" and first.exists()
    try:
        b = Peer("b", "k")
        swapped = swap_once(monkeypatch, step, path, node)
        if kind == "a socket" and not earlier:
            with pytest.raises(OSError) as ours:
                s.add_peer(b)
            monkeypatch.undo()
            with pytest.raises(OSError) as plain:
                path.write_text("{}", encoding="utf-8")
            assert type(ours.value) is type(plain.value) and str(ours.value) == str(plain.value)
        else:
            s.add_peer(b)
            monkeypatch.undo()
        if earlier:
            assert_file_holds(first, s.list_peers())
        elif kind == "a fifo":
            data = os.read(reader, 1 << 16)
            assert data == expected_bytes_of(data, s.list_peers())
        elif kind == "another file":
            assert_file_holds(node, s.list_peers())
        if kind == "a socket":
            assert stat.S_ISSOCK(os.lstat(node).st_mode)
        elif kind == "a fifo":
            assert stat.S_ISFIFO(os.lstat(node).st_mode)
        elif earlier:
            assert node.read_text() == "{}"
        assert swapped
        # The link stays as the swap left it, and nothing is left beside it.
        assert path.is_symlink() and Path(os.readlink(path)) == node
        assert listing(path.parent) == ["peers.json"]
        assert listing(tmp_path) == sorted(["store", "node"] + (["first"] if first.parent.exists() else []))
    finally:
        if reader is not None:
            os.close(reader)
        if keep is not None:
            keep.close()


def test_another_saves_replace_between_the_looks_is_replaced_in_turn(store, monkeypatch):
    # Another store's save replacing the file meanwhile is still a file's
    # road: the save replaces that file (keeping its permission bits), once.
    path = store._file_path
    real_fsync, replaced = os.fsync, []

    def fsync(fd):
        if not replaced:
            replaced.append(True)
            PeerStore(path).add_peer(Peer("other", "k"))
            os.chmod(path, 0o640)
        return real_fsync(fd)

    counted = []
    real_replace = os.replace

    def replace(*args, **kwargs):
        counted.append(args)
        return real_replace(*args, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    store.set_online("a", True)
    monkeypatch.undo()
    assert_file_holds(path, store.list_peers())
    assert len(counted) == 2  # the other store's, then ours
    if os.name != "nt":
        assert os.stat(path).st_mode & 0o777 == 0o640
    assert listing(path.parent) == ["peers.json"]


@pytest.mark.skipif(os.name == "nt", reason="Windows files have no POSIX permission bits")
@pytest.mark.parametrize("change, mode", [
    (lambda path: os.chmod(path, 0o600), 0o600),  # a chmod in place: the same file, new bits
    (lambda path: path.unlink(), 0o640),  # gone: a new file, with ordinary permissions
], ids=["chmod", "removed"])
def test_the_bits_kept_are_those_the_file_has_just_before_the_replace(store, monkeypatch, change, mode):
    # write_text keeps whatever bits the file has when it writes (or makes a
    # new file's): a file made private while a save writes stays private.
    path = store._file_path
    os.chmod(path, 0o644)
    real_fsync = os.fsync
    changed = []

    def fsync(fd):
        if not changed:
            changed.append(True)
            change(path)
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    old = os.umask(0o027)
    try:
        store.set_online("a", True)
    finally:
        os.umask(old)
    monkeypatch.undo()
    assert changed
    assert os.stat(path).st_mode & 0o7777 == mode
    assert_file_holds(path, store.list_peers())
    assert listing(path.parent) == ["peers.json"]


# --- a folder the agent cannot write -------------------------------------------

@pytest.fixture(params=["no new file", "no replace"])
def no_new_files(request, monkeypatch, peermod):
    """A folder that lets the agent write its files but make none (the
    save's open refuses to make a temporary file), or make files but not in
    the peers file's place (a sticky folder, the file another user's: the
    rename refuses)."""
    if request.param == "no replace":
        if os.name == "nt":
            pytest.skip("a sticky folder is POSIX's")

        def refused(src, dst, *args, **kwargs):
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr(os, "replace", refused)
        return
    real = open

    def guarded(file, mode="r", *args, **kwargs):
        if "x" in mode and os.fspath(file).endswith(".tmp"):
            raise PermissionError(13, "Permission denied", os.fspath(file))
        return real(file, mode, *args, **kwargs)

    monkeypatch.setattr(peermod, "open", guarded, raising=False)


@pytest.mark.parametrize("through_link", [False, True], ids=["itself", "through a link"])
@pytest.mark.parametrize("unreadable", [False, True], ids=["read", "unreadable"])
def test_a_folder_that_takes_no_new_file_gets_the_text_written_into_the_file(tmp_path, no_new_files,
                                                                             through_link, unreadable):
    file = write(tmp_path / "locked" / "peers.json", b"{{" if unreadable else peers_json({"agent_id": "a"}))
    path = file
    if through_link:
        if os.name == "nt":
            pytest.skip("symbolic links need a privilege on Windows")
        path = tmp_path / "links" / "peers.json"
        path.parent.mkdir()
        path.symlink_to(file)
    inode = os.stat(file).st_ino
    s = PeerStore(path)
    s.add_peer(Peer("b", "k"))
    s.set_online("b", True)
    # Written into, as write_text writes: the same file, nothing beside it
    # (no backup of an unreadable one either: the folder takes none).
    assert os.stat(file).st_ino == inode
    assert_file_holds(file, s.list_peers())
    assert listing(file.parent) == ["peers.json"]
    assert not hasattr(s, "_load_failed") and PeerStore(path).peer_count() == len(s.list_peers())


# Run as an unprivileged user, in a folder of root's (0555, or 1777: sticky)
# holding a file anyone may write (0666), and beside it one with no file yet.
UNPRIVILEGED_SAVE = """
import os, sys
os.setgid(65534)
os.setuid(65534)
sys.path.insert(0, sys.argv[1])
from pathlib import Path
from communication.peer import Peer, PeerStore
s = PeerStore(sys.argv[2])
s.add_peer(Peer("b", "k"))
print(s.peer_count())
ours = plain = None
try:
    PeerStore(sys.argv[3]).add_peer(Peer("c", "k"))
except OSError as e:
    ours = e
try:
    Path(sys.argv[3]).write_text("{}", encoding="utf-8")
except OSError as e:
    plain = e
print(type(ours) is type(plain) and str(ours) == str(plain), repr(ours))
"""


@pytest.fixture
def as_another_user():
    """A scratch folder others may enter, and `run(script, *args)`, which
    runs a child interpreter that becomes an unprivileged user."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    import shutil
    import subprocess
    import sys
    import tempfile
    import communication.peer
    root = Path(communication.peer.__file__).resolve().parent.parent
    scratch = Path(tempfile.mkdtemp())
    os.chmod(scratch, 0o755)

    def run(script, *args):
        done = subprocess.run([sys.executable, "-I", "-c", script, str(root), *map(str, args)],
                              capture_output=True, text=True, timeout=60)
        if "PermissionError" in done.stderr and "import" in done.stderr:
            pytest.skip("the build cannot be read by an unprivileged user here")
        assert done.returncode == 0, done.stderr
        return done

    yield scratch, run
    for folder in scratch.iterdir():
        os.chmod(folder, 0o755)
    shutil.rmtree(scratch)


@pytest.mark.parametrize("folder_mode, new_file", [(0o555, "True PermissionError"), (0o1777, "True None")],
                         ids=["unwritable", "sticky"])
def test_a_folder_of_another_user_for_real(as_another_user, folder_mode, new_file):
    scratch, run = as_another_user
    folder = scratch / "locked"
    file = write(folder / "peers.json", peers_json({"agent_id": "a"}))
    os.chmod(file, 0o666)
    os.chmod(folder, folder_mode)
    done = run(UNPRIVILEGED_SAVE, file, folder / "new.json")
    assert done.stdout.splitlines()[0] == "2"
    assert done.stdout.splitlines()[1].startswith(new_file), done.stdout
    assert [p["agent_id"] for p in json.loads(file.read_text(encoding="utf-8"))["peers"]] == ["a", "b"]
    assert sorted(set(listing(folder)) - {"new.json"}) == ["peers.json"]


# Saves once as an unprivileged user.
UNPRIVILEGED_ADD = """
import os, sys
os.setgid(65534)
os.setuid(65534)
sys.path.insert(0, sys.argv[1])
from communication.peer import Peer, PeerStore
PeerStore(sys.argv[2]).add_peer(Peer("b", "k"))
"""


@pytest.mark.parametrize("saver", ["root", "unprivileged"])
def test_a_file_of_another_owner_keeps_its_owner_and_group(as_another_user, saver):
    # write_text writes into the file: its owner and group stay, and so does
    # its readers' access. Root's save gives the new file the old owner; a
    # save that cannot writes into the file instead.
    scratch, run = as_another_user
    folder = scratch / "store"
    file = write(folder / "peers.json", peers_json({"agent_id": "a"}))
    owner = (65534, 65534) if saver == "root" else (0, 0)
    os.chown(file, *owner)
    os.chmod(file, 0o600 if saver == "root" else 0o666)
    if saver == "root":
        PeerStore(file).add_peer(Peer("b", "k"))
    else:
        os.chown(folder, 65534, 65534)
        run(UNPRIVILEGED_ADD, file)
    st = os.stat(file)
    assert (st.st_uid, st.st_gid) == owner
    assert st.st_mode & 0o7777 == (0o600 if saver == "root" else 0o666)
    assert [p["agent_id"] for p in json.loads(file.read_text(encoding="utf-8"))["peers"]] == ["a", "b"]
    assert listing(folder) == ["peers.json"]


# --- sweeps in shared folders ----------------------------------------------------

@pytest.fixture
def file_system_clock(monkeypatch, peermod):
    """A file system whose clock is `skew` seconds off this machine's: the
    files the save makes are stamped by it. Gives `stamp(path, minutes)`,
    which makes a file that many minutes old by that clock."""
    import time
    real = open
    skew = []

    def stamped(file, mode="r", *args, **kwargs):
        f = real(file, mode, *args, **kwargs)
        if "x" in mode:
            t = time.time() + skew[0]
            os.utime(file, (t, t))
        return f

    def set_skew(seconds):
        skew.append(seconds)
        monkeypatch.setattr(peermod, "open", stamped, raising=False)
        return lambda path, minutes: age(path, minutes - seconds / MINUTE)

    return set_skew


@pytest.mark.parametrize("skew", [-11 * MINUTE, 11 * MINUTE], ids=["behind", "ahead"])
def test_sweep_judges_ages_by_the_file_systems_clock(store, clock, file_system_clock, skew):
    # The writer of a live file elsewhere holds a lock this machine cannot
    # see (locks local to each machine): only its age can spare it.
    stamp = file_system_clock(skew)
    directory = store._file_path.parent
    live = stamp(write(directory / temporary_name("peers.json", "aaaaaaaaaaaa"), "live"), 1)
    stale = stamp(write(directory / temporary_name("peers.json", "bbbbbbbbbbbb"), "stale"), 11)
    clock.advance(10 * MINUTE)
    store.set_online("a", True)
    assert live.exists() and not stale.exists()
    assert listing(directory) == sorted(["peers.json", live.name])
    assert_file_holds(store._file_path, store.list_peers())


def nfs_flock(real):
    """flock as Linux's NFS client gives it: a byte-range lock underneath,
    refused on a descriptor open only for reading."""
    import fcntl

    def flock(fd, operation):
        if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
            raise OSError(errno.EBADF, "Bad file descriptor")
        return real(fd, operation)
    return flock


def no_lock(fd, operation):
    raise OSError(errno.ENOLCK, "No locks available")


# Leftovers by their age (minutes) and token; "held" is held by a live save.
LEFTOVERS = {"fresh": (1, "f" * 12), "stale": (11, "a" * 12), "held": (60, "b" * 12),
             "ancient": (2 * 24 * 60, "c" * 12)}


@pytest.mark.skipif(os.name == "nt", reason="Windows keeps an open file from removal itself")
@pytest.mark.parametrize("flock, removed", [
    ("real", {"stale", "ancient"}),
    ("nfs", {"stale", "ancient"}),
    # A lock that excludes nothing cannot spare a held file: age alone judges.
    ("no-op", {"stale", "held", "ancient"}),
    # No lock at all: only what no save can still be writing.
    ("ENOLCK", {"ancient"}),
    ("missing", {"ancient"}),
])
def test_sweep_with_each_kind_of_lock(store, clock, monkeypatch, flock, removed):
    fcntl = pytest.importorskip("fcntl")
    directory = store._file_path.parent
    paths = {name: age(write(directory / temporary_name("peers.json", token), name), minutes)
             for name, (minutes, token) in LEFTOVERS.items()}
    held = os.open(paths["held"], os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # its own open file: another save's lock
    try:
        if flock == "nfs":
            monkeypatch.setattr(fcntl, "flock", nfs_flock(fcntl.flock))
        elif flock == "no-op":
            monkeypatch.setattr(fcntl, "flock", lambda fd, operation: None)
        elif flock == "ENOLCK":
            monkeypatch.setattr(fcntl, "flock", no_lock)
        elif flock == "missing":
            monkeypatch.delattr(fcntl, "flock")
        clock.advance(10 * MINUTE)
        store.set_online("a", True)
        store.set_online("b", True)
    finally:
        monkeypatch.undo()
        os.close(held)
    assert {name for name, path in paths.items() if not path.exists()} == removed
    assert_file_holds(store._file_path, store.list_peers())
    assert [n for n in temporaries_in(directory) if n not in {p.name for p in paths.values()}] == []


@pytest.mark.skipif(os.name == "nt", reason="Windows keeps an open file from removal itself")
def test_sweep_falls_back_to_reading_a_file_it_may_not_write(store, clock, monkeypatch):
    # A read-only leftover (a save killed after it took the file's mode):
    # locked through a descriptor for reading where the system allows it.
    fcntl = pytest.importorskip("fcntl")
    stale = age(write(store._file_path.parent / temporary_name("peers.json"), "x"), 11)
    real_open = os.open
    opened = []

    def refusing(path, flags, *args, **kwargs):
        if Path(path) == stale:
            opened.append(flags & os.O_ACCMODE)
            if flags & os.O_ACCMODE != os.O_RDONLY:
                raise PermissionError(13, "Permission denied", os.fspath(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing)
    clock.advance(10 * MINUTE)
    store.set_online("a", True)
    assert opened == [os.O_RDWR, os.O_RDONLY] and not stale.exists()
