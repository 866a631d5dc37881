"""
communication/peer.cpp - Peer Management
========================================
Manages known peers (other agents) with persistent JSON storage.
"""
# Type information for the compiled module communication.peer. The docstrings
# are the module's own (a test holds them equal to each object's __doc__).
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import Any, Self, TypedDict, Unpack

@dataclass
class Peer:
    """Represents a known remote/local agent peer."""
    agent_id: str
    public_key: str
    display_name: str = ""
    added_at: float = 0.0
    permissions: dict[str, bool] = ...
    """Unless given: a new {"send_messages": True, "receive_messages": True} for each record."""
    last_seen: float = 0.0
    online: bool = False
    def to_dict(self) -> dict[str, Any]:
        """Peer.to_dict(self) -> dict"""
    # `data` must be exactly a dict: subclasses are refused at run time.
    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        """Peer.from_dict(cls, data: dict) -> 'Peer'"""

# Not in the module: a type for annotations only, imported under
# `if TYPE_CHECKING:` (at run time the import fails). agent_id is left out:
# it is update_peer's own parameter, so it cannot also come as a keyword.
class PeerFields(TypedDict, total=False):
    """The fields update_peer may set, for a dict passed on as **fields.
    At run time a misspelt name is ignored and a value of another type is
    stored as it is."""
    public_key: str
    display_name: str
    added_at: float
    permissions: dict[str, bool]
    last_seen: float
    online: bool

class PeerStore:
    """Persistent store for known peers backed by a JSON file."""
    _path: Path
    _file_path: Path
    _peers: dict[str, Peer]
    def __init__(self, store_path: str | PathLike[str]) -> None:
        """PeerStore.__init__(self, store_path: str | Path)"""
    def _load(self) -> None:
        """PeerStore._load(self)

Load peers from disk."""
    def _save(self) -> None:
        """PeerStore._save(self)

Save peers to disk."""
    def add_peer(self, peer: Peer) -> bool:
        """PeerStore.add_peer(self, peer: Peer) -> bool

Add a peer. Returns False if already exists."""
    # Each `agent_id` must be exactly a str: subclasses are refused at run time.
    def remove_peer(self, agent_id: str) -> bool:
        """PeerStore.remove_peer(self, agent_id: str) -> bool

Remove a peer by agent_id. Returns False if not found."""
    def get_peer(self, agent_id: str) -> Peer | None:
        """PeerStore.get_peer(self, agent_id: str) -> Optional[Peer]

Get a peer by agent_id."""
    def update_peer(self, agent_id: str, **fields: Unpack[PeerFields]) -> bool:
        """PeerStore.update_peer(self, agent_id: str, **fields) -> bool

upperdate fields on an existing peer. Returns False if not found."""
    def list_peers(self) -> list[Peer]:
        """PeerStore.list_peers(self) -> List[Peer]

Return all peers."""
    def peer_count(self) -> int:
        """PeerStore.peer_count(self) -> int

Return the number of stored peers."""
    def set_online(self, agent_id: str, online: bool) -> None:
        """PeerStore.set_online(self, agent_id: str, online: bool)

Mark a peer as online/offline."""
    def get_online_peers(self) -> list[Peer]:
        """PeerStore.get_online_peers(self) -> List[Peer]

Return peers currently marked as online."""
