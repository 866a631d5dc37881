"""Times communication.peer against bench/plain_peer.py, row by row.

Each measurement runs in an interpreter process of its own (no warm caches
carried from one side to the other); the two sides alternate, one process
of each at a time, so that a noisy neighbour hits both alike. Files live on
tmpfs where there is one, so that the figures are the module's and not the
disk's. Every process runs on one and the same CPU: on a shared machine the
CPUs differ from moment to moment, and a side that lands on a slower one is
off by a third.

A process here runs in a fast or a slow mode, at random and for its whole
life (up to twice as slow), whichever side it is. So a time row takes the
fastest process of each side: with 9 a side, the chance that every process
of one side ran slow is below one in 500, while a median reads whichever
mode most processes drew. Prints per row that time of each side, their
ratio plain / ours (above 1: ours is faster) and the target. A ratio row
gives each side's own ratio of two times measured in one process (where the
mode cancels out), as the median over its processes, and the most that ours
may reach. A memory row gives the median growth of each side's peak
resident memory.

The rows after these time ours against bench/fast_peer.py, the plain
module rewritten on orjson and msgspec (from --fast-site, which make bench
provisions): a time row there gives its time over ours. A check first saves
the benchmark's records with both and compares the bytes, and loads the file
with both and compares the records; where orjson or msgspec cannot be had,
those rows say so and the rest run.

    python bench/bench.py --build build [--pairs 9] [--rows from_dict,...] [--fast-site DIR]
"""
import argparse
import ast
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name, what is timed, target ratio
ROWS = [
    ("peer_new", "Peer(...)", 0.95),
    ("to_dict", "to_dict", 1.1),
    ("from_dict", "from_dict", 3.2),
    ("get_peer", "get_peer, 1,000 peers", 1.2),
    ("list_peers", "list_peers, 1,000 peers", 1.4),
    ("list_peers_10", "list_peers, 10 peers", 1.8),
    ("get_online_peers", "get_online_peers, 1,000 peers", 1.0),
    ("set_online_save", "set_online + save, 1,000 peers", 4.0),
    ("add_peer_growing", "add_peer growing to 1,000, per add", 4.0),
    ("load_10000", "PeerStore() on a 10,000-peer file", 3.2),
    ("save_empty_folder", "save, 1 peer, alone in its folder", 0.9),
    ("save_busy_folder", "save, 1 peer, beside 100,000 files", 0.9),
    ("save_busy_over_alone", "save beside 100,000 files / alone", 1.5),
    ("save_100000", "save, 100,000 peers", 3.0),
    ("save_100000_over_raw", "save, 100,000 peers / raw write + fsyncs", 2.5),
    ("save_100000_memory", "save, 100,000 peers: peak growth - text", 8 * 2**20),
    ("load_100000", "PeerStore() on a 100,000-peer file", 2.7),
    ("get_online_first_100000", "first get_online_peers, 100,000 loaded", 1.0),
    ("get_online_peers_10", "get_online_peers, 10 peers", 1.0),
    ("get_online_peers_100000", "get_online_peers, 100,000 peers", 1.0),
    # A pattern of ordinary programs must leave the shortcuts on: each side's
    # time with the pattern over its time without, in one process.
    ("pattern_encoder_hints", "save, JSONEncoder attribute: on/off", 1.05),
    ("pattern_decoder_attribute", "load, JSONDecoder attribute: on/off", 1.05),
    ("pattern_path_helper", "load, Path helper method: on/off", 1.05),
    ("pattern_peer_counter_from_dict", "from_dict, Peer counter: on/off", 1.05),
    ("pattern_peer_counter_load", "load, Peer counter: on/off", 1.05),
    ("pattern_builtins_underscore", "from_dict, builtins._ written: on/off", 1.05),
    ("pattern_reload_json_save", "save, json reloaded: on/off", 1.05),
    ("pattern_reload_json_load", "load, json reloaded: on/off", 1.05),
    # Against the orjson + msgspec rewrite (bench/fast_peer.py).
    ("fast_save_1000", "save, 1,000 peers", 1.2),
    ("fast_save_10000", "save, 10,000 peers", 1.2),
    ("fast_save_100000", "save, 100,000 peers", 1.2),
    ("fast_load_1000", "PeerStore() on a 1,000-peer file", 1.2),
    ("fast_load_10000", "PeerStore() on a 10,000-peer file", 1.2),
    ("fast_load_100000", "PeerStore() on a 100,000-peer file", 1.2),
]
# Rows whose other side is the orjson + msgspec rewrite, not the plain module.
FAST_ROWS = {key for key, _, _ in ROWS if key.startswith("fast_")}
# Saves and loads timed per size: calls per run, runs.
FAST_LOOPS = {1000: (20, 7), 10000: (3, 5), 100_000: (1, 3)}
# The records the check compares both sides on: every row's records are
# the first n of these.
FAST_CHECK_PEERS = 100_000
# Rows that measure bytes, not seconds.
MEMORY_ROWS = {"save_100000_memory"}
# Rows whose target is an upper bound on ours, in the row's own unit (bytes
# beyond the text written: the text itself is made whole before the file is
# opened).
BOUND_ROWS = {"save_100000_memory"}
# Rows that measure a ratio of two times in one process; their target is
# an upper bound on ours.
RATIO_ROWS = {"save_busy_over_alone", "save_100000_over_raw", "pattern_encoder_hints", "pattern_decoder_attribute", "pattern_path_helper",
              "pattern_peer_counter_from_dict", "pattern_peer_counter_load", "pattern_builtins_underscore",
              "pattern_reload_json_save", "pattern_reload_json_load"}
