"""Saves at scale: the clean-up of stale temporary files does not list the
folder on every save, the folder is synced after the replace, and a long
text is made whole, from one state of the store, before its file is
opened."""
import errno
import json
import os
import sys
import types

import pytest

from communication.peer import Peer, PeerStore

from peer_helpers import FileWatch, assert_file_holds

NOW = 1766500000.25


def listing(directory):
    return sorted(os.listdir(directory))


def stale_temporary(directory, token="0123456789ab"):
    path = directory / f".peers.json.{token}.tmp"
    path.write_text("x")
    old = __import__("time").time() - 11 * 60
    os.utime(path, (old, old))
    return path


@pytest.fixture
def listdirs(monkeypatch):
    """Counts the calls of os.listdir."""
    calls = []
    real = os.listdir

    def listdir(path=".", *args):
        calls.append(path)
        return real(path, *args)

    monkeypatch.setattr(os, "listdir", listdir)
    return calls


# --- the clean-up of stale temporary files ---------------------------------------

def test_cleanup_looks_at_a_stores_first_save_then_every_ten_minutes(store_dir, listdirs, clock):
    s = PeerStore(store_dir)
    s.add_peer(Peer("a", "k"))
    assert len(listdirs) == 1
    stale = stale_temporary(store_dir)
    for i in range(20):
        s.set_online("a", i % 2 == 0)
    clock.advance(9 * 60)
    s.set_online("a", True)
    assert len(listdirs) == 1 and stale.exists()
    clock.advance(60)
    s.set_online("a", False)
    assert len(listdirs) == 2 and not stale.exists()
    s.set_online("a", True)
    assert len(listdirs) == 2
    assert listing(store_dir) == ["peers.json"]


def test_each_store_looks_at_its_own_first_save(store_dir, listdirs):
    PeerStore(store_dir).add_peer(Peer("a", "k"))
    stale = stale_temporary(store_dir)
    PeerStore(store_dir).add_peer(Peer("b", "k"))
    assert len(listdirs) == 2 and not stale.exists()


@pytest.mark.parametrize("clock_fault", ["raises", "not a number"])
def test_a_clock_that_cannot_be_read_looks_every_time(store_dir, listdirs, monkeypatch, clock_fault):
    import time

    def monotonic():
        if clock_fault == "raises":
            raise RuntimeError("no clock")
        return "soon"

    s = PeerStore(store_dir)
    monkeypatch.setattr(time, "monotonic", monotonic)
    s.add_peer(Peer("a", "k"))
    stale = stale_temporary(store_dir)
    s.set_online("a", True)
    assert len(listdirs) == 2 and not stale.exists()
    assert_file_holds(store_dir / "peers.json", s.list_peers())


def test_a_store_that_refuses_the_mark_still_saves_and_looks_again(store_dir, listdirs):
    class Sealed(PeerStore):
        def __setattr__(self, name, value):
            if name not in ("_path", "_file_path", "_peers"):
                raise AttributeError(name)
            super().__setattr__(name, value)

    s = Sealed(store_dir)
    s.add_peer(Peer("a", "k"))
    s.set_online("a", True)
    assert len(listdirs) == 2
    assert_file_holds(store_dir / "peers.json", s.list_peers())


# --- the folder synced after the replace --------------------------------------------

@pytest.fixture
def syscalls(monkeypatch):
    """Records os.replace, os.open, os.fsync and os.close (calling through);
    fail(step, error) makes the folder's open, fsync or close raise instead
    (an errno number stands for the OSError it names), until clear()."""
    events = []
    failing = {}
    real = {name: getattr(os, name) for name in ("replace", "open", "fsync", "close")}
    folders = {}

    def raise_for(step):
        error = failing[step]
        if isinstance(error, int):
            raise OSError(error, os.strerror(error))
        raise error

    def replace(src, dst, *args, **kwargs):
        events.append(("replace", os.fspath(dst)))
        return real["replace"](src, dst, *args, **kwargs)

    def open_(path, flags, *args, **kwargs):
        if os.path.isdir(path):
            if "open" in failing:
                events.append(("open failed", os.fspath(path)))
                raise_for("open")
            fd = real["open"](path, flags, *args, **kwargs)
            folders[fd] = os.fspath(path)
            events.append(("open", os.fspath(path), flags))
            return fd
        return real["open"](path, flags, *args, **kwargs)

    def fsync(fd):
        if fd in folders:
            events.append(("fsync folder", folders[fd]))
            if "fsync" in failing:
                raise_for("fsync")
        else:
            events.append(("fsync file",))
        return real["fsync"](fd)

    def close(fd):
        if fd in folders:
            events.append(("close folder", folders.pop(fd)))
            if "close" in failing:
                real["close"](fd)
                raise_for("close")
        return real["close"](fd)

    for name, fake in (("replace", replace), ("open", open_), ("fsync", fsync), ("close", close)):
        monkeypatch.setattr(os, name, fake)
    return types.SimpleNamespace(events=events, fail=failing.__setitem__, clear=failing.clear, folders=folders)


