"""Fixtures shared by the peer registry tests."""
import pytest


@pytest.fixture
def peermod():
    from communication import peer
    return peer


@pytest.fixture
def store_dir(tmp_path):
    d = tmp_path / "store"
    d.mkdir()
    return d


@pytest.fixture
def store(peermod, store_dir):
    """A store with two saved peers, "a" and "b"."""
    s = peermod.PeerStore(store_dir)
    s.add_peer(peermod.Peer("a", "key-a", "Alice"))
    s.add_peer(peermod.Peer("b", "key-b", "Bob"))
    return s


class Clock:
    """time.monotonic, moved on by `advance(seconds)` from the moment asked."""

    def __init__(self, real):
        self._real = real
        self._offset = 0.0

    def __call__(self):
        return self._real() + self._offset

    def advance(self, seconds):
        self._offset += seconds


@pytest.fixture
def clock(monkeypatch):
    import time
    fake = Clock(time.monotonic)
    monkeypatch.setattr(time, "monotonic", fake)
    return fake
