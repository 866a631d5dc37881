"""The room a save's text reserves after its first records, when those
records are no guide to the rest: far larger ones (the reservation is then
refused) or far smaller ones (the text outgrows it)."""
import json
import os
import sys

import pytest

ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# The child's store: 64 records with `first_name` as their display names,
# then `rest` with short ones; or with `long_keys` the second half's ids
# that many times longer.
MAKE_STORE = """
        import gc, json, os, resource, sys, tempfile
        from communication.peer import Peer, PeerStore

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))

        s = PeerStore(tempfile.mkdtemp() + "/peers.json")
"""


@pytest.mark.skipif(sys.platform != "linux", reason="limits the address space (Linux)")
@pytest.mark.skipif(ASAN, reason="AddressSanitizer's shadow memory needs an unlimited address space")
@pytest.mark.parametrize("limited", [False, True], ids=["as-it-comes", "address-space-limited"])
def test_a_reservation_the_system_refuses_leaves_the_native_writer_on(child, limited):
    """64 records with 1 MB names, then 20,000 small ones: the room asked
    for after the first 64 (tens of GB) is refused, and the text is written
    natively without it, never by json.dumps."""
    result = child(MAKE_STORE + f"""
        for i in range(20_064):
            name = "n" * 2**20 + str(i) if i < 64 else f"peer-{{i}}"
            s._peers[f"agent-{{i:06d}}"] = Peer(f"agent-{{i:06d}}", "k", name, 1.0)
        if {limited}:
            # Room for the text and its copies, not for the reservation.
            resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 2**30, resource.RLIM_INFINITY))
        dumps = []
        sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code.co_name == "dumps"
                       and dumps.append(frame.f_code.co_filename))
        s._save()
        sys.setprofile(None)
        data = s._file_path.read_bytes()
        assert data == json.dumps(json.loads(data), indent=2, ensure_ascii=False).encode(), "not json's bytes"
        assert len(json.loads(data)["peers"]) == 20_064
        print(len(dumps))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "0", "the save fell back to json.dumps"


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the peak from /proc (Linux)")
@pytest.mark.skipif(ASAN, reason="AddressSanitizer holds freed memory back (its quarantine): the peak is its own")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug build's allocator fills every block it hands out: the peak is its own")
def test_a_text_that_outgrows_its_reservation_stays_within_the_memory_bound(child):
    """100,000 peers, the second half's ids 100 times longer: the text
    (86 MB) outgrows the room its first records asked for, and its storage
    grows with one copy resident, not two: the peak grows by the text and
    at most 8 MiB beside it."""
    result = child(MAKE_STORE + """
        for i in range(100_000):
            key = f"agent-{i:05d}" * (100 if i >= 50_000 else 1)
            s._peers[key] = Peer(key, "ed25519:" + f"{i:016x}" * 4, f"Peer {i} – Zoë", 1766400000.0 + i)
        s._save()
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmHWM")
        s._save()
        print(status("VmHWM") - before, s._file_path.stat().st_size)
        data = s._file_path.read_bytes()
        assert data == json.dumps(json.loads(data), indent=2, ensure_ascii=False).encode(), "not json's bytes"
    """, timeout=300)
    assert result.returncode == 0, result.stderr
    growth, text = map(int, result.stdout.split()[-2:])
    assert text > 80 * 2**20
    assert growth <= text + 8 * 2**20, f"peak grew by {growth / 2**20:.1f} MiB for a {text / 2**20:.1f} MiB text"
