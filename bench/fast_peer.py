"""The plain registry rewritten on orjson (save) and msgspec (load).

The second yardstick of the benchmark: what a host developer who wants
speed would write. The records stay plain_peer's data class; orjson writes
them as they are (no to_dict) and msgspec decodes the file straight into
them. The save takes the same durable steps as the module: the text goes to
a temporary file beside the file, which is synced, keeps the file's
permission bits and replaces the file in one step; then the folder is
synced. Not shipped; needs orjson and msgspec on sys.path.
"""
import dataclasses
import os
import time
from typing import List

import msgspec
import orjson

import plain_peer
from plain_peer import Peer


@dataclasses.dataclass
class _File:
    peers: List[Peer] = dataclasses.field(default_factory=list)
    updated_at: float = 0.0


_decoder = msgspec.json.Decoder(_File)


def _sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class PeerStore(plain_peer.PeerStore):
    def _load(self):
        if not self._file_path.exists():
            return
        try:
            document = _decoder.decode(self._file_path.read_bytes())
            for peer in document.peers:
                if peer.agent_id:
                    self._peers[peer.agent_id] = peer
        except (msgspec.DecodeError, IOError):
            self._peers = {}
            self._load_failed = True

    # The twin's steps with bytes and the folder's sync: the twin itself
    # stays as the statement is written (the suite holds the module's
    # reads and calls against it), so this is a copy, not a hook in it.
    def _replace_atomically(self, target, data):
        for attempt in range(17):
            tmp = target.with_name(f".{target.name}.{os.urandom(6).hex()}.tmp")
            try:
                f = open(tmp, "xb")
                break
            except FileExistsError:
                if attempt == 16:
                    raise
        try:
            try:
                f.write(data)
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
        _sync_folder(target.parent)

    def _save(self):
        self._file_path.parent.mkdir(parents=True, exist_ok=True)
        data = orjson.dumps({"peers": list(self._peers.values()), "updated_at": time.time()},
                            option=orjson.OPT_INDENT_2)
        target = self._file_path.resolve() if self._file_path.is_symlink() else self._file_path
        load_failed = getattr(self, "_load_failed", False)
        backup = self._backup_unreadable(target) if load_failed else None
        try:
            self._replace_atomically(target, data)
        except BaseException:
            if backup is not None:
                backup.rename(target)
            raise
        if load_failed:
            del self._load_failed