def test_folder_is_synced_after_the_replace(store, syscalls):
    directory = os.fspath(store._file_path.parent)
    store.set_online("a", True)
    kinds = [e[0] for e in syscalls.events]
    assert kinds == ["fsync file", "replace", "open", "fsync folder", "close folder"]
    assert syscalls.events[2] == ("open", directory, os.O_RDONLY)
    assert syscalls.events[3:] == [("fsync folder", directory), ("close folder", directory)]
    assert syscalls.folders == {}


def test_the_folder_of_a_linked_file_is_the_targets(tmp_path, syscalls):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    (tmp_path / "link").mkdir()
    (real_dir / "peers.json").write_text("{}")
    (tmp_path / "link" / "peers.json").symlink_to(real_dir / "peers.json")
    PeerStore(tmp_path / "link").add_peer(Peer("a", "k"))
    assert ("fsync folder", os.fspath(real_dir)) in syscalls.events


@pytest.mark.parametrize("step, code", [
    ("open", errno.EACCES),
    ("fsync", errno.EINVAL),
    ("fsync", errno.ENOTSUP),
    ("fsync", errno.EBADF),
])
def test_a_refused_folder_sync_does_not_fail_the_save(store, syscalls, step, code):
    syscalls.fail(step, code)
    store.set_online("a", True)
    assert_file_holds(store._file_path, store.list_peers())
    assert listing(store._file_path.parent) == ["peers.json"]
    assert syscalls.folders == {}  # an opened folder is closed again


def test_a_failed_folder_sync_is_raised_after_the_replace(store, syscalls):
    syscalls.fail("fsync", errno.EIO)
    with pytest.raises(OSError) as info:
        store.set_online("a", True)
    assert info.value.errno == errno.EIO
    # The file was replaced already; only its durability is in doubt.
    assert_file_holds(store._file_path, store.list_peers())
    assert listing(store._file_path.parent) == ["peers.json"]
    assert syscalls.folders == {}


@pytest.mark.parametrize("step, error", [
    ("open", errno.EIO),
    ("fsync", errno.EIO),
    ("fsync", errno.ENOSPC),
    ("fsync", KeyboardInterrupt()),
    ("close", errno.EINTR),
])
def test_an_error_after_the_replace_leaves_no_failed_load_behind(store_dir, syscalls, step, error):
    unreadable = b'{"peers": ['
    (store_dir / "peers.json").write_bytes(unreadable)
    s = PeerStore(store_dir)
    syscalls.fail(step, error)
    with pytest.raises(BaseException) as info:
        s.add_peer(Peer("a", "k"))
    assert isinstance(info.value, KeyboardInterrupt if isinstance(error, BaseException) else OSError)
    syscalls.clear()
    # The file holds the new peers: the next saves keep no backup of it.
    assert_file_holds(s._file_path, s.list_peers())
    s.set_online("a", True)
    s.set_online("a", False)
    assert listing(store_dir) == ["peers.json", "peers.json.bak"]
    assert (store_dir / "peers.json.bak").read_bytes() == unreadable
    assert_file_holds(s._file_path, s.list_peers())


