"""What a load's cost per record does from 10,000 to 100,000 records, and
whether it is ours or the memory system's.

Times, per record, the module's load (PeerStore() on a file the module
wrote) against a probe that only makes the same objects: pickle.loads of
the same records keyed by agent id, each record made as the module makes
one (object.__new__, then one attribute store per field in field order), with
its three strings, two floats and permissions dict; no file and no JSON.
Each with the cyclic collector on and off (gc.disable()), and the minor page
faults per record (fresh pages from the kernel). Beside them, the read of
the load's file into one bytes object alone, the part of the load that the
probe lacks. The time spent in collections (gc.callbacks, from start to
stop) is shown apart: the module's reader runs no bytecode, so the
collections its allocations call for wait until it returns, and then one
collection walks every record made. Where the probe's time per
record grows as the load's does, the growth is the memory system's (the
records outgrowing the caches, the collector traversing them, fresh pages),
not the reader's: an instruction count of the load (callgrind) stays the
same per record.

Each figure is the fastest of --processes interpreter processes a kind,
alternating, all on one CPU, each timing a few runs; files on /dev/shm.

    python bench/load_growth.py --build build [--processes 5]
"""
import argparse
import ast
import copyreg
import gc
import io
import os
import pickle
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (10_000, 100_000)
KINDS = ("load", "load, gc off", "probe", "probe, gc off", "file read")


def probe_blob(mod, n):
    """The records of a filled store, pickled so that a load makes each one
    as the module's reader does: object.__new__, then setattr per field."""
    import bench
    peer_class = mod.Peer
    fields = [f.name for f in __import__("dataclasses").fields(peer_class)]

    def reduce(record):
        return copyreg.__newobj__, (peer_class,), (None, {name: getattr(record, name) for name in fields})

    store = bench.filled_store(mod, os.path.join(tempfile.gettempdir(), "unused"), n)
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol=5)
    pickler.dispatch_table = {**copyreg.dispatch_table, peer_class: reduce}
    pickler.dump(store._peers)
    return out.getvalue()


def worker(kind, n, build):
    sys.path[:0] = [HERE, os.path.join(build, "python")]
    import bench
    from communication import peer as mod
    tmp = tempfile.mkdtemp(prefix="load-growth-", dir=bench.scratch_root())
    try:
        path = os.path.join(tmp, "peers.json")
        if kind.startswith("load"):
            bench.filled_store(mod, path, n)._save()
            run = lambda: mod.PeerStore(path)
        elif kind == "file read":
            bench.filled_store(mod, path, n)._save()

            def run():
                with open(path, "rb") as f:
                    return f.read()
        else:
            blob = probe_blob(mod, n)
            run = lambda: pickle.loads(blob)
        if kind.endswith("gc off"):
            gc.disable()
        collecting = []  # the clock at each collection's start and stop, in turn

        def watch(phase, info):
            collecting.append(time.perf_counter())
        gc.callbacks.append(watch)
        best = None
        for _ in range(3):
            collecting.clear()
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            t0 = time.perf_counter()
            made = run()
            seconds = time.perf_counter() - t0
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
            collected = sum(stop - start for start, stop in zip(collecting[0::2], collecting[1::2]))
            del made
            if best is None or seconds < best[0]:
                best = (seconds, faults, collected)
        gc.callbacks.remove(watch)
        return best[0] / n, best[1] / n, best[2] / n
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--processes", type=int, default=5)
    ap.add_argument("--worker", nargs=2, metavar=("KIND", "N"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.worker:
        print(repr(worker(args.worker[0], int(args.worker[1]), build)))
        return 0
    sys.path.insert(0, HERE)
    import bench
    cpu = bench.bench_cpu()
    best = {}
    for _ in range(args.processes):
        for n in SIZES:
            for kind in KINDS:
                out = subprocess.run([sys.executable, __file__, "--worker", kind, str(n), "--build", build],
                                     check=True, capture_output=True, text=True,
                                     preexec_fn=bench.pinned(cpu)).stdout
                per_record, faults, collecting = ast.literal_eval(out.strip().splitlines()[-1])
                if (kind, n) not in best or per_record < best[kind, n][0]:
                    best[kind, n] = (per_record, faults, collecting)
    small, large = SIZES
    print(f"fastest of {args.processes} processes a kind; per record, at {small:,} and {large:,} records")
    print(f"{'':16} {f'{small:,}':>10} {f'{large:,}':>10} {'growth':>7} {'faults':>13} {'in collections':>21}")
    for kind in KINDS:
        a, b = best[kind, small], best[kind, large]
        print(f"{kind:16} {a[0] * 1e9:7.0f} ns {b[0] * 1e9:7.0f} ns {b[0] / a[0]:6.2f}x"
              f" {a[1]:6.3f} {b[1]:6.3f} {a[2] * 1e9:7.0f} ns {b[2] * 1e9:7.0f} ns")
    for what in ("load", "probe"):
        on_a, on_b = best[what, small][0], best[what, large][0]
        off_a, off_b = best[what + ", gc off", small][0], best[what + ", gc off", large][0]
        print(f"{what}: the collector's share per record {(on_a - off_a) * 1e9:.0f} ns and "
              f"{(on_b - off_b) * 1e9:.0f} ns")
    read_a, read_b = best["file read", small][0], best["file read", large][0]
    off_a, off_b = best["load, gc off", small][0] - read_a, best["load, gc off", large][0] - read_b
    probe_a, probe_b = best["probe, gc off", small][0], best["probe, gc off", large][0]
    print(f"gc off, the load less its file read grows by {(off_b - off_a) * 1e9:.0f} ns a record, "
          f"the probe by {(probe_b - probe_a) * 1e9:.0f} ns")
    return 0


if __name__ == "__main__":
    sys.exit(main())