BUSY_FILES = 100_000
# A ratio row (one process's ratio of two times, so its mode cancels out)
# takes fewer processes a side than a time row, and a pattern row fewer runs
# in each: with 9 and 9 the pattern rows alone took six of a run's fourteen
# minutes.
RATIO_PROCESSES = 5
PATTERN_RUNS = 5


def scratch_root():
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


# ---- the worker: one row, one side, one process -------------------------------

def make_peer(mod, i):
    return mod.Peer(
        agent_id=f"agent-{i:05d}",
        public_key="ed25519:" + f"{i * 2654435761 % 2**64:016x}" * 4,
        display_name=f"Peer {i} – Zoë" if i % 3 == 0 else f"peer-{i}",
        added_at=1766400000.0 + i * 1.618033988749895,
        last_seen=1766403600.0 + i * 0.7071067811865476 if i % 2 else 0.0,
        online=i % 2 == 0,
    )


def filled_store(mod, directory, n):
    store = mod.PeerStore(directory)
    for i in range(n):
        store._peers[f"agent-{i:05d}"] = make_peer(mod, i)
    return store


def peak_growth(fn):
    """Bytes by which the process's peak resident memory grows during fn()."""
    import gc
    gc.collect()
    try:
        # Resets the peak to what is resident now (Linux).
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        raise SystemExit("peak memory needs /proc/self/clear_refs (Linux)")

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise SystemExit(f"no {key} in /proc/self/status")

    before = status("VmHWM")
    fn()
    return status("VmHWM") - before


def timed(fn, number, repeat):
    """Median seconds per call of `number` calls, over `repeat` runs."""
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(number)
        runs.append((time.perf_counter() - t0) / number)
    return statistics.median(runs)