def test_windows_makes_no_folder_sync(store, syscalls, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    store.set_online("a", True)
    assert [e[0] for e in syscalls.events] == ["fsync file", "replace"]
    assert_file_holds(store._file_path, store.list_peers())


# --- a long text written in pieces --------------------------------------------------

@pytest.fixture
def fixed_time(monkeypatch):
    from communication import peer
    monkeypatch.setattr(peer, "time", types.SimpleNamespace(time=lambda: NOW))


def filled(directory, n):
    s = PeerStore(directory)
    for i in range(n):
        s._peers[f"agent-{i:06d}"] = Peer(f"agent-{i:06d}", "ed25519:" + "ab" * 40, f"Peer {i} – Zoë",
                                          1766400000.0 + i / 7, permissions={"send_messages": i % 2 == 0})
    return s


def dumps_of(store):
    document = {"peers": [p.to_dict() for p in store.list_peers()], "updated_at": NOW}
    return json.dumps(document, indent=2, ensure_ascii=False).replace("\n", os.linesep).encode("utf-8")


@pytest.fixture
def opened(monkeypatch):
    """Wraps each file the save opens; records the sizes of its writes (in bytes),
    makes the write numbered `fail_at` (if set) raise and calls the hook
    given to `on_write` (if any) before each write."""
    from communication import peer
    files = []
    real_open = open

    class Recorded:
        fail_at = None
        hook = None

        def __init__(self, file, name):
            self._file, self.name, self.writes = file, name, []

        def write(self, data):
            # In bytes as they reach the file: a replaced open is given text.
            self.writes.append(len(data.replace("\n", os.linesep).encode("utf-8") if isinstance(data, str) else data))
            if len(self.writes) == Recorded.fail_at:
                raise OSError(errno.ENOSPC, "No space left on device")
            if Recorded.hook is not None:
                Recorded.hook()
            return self._file.write(data)

        def __getattr__(self, name):
            return getattr(self._file, name)

    def recording_open(file, *args, **kwargs):
        f = Recorded(real_open(file, *args, **kwargs), os.fspath(file))
        files.append(f)
        return f

    monkeypatch.setattr(peer, "open", recording_open, raising=False)
    return types.SimpleNamespace(files=files, fail_at=lambda n: setattr(Recorded, "fail_at", n),
                                 on_write=lambda hook: setattr(Recorded, "hook", hook))


@pytest.mark.parametrize("n", [2000, 12000])
def test_a_long_text_is_made_whole_and_written_at_once(store_dir, fixed_time, opened, n):
    s = filled(store_dir, n)
    s._save()
    expected = dumps_of(s)
    assert (store_dir / "peers.json").read_bytes() == expected
    [f] = opened.files
    assert f.writes == [len(expected)]
    assert listing(store_dir) == ["peers.json"]


def test_a_write_error_leaves_the_old_file_and_no_temporary_file(store_dir, fixed_time, opened):
    s = filled(store_dir, 12000)
    s._save()
    watch = FileWatch(store_dir / "peers.json")
    s._peers["agent-000001"].online = True
    opened.fail_at(1)
    with pytest.raises(OSError) as info:
        s._save()
    assert info.value.errno == errno.ENOSPC
    assert not watch.changed()
    assert listing(store_dir) == ["peers.json"]


def test_a_value_the_native_writer_leaves_to_json_gives_json_dumps_text(store_dir, fixed_time, opened):
    s = filled(store_dir, 12000)
    # A key json.dumps turns into a string, which the native writer leaves to it.
    s._peers["agent-011999"].permissions = {1: True}
    s._save()
    assert (store_dir / "peers.json").read_bytes() == dumps_of(s)
    [f] = opened.files
    assert len(f.writes) == 1
    assert listing(store_dir) == ["peers.json"]


def test_a_value_without_json_form_fails_and_keeps_the_file(store_dir, fixed_time, opened):
    s = filled(store_dir, 12000)
    s._save()
    watch = FileWatch(store_dir / "peers.json")
    s._peers["agent-011999"].public_key = object()
    with pytest.raises(TypeError, match="not JSON serializable"):
        s._save()
    assert not watch.changed()
    assert listing(store_dir) == ["peers.json"]
    assert len(opened.files) == 1  # the failing save opened no file


# --- one state of the store in every file ----------------------------------------

CHANGES_DURING_THE_WRITE = {
    # Far into the text, and inside the records' own values: what the save
    # had still to encode, had it not made the whole text first.
    "a set put into a record": lambda s: s._peers["agent-011000"].permissions.update(x={1, 2}),
    "a value changed": lambda s: s._peers["agent-011000"].permissions.update(send_messages="late"),
    "a record emptied": lambda s: s._peers["agent-011999"].permissions.clear(),
}


@pytest.mark.parametrize("change", CHANGES_DURING_THE_WRITE.values(), ids=CHANGES_DURING_THE_WRITE.keys())
def test_records_changed_by_the_files_write_are_saved_as_they_were(store_dir, fixed_time, opened, change):
    s = filled(store_dir, 12000)
    expected = dumps_of(s)  # the text was ready before the file was opened
    opened.on_write(lambda: change(s))
    s._save()
    assert (store_dir / "peers.json").read_bytes() == expected
    assert listing(store_dir) == ["peers.json"]


def shared_flip(store, n):
    shared = {"send_messages": True, "receive_messages": True}
    for i in range(n):
        store._peers[f"agent-{i:06d}"] = Peer(f"agent-{i:06d}", "ed25519:" + "ab" * 40, "", 1.0,
                                              permissions=shared)

    def move(k):
        shared["send_messages"] = k % 2 == 0

    def holds(peers):
        # Every record shows the one value of the shared dict.
        return len({p["permissions"]["send_messages"] for p in peers}) == 1
    return move, holds


def token_move(store, n):
    permissions = [{"token": i == 0} for i in range(n)]
    for i in range(n):
        store._peers[f"agent-{i:06d}"] = Peer(f"agent-{i:06d}", "k", "", 1.0, permissions=permissions[i])
    where = [0]

    def move(k):
        # The next holder takes the token before the last lets it go.
        new = (where[0] * 7919 + k) % n
        permissions[new]["token"] = True
        if new != where[0]:
            permissions[where[0]]["token"] = False
        where[0] = new

    def holds(peers):
        return any(p["permissions"]["token"] for p in peers)
    return move, holds


@pytest.mark.parametrize("workload", [shared_flip, token_move], ids=["shared value flipped", "token moved"])
def test_a_save_writes_one_state_while_another_thread_changes_records(store_dir, workload):
    import threading
    import time
    s = PeerStore(store_dir)
    move, holds = workload(s, 100_000)
    stop = threading.Event()

    def mover():
        k = 0
        while not stop.is_set():
            k += 1
            move(k)
            time.sleep(0.0005)

    thread = threading.Thread(target=mover)
    thread.start()
    try:
        for attempt in range(6):
            s._save()
            peers = json.loads((store_dir / "peers.json").read_bytes())["peers"]
            assert len(peers) == 100_000
            assert holds(peers), f"save {attempt} mixes two states"
    finally:
        stop.set()
        thread.join()


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the peak from /proc (Linux)")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer holds freed memory back (its quarantine): the peak is its own")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug build's allocator fills every block it hands out, room never written to "
                           "as well: the peak is its own")
