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
