"""Saves at scale: the clean-up of stale temporary files does not list the
folder on every save, the folder is synced after the replace, and a long
text goes to the file in pieces."""
import errno
import json
import os
import sys
import types

import pytest

from communication.peer import Peer, PeerStore

from peer_helpers import FileWatch, assert_file_holds

NOW = 1766500000.25
PIECE = 2**20  # the size the save's pieces keep to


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
    fail(step, errno) makes the folder's open or fsync raise instead."""
    events = []
    failing = {}
    real = {name: getattr(os, name) for name in ("replace", "open", "fsync", "close")}
    folders = {}

    def replace(src, dst, *args, **kwargs):
        events.append(("replace", os.fspath(dst)))
        return real["replace"](src, dst, *args, **kwargs)

    def open_(path, flags, *args, **kwargs):
        if os.path.isdir(path):
            if "open" in failing:
                events.append(("open failed", os.fspath(path)))
                raise OSError(failing["open"], os.strerror(failing["open"]))
            fd = real["open"](path, flags, *args, **kwargs)
            folders[fd] = os.fspath(path)
            events.append(("open", os.fspath(path), flags))
            return fd
        return real["open"](path, flags, *args, **kwargs)

    def fsync(fd):
        if fd in folders:
            events.append(("fsync folder", folders[fd]))
            if "fsync" in failing:
                raise OSError(failing["fsync"], os.strerror(failing["fsync"]))
        else:
            events.append(("fsync file",))
        return real["fsync"](fd)

    def close(fd):
        if fd in folders:
            events.append(("close folder", folders.pop(fd)))
        return real["close"](fd)

    for name, fake in (("replace", replace), ("open", open_), ("fsync", fsync), ("close", close)):
        monkeypatch.setattr(os, name, fake)
    return types.SimpleNamespace(events=events, fail=failing.__setitem__, folders=folders)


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
    """Wraps each file the save opens; records the sizes of its writes and
    makes the write numbered `fail_at` (if set) raise."""
    from communication import peer
    files = []
    real_open = open

    class Recorded:
        fail_at = None

        def __init__(self, file, name):
            self._file, self.name, self.writes = file, name, []

        def write(self, data):
            self.writes.append(len(data))
            if len(self.writes) == Recorded.fail_at:
                raise OSError(errno.ENOSPC, "No space left on device")
            return self._file.write(data)

        def __getattr__(self, name):
            return getattr(self._file, name)

    def recording_open(file, *args, **kwargs):
        f = Recorded(real_open(file, *args, **kwargs), os.fspath(file))
        files.append(f)
        return f

    monkeypatch.setattr(peer, "open", recording_open, raising=False)
    return types.SimpleNamespace(files=files, fail_at=lambda n: setattr(Recorded, "fail_at", n))


@pytest.mark.parametrize("n", [2000, 12000])
def test_a_long_text_goes_in_pieces_and_equals_json_dumps(store_dir, fixed_time, opened, n):
    s = filled(store_dir, n)
    s._save()
    expected = dumps_of(s)
    assert (store_dir / "peers.json").read_bytes() == expected
    [f] = opened.files
    assert sum(f.writes) == len(expected)
    # Pieces of about a MiB each: full but for the last token's room, and the end.
    assert max(f.writes) <= PIECE
    assert all(size > PIECE - 4096 for size in f.writes[:-1])
    assert (len(f.writes) > 1) == (len(expected) > PIECE)
    assert listing(store_dir) == ["peers.json"]


@pytest.mark.parametrize("fail_at", [1, 2, 4])
def test_a_write_error_midway_leaves_the_old_file_and_no_temporary_file(store_dir, fixed_time, opened, fail_at):
    s = filled(store_dir, 12000)
    s._save()
    watch = FileWatch(store_dir / "peers.json")
    s._peers["agent-000001"].online = True
    opened.fail_at(fail_at)
    with pytest.raises(OSError) as info:
        s._save()
    assert info.value.errno == errno.ENOSPC
    assert len(opened.files[-1].writes) == fail_at
    assert not watch.changed()
    assert listing(store_dir) == ["peers.json"]


def test_a_value_refused_after_the_first_pieces_gives_json_dumps_text(store_dir, fixed_time, opened):
    s = filled(store_dir, 12000)
    # A key json.dumps turns into a string, which the native writer leaves to it.
    s._peers["agent-011999"].permissions = {1: True}
    s._save()
    assert (store_dir / "peers.json").read_bytes() == dumps_of(s)
    first, second = opened.files
    assert len(first.writes) > 1  # pieces went to a temporary file, removed since
    assert first.name != second.name and len(second.writes) == 1
    assert listing(store_dir) == ["peers.json"]


def test_a_value_without_json_form_after_the_first_pieces_fails_and_keeps_the_file(store_dir, fixed_time, opened):
    s = filled(store_dir, 12000)
    s._save()
    watch = FileWatch(store_dir / "peers.json")
    s._peers["agent-011999"].public_key = object()
    with pytest.raises(TypeError, match="not JSON serializable"):
        s._save()
    assert not watch.changed()
    assert listing(store_dir) == ["peers.json"]


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the peak from /proc (Linux)")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer holds freed memory back (its quarantine): the peak is its own")
def test_peak_memory_of_a_large_save_grows_by_a_few_pieces(child):
    """The whole text (36 MB here) is never held: the peak resident memory
    grows by the snapshot's references and a piece or two."""
    result = child("""
        import gc
        from communication.peer import Peer, PeerStore
        import tempfile

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))

        s = PeerStore(tempfile.mkdtemp() + "/peers.json")
        for i in range(100_000):
            s._peers[f"agent-{i:05d}"] = Peer(f"agent-{i:05d}", "ed25519:" + f"{i:016x}" * 4,
                                              f"Peer {i} – Zoë", 1766400000.0 + i)
        s._save()
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmHWM")
        s._save()
        print(status("VmHWM") - before)
    """)
    assert result.returncode == 0, result.stderr
    growth = int(result.stdout.split()[-1])
    assert growth <= 12 * 2**20, f"peak grew by {growth / 2**20:.1f} MiB"