# The native writer makes the text and nothing else of its size. The general
# road (json.dumps, whenever a shortcut is off) first builds every record's
# dict, as the statement does: about 0.7 KiB a peer beside the text.
@pytest.mark.parametrize("road, beyond", [("native", 8 * 2**20), ("general", 80 * 2**20)])
def test_peak_memory_of_a_large_save_grows_by_its_text_and_little_more(child, road, beyond):
    """The whole text (36 MB here) is made before the file is opened, and
    nothing else of its size: the peak resident memory grows by the text's
    bytes and at most 8 MiB beside them (the snapshot's references among
    them); on the general road, by at most 80 MiB beside them."""
    result = child(f"""
        import gc, json, types
        from communication import peer as m
        from communication.peer import Peer, PeerStore
        import tempfile

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))

        if {road!r} == "general":  # a json that passes everything on: no shortcut
            m.json = types.SimpleNamespace(dumps=lambda *a, **k: json.dumps(*a, **k), loads=json.loads,
                                           JSONDecodeError=json.JSONDecodeError)
        s = PeerStore(tempfile.mkdtemp() + "/peers.json")
        for i in range(100_000):
            s._peers[f"agent-{{i:05d}}"] = Peer(f"agent-{{i:05d}}", "ed25519:" + f"{{i:016x}}" * 4,
                                              f"Peer {{i}} – Zoë", 1766400000.0 + i)
        s._save()
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmHWM")
        s._save()
        print(status("VmHWM") - before, s._file_path.stat().st_size)
    """)
    assert result.returncode == 0, result.stderr
    growth, text = map(int, result.stdout.split()[-2:])
    assert text > 30 * 2**20
    assert growth <= text + beyond, f"peak grew by {growth / 2**20:.1f} MiB for a {text / 2**20:.1f} MiB text"
