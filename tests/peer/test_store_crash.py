"""A save killed at any moment: the peers file is always whole, and what a
killed save leaves behind is cleaned away later.

A child process saves in a loop and is killed with SIGKILL after a random
delay. Before each step it prints the step's number, so the parent knows the
last step it started: the file must hold the document of that step or of the
one before.
"""
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import communication.peer
from communication.peer import Peer, PeerStore

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")

IMPORT_ROOT = Path(communication.peer.__file__).resolve().parent.parent
BASE_PEERS = 150
KILLS = 30

STEPS = '''
def step(store, k):
    # One save per step; the file grows, changes and shrinks in turn.
    if k % 3 == 1:
        store.add_peer(Peer(f"p{k}", "k" * (k % 97), added_at=float(k)))
    elif k % 3 == 2:
        store.update_peer("base0", display_name=f"step {k}")
    else:
        store.remove_peer(f"p{k - 2}")
'''

CHILD = '''
import sys
sys.path.insert(0, sys.argv[1])
from communication.peer import Peer, PeerStore
''' + STEPS + '''
store = PeerStore(sys.argv[2])
print("ready", flush=True)
k = 0
while True:
    k += 1
    print(k, flush=True)
    step(store, k)
'''


def base_ids(count):
    return [f"base{i}" for i in range(count)]


def expected(k, base):
    """(ids, display name of base0) after steps 1..k on a file holding `base`."""
    ids = list(base)
    name = "" if base else None
    for j in range(1, k + 1):
        if j % 3 == 1:
            ids.append(f"p{j}")
        elif j % 3 == 2 and base:
            name = f"step {j}"
        elif j % 3 == 0:
            ids.remove(f"p{j - 2}")
    return ids, name


def state_of(text):
    doc = json.loads(text)
    peers = doc["peers"]
    names = [p["display_name"] for p in peers if p["agent_id"] == "base0"]
    return [p["agent_id"] for p in peers], (names[0] if names else None)


def run_and_kill(path, delay):
    """Starts the saving child, kills it `delay` seconds after it is ready;
    returns the number of the last step it started."""
    proc = subprocess.Popen([sys.executable, "-I", "-c", CHILD, str(IMPORT_ROOT), str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline()
        assert ready == "ready\n", proc.stderr.read()
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        # Through the same buffered readers as the first line.
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == -signal.SIGKILL, err
    started = [int(line) for line in out.splitlines() if line.isdigit()]
    return started[-1] if started else 0


def temporaries(directory):
    return [n for n in os.listdir(directory) if n.startswith(".") and n.endswith(".tmp")]


def seeded_store(path):
    path.unlink(missing_ok=True)
    s = PeerStore(path)
    for agent_id in base_ids(BASE_PEERS):
        s._peers[agent_id] = Peer(agent_id, "key " * 20, "", 1.0)
    s._save()
    return s


def test_killed_saves_leave_a_whole_file_and_their_leftovers_are_cleaned(tmp_path, clock):
    rng = random.Random()
    path = tmp_path / "peers.json"
    base = base_ids(BASE_PEERS)
    for kill in range(KILLS):
        seeded_store(path)
        started = run_and_kill(path, rng.uniform(0, 0.03))
        text = path.read_text(encoding="utf-8")
        allowed = [expected(k, base) for k in {max(started - 1, 0), started}]
        assert state_of(text) in allowed, f"kill {kill} after step {started}"
        assert PeerStore(path).peer_count() == len(state_of(text)[0])

    left = temporaries(tmp_path)
    # Fresh leftovers may belong to a save still running: a save keeps them.
    s = PeerStore(path)
    s.set_online("base1", True)
    assert temporaries(tmp_path) == left
    for name in left:
        old = time.time() - 11 * 60
        os.utime(tmp_path / name, (old, old))
    clock.advance(10 * 60)  # the store looks again ten minutes after it last looked
    s.set_online("base1", False)
    assert temporaries(tmp_path) == []
    assert sorted(os.listdir(tmp_path)) == ["peers.json"]


def test_killed_first_save_after_an_unreadable_load_never_loses_the_file(tmp_path):
    rng = random.Random()
    original = b'{"peers": [{"agent_id": "lost", "public_key": "' + b"k" * 20000 + b'"'
    path = tmp_path / "peers.json"
    backup = tmp_path / "peers.json.bak"
    for kill in range(KILLS):
        for name in os.listdir(tmp_path):
            os.unlink(tmp_path / name)
        path.write_bytes(original)
        started = run_and_kill(path, rng.uniform(0, 0.004))
        where = f"kill {kill} after step {started}"
        assert path.is_file(), where
        data = path.read_bytes()
        backups = [tmp_path / n for n in os.listdir(tmp_path) if ".bak" in n]
        if data == original:
            # Not yet replaced: a backup beside it does no harm.
            assert all(b.read_bytes() == original for b in backups), where
            assert PeerStore(path).peer_count() == 0
        else:
            allowed = [expected(k, []) for k in {max(started - 1, 1), started}]
            assert state_of(data.decode("utf-8")) in allowed, where
            assert backups == [backup] and backup.read_bytes() == original, where
            assert PeerStore(path).peer_count() == len(state_of(data.decode("utf-8"))[0])
