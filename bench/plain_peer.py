"""The peer registry written in plain Python, as a user would write it.

The benchmark's yardstick: the same records, the same file (an atomic save
with fsync, the permission bits kept, an unreadable file moved aside), the
same exact-type checks. Not shipped.
"""
import json
import os
import time
from dataclasses import dataclass, field, asdict
from pathlib import Path
from typing import Optional, List, Dict


def _exact(value, expected, param):
    if type(value) is not expected:
        raise TypeError(f"Argument '{param}' has incorrect type "
                        f"(expected {expected.__name__}, got {type(value).__name__})")


@dataclass
class Peer:
    """Represents a known remote/local agent peer."""
    agent_id: "str"
    public_key: "str"
    display_name: "str" = ""
    added_at: "float" = 0.0
    permissions: "Dict[str, bool]" = field(
        default_factory=lambda: {"send_messages": True, "receive_messages": True})
    last_seen: "float" = 0.0
    online: "bool" = False

    def to_dict(self) -> "dict":
        return {"agent_id": self.agent_id, "public_key": self.public_key,
                "display_name": self.display_name, "added_at": self.added_at,
                "permissions": self.permissions, "last_seen": self.last_seen,
                "online": self.online}

    @classmethod
    def from_dict(cls, data: "dict") -> "'Peer'":
        _exact(data, dict, "data")
        return cls(
            agent_id=data.get("agent_id", ""),
            public_key=data.get("public_key", ""),
            display_name=data.get("display_name", ""),
            added_at=data.get("added_at", 0.0),
            permissions=data["permissions"] if "permissions" in data
            else {"send_messages": True, "receive_messages": True},
            last_seen=data.get("last_seen", 0.0),
            online=data.get("online", False),
        )


class PeerStore:
    """Persistent store for known peers backed by a JSON file."""

    def __init__(self, store_path):
        self._path = Path(store_path)
        self._file_path = self._path if self._path.suffix else self._path / "peers.json"
        self._peers = {}
        self._load()

    def _load(self):
        if not self._file_path.exists():
            return
        try:
            data = json.loads(self._file_path.read_text(encoding="utf-8"))
            for element in data.get("peers", []):
                peer = Peer.from_dict(element)
                if peer.agent_id:
                    self._peers[peer.agent_id] = peer
        except (json.JSONDecodeError, IOError):
            self._peers = {}
            self._load_failed = True

    def _backup_unreadable(self, target):
        if not target.is_file():
            return None
        n = 0
        while True:
            candidate = target.with_name(f"{target.name}.bak" if n == 0 else f"{target.name}.bak.{n}")
            if not candidate.exists():
                target.rename(candidate)
                return candidate
            n += 1

    def _replace_atomically(self, target, text):
        for attempt in range(17):
            tmp = target.with_name(f".{target.name}.{os.urandom(6).hex()}.tmp")
            try:
                f = open(tmp, "x", encoding="utf-8")
                break
            except FileExistsError:
                if attempt == 16:
                    raise
        try:
            try:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            finally:
                f.close()
            try:
                os.chmod(tmp, target.stat().st_mode & 0o7777)
            except FileNotFoundError:
                pass
            os.replace(tmp, target)
        except BaseException:
            tmp.unlink()
            raise

    def _save(self):
        self._file_path.parent.mkdir(parents=True, exist_ok=True)
        document = {"peers": [p.to_dict() for p in self._peers.values()],
                    "updated_at": time.time()}
        file_path = self._file_path
        text = json.dumps(document, indent=2, ensure_ascii=False)
        target = file_path.resolve() if file_path.is_symlink() else file_path
        load_failed = getattr(self, "_load_failed", False)
        backup = self._backup_unreadable(target) if load_failed else None
        try:
            self._replace_atomically(target, text)
        except BaseException:
            if backup is not None:
                backup.rename(target)
            raise
        if load_failed:
            del self._load_failed

    def add_peer(self, peer: "Peer") -> "bool":
        if peer.agent_id in self._peers:
            return False
        if peer.added_at == 0.0:
            peer.added_at = time.time()
        self._peers[peer.agent_id] = peer
        self._save()
        return True

    def remove_peer(self, agent_id: "str") -> "bool":
        _exact(agent_id, str, "agent_id")
        if agent_id not in self._peers:
            return False
        del self._peers[agent_id]
        self._save()
        return True

    def get_peer(self, agent_id: "str") -> "Optional[Peer]":
        _exact(agent_id, str, "agent_id")
        return self._peers.get(agent_id)

    def update_peer(self, agent_id: "str", **fields) -> "bool":
        _exact(agent_id, str, "agent_id")
        peer = self._peers.get(agent_id)
        if not peer:
            return False
        for k, v in fields.items():
            if hasattr(peer, k):
                setattr(peer, k, v)
        self._save()
        return True

    def list_peers(self) -> "List[Peer]":
        return list(self._peers.values())

    def peer_count(self) -> "int":
        return len(self._peers)

    def set_online(self, agent_id: "str", online: "bool"):
        online = bool(online)
        _exact(agent_id, str, "agent_id")
        if agent_id in self._peers:
            peer = self._peers[agent_id]
            peer.online = online
            if online:
                peer.last_seen = time.time()
            self._save()

    def get_online_peers(self) -> "List[Peer]":
        return [p for p in self._peers.values() if p.online]
