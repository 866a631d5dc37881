"""Prints the digest of each fast path's pin for the interpreter at hand,
beside the recorded ones (communication/fast_path_digests.inc), and says
which differ. With --write, this interpreter's rows of the file are
given the digests printed that are not recorded yet (rows of other
versions, and of other patch releases of this one, are kept: prune a row
by hand once no release tested here gives it).

    python tools/digests.py --build build [--write]

Exit status 1 where a digest differs from every recorded one (without
--write): the shortcut of that pin is not taken on this interpreter.
"""
import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(os.path.dirname(HERE), "communication", "fast_path_digests.inc")
ROW = re.compile(r'^\{(\d+), (\d+), "([^"]*)", 0x([0-9a-f]+)ull\},$')


def surveyed(build):
    """[(pin, digest or None, recorded)] from this interpreter's library."""
    sys.path.insert(0, os.path.join(build, "python"))
    sys.path.insert(0, os.path.join(build, "digests"))
    from pathlib import Path
    import dataclasses
    import json
    import fast_path_digests
    from communication import peer
    fields = tuple(f.name for f in dataclasses.fields(peer.Peer))
    # A path of Path itself as well: what Path() makes once pathlib has
    # been reloaded (its __new__ no longer knows the class for its own).
    rows = fast_path_digests.survey(vars(peer), json, peer.Peer, Path("peers.json"), fields)
    sizes = fast_path_digests.closure_sizes()
    declaration = fast_path_digests.declaration()
    bare = fast_path_digests.survey(vars(peer), json, peer.Peer, object.__new__(Path), fields)
    return rows + [row for row in bare if row[0].startswith("read/") and row not in rows], sizes, declaration


def described(row):
    """A declared pin as a dict; a function's with the positions of its
    defaults and the names of its keyword defaults, as found now."""
    pin = dict(zip(("pin", "kind", "path", "reads", "names"), row))
    if pin["kind"] == "function":
        import codecs
        import json as json_module
        from pathlib import Path
        from communication import peer
        function = eval(pin["path"], {"m": peer, "json": json_module, "codecs": codecs, "Path": Path})
        pin["defaults"] = len(function.__defaults__ or ())
        pin["kwdefaults"] = sorted(function.__kwdefaults__ or {})
    return pin


def write(rows):
    with open(RECORDED, encoding="utf-8") as f:
        lines = f.read().splitlines()
    version = sys.version_info[:2]
    head = [line for line in lines if not ROW.match(line)]
    kept = [line for line in lines if ROW.match(line)
            and tuple(int(g) for g in ROW.match(line).groups()[:2]) != (0, 0)]
    ours = [f'{{{version[0]}, {version[1]}, "{pin}", 0x{digest:016x}ull}},' for pin, digest, _ in rows
            if digest is not None]
    added = [line for line in ours if line not in kept]
    with open(RECORDED, "w", encoding="utf-8") as f:
        f.write("\n".join(head + kept + added) + "\n")
    return len(added)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--declaration", action="store_true",
                        help="print each declared pin (pin, kind, path, reads, watched names) as JSON")
    args = parser.parse_args()
    rows, sizes, declaration = surveyed(os.path.abspath(args.build))
    if args.declaration:
        print(json.dumps([described(row) for row in declaration], indent=1))
        return 0
    version = "%d.%d" % sys.version_info[:2]
    differ = []
    for pin, digest, known in rows:
        shown = "none (past a bound, or not taken apart)" if digest is None else f"0x{digest:016x}"
        print(f"{version}  {pin:28} {shown}  {'recorded' if known else 'DIFFERS'}")
        if not known:
            differ.append(pin)
    print("closures: " + ", ".join(f"{name} {entries} entries in {dicts} dicts"
                                   for name, (entries, dicts) in sizes.items()))
    if args.write:
        added = write(rows)
        print(f"recorded {added} new digests of {version} in {RECORDED}")
        return 0
    if differ:
        shortcuts = sorted({pin.split("/")[0] for pin in differ})
        print(f"differ: {', '.join(differ)} (shortcuts {', '.join(shortcuts)} are not taken on {version})")
        return 1
    print(f"every digest is recorded for {version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
