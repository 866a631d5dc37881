"""unittest.mock with the native methods: what autospec cannot do with them,
and the two patterns the README gives for tests of host code instead."""
from typing import Protocol
from unittest import mock

import pytest


def register(store, peermod, agent_id):
    """Host code under test."""
    return store.add_peer(peermod.Peer(agent_id, "key"))


def test_autospec_sees_no_self_and_no_signature(peermod, store_dir):
    # The limitation the README states: if these start to hold, it is out of date.
    with mock.patch.object(peermod.PeerStore, "add_peer", autospec=True) as add:
        register(peermod.PeerStore(store_dir), peermod, "a")
    assert len(add.call_args.args) == 1  # no self
    loose = mock.create_autospec(peermod.PeerStore, instance=True)
    loose.add_peer()  # a wrong argument count passes


def test_patching_the_method_with_a_plain_mock(peermod, store_dir):
    with mock.patch.object(peermod.PeerStore, "add_peer", side_effect=lambda peer: peer.agent_id == "a") as add:
        assert register(peermod.PeerStore(store_dir), peermod, "a") is True
    assert add.call_args.args[0].agent_id == "a"
    assert not (store_dir / "peers.json").exists()  # the real method never ran


def test_autospec_of_a_protocol_checks_the_calls(peermod):
    class PeerRegistry(Protocol):
        def add_peer(self, peer: peermod.Peer) -> bool: ...

    store = mock.create_autospec(PeerRegistry, instance=True)
    store.add_peer.return_value = True
    assert register(store, peermod, "b") is True
    assert store.add_peer.call_args.args[0].agent_id == "b"
    with pytest.raises(TypeError, match="missing a required argument: 'peer'"):
        store.add_peer()
