"""What the save's folder sync costs beside the file's own sync, on a disk.

    python bench/sync_cost.py [FOLDER]   (default: the system's temporary folder)

Times, round by round in one process, the steps a save takes on FOLDER's
file system: writing a small file and syncing it, renaming it over the
peers file, and opening, syncing and closing the folder. Prints the median
of each. Give a folder on a disk: on tmpfs every sync is nearly free.
"""
import os
import statistics
import sys
import tempfile
import time


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    folder = tempfile.mkdtemp(prefix="sync-cost-", dir=root)
    target = os.path.join(folder, "peers.json")
    text = b"x" * 400  # about a one-peer peers file
    steps = {"file write + fsync": [], "rename": [], "folder open + fsync + close": []}
    try:
        for i in range(300):
            tmp = os.path.join(folder, f".peers.json.{i:012x}.tmp")
            t0 = time.perf_counter()
            with open(tmp, "xb") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            t1 = time.perf_counter()
            os.replace(tmp, target)
            t2 = time.perf_counter()
            fd = os.open(folder, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            t3 = time.perf_counter()
            for name, seconds in zip(steps, (t1 - t0, t2 - t1, t3 - t2)):
                steps[name].append(seconds)
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    print(f"on {os.path.dirname(folder)}, 300 rounds, medians:")
    for name, runs in steps.items():
        print(f"  {name:30} {statistics.median(runs) * 1e6:8.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