def worker(impl, row, build, fast_site):
    if impl == "ours":
        sys.path.insert(0, os.path.join(build, "python"))
        from communication import peer as mod
    elif impl == "fast":
        sys.path[:0] = [HERE, fast_site]
        import fast_peer as mod
    else:
        sys.path.insert(0, HERE)
        import plain_peer as mod
    if row == "fast_check":
        return fast_check(mod, build)
    tmp = tempfile.mkdtemp(prefix="peer-bench-", dir=scratch_root())
    try:
        return run_row(mod, row, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_row(mod, row, tmp):
    Peer = mod.Peer
    if row == "peer_new":
        def loop(n):
            for _ in range(n):
                Peer("agent-00001", "ed25519:abcdef", "Alice")
        return timed(loop, 20000, 9)
    if row == "to_dict":
        p = make_peer(mod, 3)
        def loop(n):
            for _ in range(n):
                p.to_dict()
        return timed(loop, 20000, 9)
    if row == "from_dict":
        d = make_peer(mod, 3).to_dict()
        def loop(n):
            for _ in range(n):
                Peer.from_dict(d)
        return timed(loop, 20000, 9)
    if row in ("get_peer", "list_peers", "get_online_peers", "list_peers_10"):
        if row == "list_peers_10":
            store = filled_store(mod, tmp, 10)
            fn = store.list_peers
            def loop(n):
                for _ in range(n):
                    fn()
            return timed(loop, 20000, 9)
        store = filled_store(mod, tmp, 1000)
        if row == "get_peer":
            ids = [f"agent-{i:05d}" for i in range(0, 1000, 7)]
            get = store.get_peer
            def loop(n):
                for _ in range(n):
                    for agent_id in ids:
                        get(agent_id)
            return timed(loop, 200, 9) / len(ids)
        fn = getattr(store, row)
        def loop(n):
            for _ in range(n):
                fn()
        return timed(loop, 500, 9)
    if row == "set_online_save":
        store = filled_store(mod, tmp, 1000)
        store._save()
        ids = [f"agent-{i:05d}" for i in range(0, 1000, 37)]
        def loop(n):
            for k in range(n):
                store.set_online(ids[k % len(ids)], k % 2 == 0)
        return timed(loop, 40, 7)
    if row == "add_peer_growing":
        peers = [make_peer(mod, i) for i in range(1000)]
        for p in peers:
            p.added_at = 0.0
        t0 = time.perf_counter()
        store = mod.PeerStore(os.path.join(tmp, "grow"))
        for p in peers:
            store.add_peer(p)
        return (time.perf_counter() - t0) / len(peers)
    if row == "load_10000":
        path = os.path.join(tmp, "peers.json")
        filled_store(mod, path, 10000)._save()
        def loop(n):
            for _ in range(n):
                mod.PeerStore(path)
        return timed(loop, 3, 5)
    if row in ("save_empty_folder", "save_busy_folder", "save_busy_over_alone"):
        def saving_store(name, others):
            folder = os.path.join(tmp, name)
            os.mkdir(folder)
            for i in range(others):
                os.close(os.open(os.path.join(folder, f"other-{i:06d}.dat"), os.O_CREAT | os.O_WRONLY, 0o644))
            store = filled_store(mod, os.path.join(folder, "peers.json"), 1)
            store._save()  # a store's first save may look for stale temporary files
            def loop(n):
                for _ in range(n):
                    store._save()
            return loop
        if row != "save_busy_over_alone":
            return timed(saving_store("folder", BUSY_FILES if row == "save_busy_folder" else 0), 100, 9)
        # Both in one process, round by round, so that the machine's mood
        # from one moment to the next is the same for both.
        alone, busy = saving_store("alone", 0), saving_store("busy", BUSY_FILES)
        return statistics.median(timed(busy, 100, 1) / timed(alone, 100, 1) for _ in range(9))
    if row in ("save_100000", "save_100000_memory"):
        store = filled_store(mod, os.path.join(tmp, "peers.json"), 100_000)
        store._save()
        if row == "save_100000_memory":
            growth = peak_growth(store._save)
            return float(growth - os.path.getsize(os.path.join(tmp, "peers.json")))
        def loop(n):
            for _ in range(n):
                store._save()
        return timed(loop, 1, 3)
    if row == "save_100000_over_raw":
        # The floor of a save: its very bytes written to a file of their
        # own, with the file's and the folder's fsync, as the save does.
        folder = os.path.join(tmp, "store")
        store = filled_store(mod, os.path.join(folder, "peers.json"), 100_000)
        store._save()
        with open(os.path.join(folder, "peers.json"), "rb") as f:
            data = f.read()
        raw_path = os.path.join(tmp, "raw.json")

        def raw(n):
            for _ in range(n):
                fd = os.open(raw_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                    os.fsync(fd)
                finally:
                    os.close(fd)
                dfd = os.open(tmp, os.O_RDONLY)
                try:
                    os.fsync(dfd)
                finally:
                    os.close(dfd)

        def save(n):
            for _ in range(n):
                store._save()
        # Round by round in one process, as for the busy folder.
        return statistics.median(timed(save, 1, 1) / timed(raw, 1, 1) for _ in range(3))
    if row == "load_100000":
        path = os.path.join(tmp, "peers.json")
        filled_store(mod, path, 100_000)._save()
        def loop(n):
            for _ in range(n):
                mod.PeerStore(path)
        return timed(loop, 1, 3)
    if row.startswith("get_online_"):
        n = {"get_online_first_100000": 100_000, "get_online_peers_10": 10, "get_online_peers_100000": 100_000}[row]
        if row == "get_online_first_100000":
            path = os.path.join(tmp, "peers.json")
            filled_store(mod, path, n)._save()
            store = mod.PeerStore(path)
            t0 = time.perf_counter()
            store.get_online_peers()
            return time.perf_counter() - t0
        store = filled_store(mod, tmp, n)
        fn = store.get_online_peers
        def loop(k):
            for _ in range(k):
                fn()
        return timed(loop, max(1, 200_000 // n), 9)
    if row.startswith("pattern_"):
        return pattern_ratio(mod, row, tmp)
    if row.startswith("fast_"):
        what, n = row[len("fast_"):].split("_")
        n = int(n)
        number, repeat = FAST_LOOPS[n]
        path = os.path.join(tmp, "store", "peers.json")
        store = filled_store(mod, path, n)
        store._save()
        if what == "save":
            def loop(k):
                for _ in range(k):
                    store._save()
        else:
            del store
            def loop(k):
                for _ in range(k):
                    mod.PeerStore(path)
        return timed(loop, number, repeat)
    raise SystemExit(f"unknown row {row!r}")


def fast_check(fast, build):
    """How the rewrite's file and records compare with ours: None when the
    bytes and the records are the same, else what differs."""
    import time as time_module
    sys.path.insert(0, os.path.join(build, "python"))
    from communication import peer as ours
    # Both read the same clock reading, so that the files can be equal.
    time_module.time = lambda: 1767225600.125
    tmp = tempfile.mkdtemp(prefix="peer-bench-", dir=scratch_root())
    try:
        files = {}
        for name, mod in (("fast", fast), ("ours", ours)):
            path = os.path.join(tmp, name, "peers.json")
            filled_store(mod, path, FAST_CHECK_PEERS)._save()
            with open(path, "rb") as f:
                files[name] = f.read()
        if files["fast"] != files["ours"]:
            a, b = files["fast"], files["ours"]
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            return (f"orjson's bytes differ from ours at byte {at} ({len(a)} against {len(b)} bytes): "
                    f"{a[max(0, at - 20):at + 20]!r} against {b[max(0, at - 20):at + 20]!r}")
        path = os.path.join(tmp, "ours", "peers.json")
        loaded = [[p.to_dict() for p in mod.PeerStore(path).list_peers()] for mod in (fast, ours)]
        if loaded[0] != loaded[1]:
            return "msgspec loads other records than ours from our file"
        return None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def pattern_ratio(mod, row, tmp):
    """Seconds per call with the row's pattern over seconds without, in one process."""
    import builtins
    import importlib
    import json
    import pathlib
    import types
    import typing
    path = os.path.join(tmp, "peers.json")
    store = filled_store(mod, path, 1000)
    store._save()
    d = make_peer(mod, 3).to_dict()
    Peer = mod.Peer
    # Without the pattern, the same writes go to a class and a module that no guard reads.
    Other = type("Other", (), {"count": 0})
    scratch = types.ModuleType("scratch")
    scratch.__dict__.update(vars(builtins))  # a namespace of the same size
    target = {"with": Other}

    def save(n):
        for _ in range(n):
            store._save()

    def load(n):
        for _ in range(n):
            mod.PeerStore(path)

    def from_dict_counted(n):
        owner = target["with"]
        for _ in range(n):
            owner.count += 1
            Peer.from_dict(d)

    def from_dict_underscore(n):
        owner = target["with"]
        for i in range(n):
            owner._ = i
            Peer.from_dict(d)

    def load_counted(n):
        owner = target["with"]
        for _ in range(n):
            owner.count += 1
            mod.PeerStore(path)

    def hints():
        class Encoder(json.JSONEncoder):
            level: int = 0
        typing.get_type_hints(Encoder)
        json.JSONEncoder.cache = {}

    def reload_json():
        importlib.reload(json)

    def counting():
        Peer.count = 0
        target["with"] = Peer

    def underscore():
        target["with"] = builtins
    if row == "pattern_builtins_underscore":
        target["with"] = scratch

    work, pattern, number = {
        "pattern_encoder_hints": (save, hints, 10),
        "pattern_decoder_attribute": (load, lambda: setattr(json.JSONDecoder, "extra", 1), 10),
        "pattern_path_helper": (load, lambda: setattr(pathlib.Path, "helper", lambda self: 1), 10),
        "pattern_peer_counter_from_dict": (from_dict_counted, counting, 10000),
        "pattern_peer_counter_load": (load_counted, counting, 10),
        "pattern_builtins_underscore": (from_dict_underscore, underscore, 10000),
        "pattern_reload_json_save": (save, reload_json, 10),
        "pattern_reload_json_load": (load, reload_json, 10),
    }[row]
    # Both times come from one process, so its mode cancels out: a few
    # short runs each are enough (the run's ten minutes are the limit).
    work(number)  # warm
    off = timed(work, number, PATTERN_RUNS)
    pattern()
    work(number)
    on = timed(work, number, PATTERN_RUNS)
    # The ratio, and the time a call gains with the pattern: a cost that
    # the pattern's own change puts on both sides alike shows there.
    return on / off, on - off


# ---- the runner ---------------------------------------------------------------

def bench_cpu():
    """The CPU every measurement runs on, or None where a process cannot be pinned."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    return max(os.sched_getaffinity(0))


def pinned(cpu):
    return None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))


def one(impl, row, build, cpu, fast_site=""):
    out = subprocess.run([sys.executable, __file__, "--worker", impl, row, "--build", build, "--fast-site", fast_site],
                         check=True, capture_output=True, text=True, preexec_fn=pinned(cpu)).stdout
    return ast.literal_eval(out.strip().splitlines()[-1])


def fast_side(build, fast_site, cpu):
    """(usable, what to say) of the orjson + msgspec rewrite."""
    if not fast_site:
        return False, "not available: no folder with orjson and msgspec (tools/provision-python.sh --bench-site failed)"
    probe = subprocess.run([sys.executable, "-c", "import orjson, msgspec"], capture_output=True, text=True,
                           env={**os.environ, "PYTHONPATH": fast_site})
    if probe.returncode != 0:
        last = (probe.stderr.strip().splitlines() or ["no message"])[-1]
        return False, f"not available: orjson and msgspec do not import from {fast_site} ({last})"
    differs = one("fast", "fast_check", build, cpu, fast_site)
    if differs:
        return True, differs
    return True, (f"on the bench's {FAST_CHECK_PEERS:,} records orjson writes the same bytes as ours "
                  "and msgspec loads equal records")


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if abs(seconds) >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def fmt_bytes(n):
    return f"{n / 2**20:7.2f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    # Processes a side per row, one of each side in turn.
    ap.add_argument("--pairs", type=int, default=int(os.environ.get("BENCH_PAIRS", "9")))
    ap.add_argument("--rows", default="")
    ap.add_argument("--worker", nargs=2, metavar=("IMPL", "ROW"))
    # Where orjson and msgspec are, for the rows against the rewrite on them.
    ap.add_argument("--fast-site", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.worker:
        print(repr(worker(args.worker[0], args.worker[1], build, args.fast_site)))
        return 0
    wanted = set(filter(None, args.rows.split(",")))
    rows = [r for r in ROWS if not wanted or r[0] in wanted]
    cpu = bench_cpu()
    print(f"files on {scratch_root() or tempfile.gettempdir()}; {args.pairs} processes a side per row "
          f"({min(args.pairs, RATIO_PROCESSES)} for a ratio row), the sides alternating; "
          + ("unpinned" if cpu is None else f"every process on CPU {cpu}") + "; "
          f"time rows: the fastest process of each side; ratio and memory rows: the median of each side; "
          f"\"on/off\" rows: {PATTERN_RUNS} runs of each time")
    print(f"{'operation':38} {'plain':>11} {'ours':>11} {'ratio':>6} {'target':>6}")
    below = skipped = 0
    fast_checked = False
    for key, label, target in rows:
        if key in FAST_ROWS and not fast_checked:
            fast_checked = True
            fast_ok, fast_note = fast_side(build, args.fast_site, cpu)
            print(f"against the plain module on orjson (save) and msgspec (load): {fast_note}")
            if fast_ok:
                print(f"{'operation':38} {'rewrite':>11} {'ours':>11} {'ratio':>6} {'target':>6}")
        if key in FAST_ROWS and not fast_ok:
            print(f"{label:38} {'not available':>23}", flush=True)
            skipped += 1
            continue
        other = "fast" if key in FAST_ROWS else "plain"
        plain, ours = [], []
        # A ratio within one process does not depend on the process's mode,
        # so its median needs fewer processes than a fastest time does.
        count = min(args.pairs, RATIO_PROCESSES) if key in RATIO_ROWS else args.pairs
        for _ in range(count):
            plain.append(one(other, key, build, cpu, args.fast_site))
            ours.append(one("ours", key, build, cpu, args.fast_site))
        gained = None
        if key.startswith("pattern_"):
            gained = statistics.median(g for _, g in plain), statistics.median(g for _, g in ours)
            plain, ours = [r for r, _ in plain], [r for r, _ in ours]
        if key in RATIO_ROWS or key in MEMORY_ROWS or key in BOUND_ROWS:
            p, o = statistics.median(plain), statistics.median(ours)
        else:
            p, o = min(plain), min(ours)
        if key in RATIO_ROWS or key in BOUND_ROWS:
            # The row's own figure, for each side (a ratio, or bytes): ours at most the target.
            missed = o > target
            if key in RATIO_ROWS:
                sides, limit = f"{p:9.2f} x {o:9.2f} x", f"{target:4.2f}"
            else:
                sides, limit = f"{fmt_bytes(p)} {fmt_bytes(o)}", f"{target / 2**20:3.0f}M"
            print(f"{label:38} {sides} {'':>6} {'<=':>2}{limit}"
                  f"{'  above target' if missed else ''}", flush=True)
            if gained is not None:
                print(f"{'  time a call gains with it':38} {fmt(gained[0])} {fmt(gained[1])}", flush=True)
            below += missed
            continue
        ratio = p / o if o > 0 else float("inf")
        mark = "" if ratio >= target else "  below target"
        below += ratio < target
        show = fmt_bytes if key in MEMORY_ROWS else fmt
        print(f"{label:38} {show(p)} {show(o)} {ratio:6.2f} {target:6.2f}{mark}", flush=True)
    print(f"{len(rows) - below - skipped} of {len(rows) - skipped} rows at target"
          + (f" ({skipped} not run)" if skipped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
