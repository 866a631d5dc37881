"""Copies the built modules, with their stubs, into a host application's own packages.

    python3.14 tools/install-into.py --build BUILD --host HOST

A host whose own regular `communication` package hides the wheel's namespace
package imports the modules from there: BUILD/python/communication/peer.* goes
to HOST/communication/ and BUILD/python/scripts/uplink_audit.* to
HOST/scripts/, each with its .pyi, the folders made when missing. Files of the
host are never touched: a folder we make gets no __init__.py, and a host that
already has a module of that name (peer.py, a peer/ package) is refused, since
ours would shadow it. Our own files from an earlier run are replaced, each by
a rename, so that a running host keeps the module it has mapped. Warns when
the acceptance run was built for another host root than HOST.
"""
import argparse
import os
import sys
import sysconfig
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MODULES = [("communication", "peer"), ("scripts", "uplink_audit")]


class Refused(Exception):
    pass


def cache_value(build, name):
    """An entry of BUILD's CMake cache, or None."""
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        return None
    prefix = name + ":"
    for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith(prefix) and "=" in line:
            return line.split("=", 1)[1]
    return None


def same_place(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return Path(a).resolve() == Path(b).resolve()


def planned(build, host):
    """[(source, target)] for every file to copy; refuses what would touch the host's own modules."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    plan = []
    for package, name in MODULES:
        module = build / "python" / package / (name + suffix)
        if not module.is_file():
            if package == "communication":
                raise Refused(f"no {module}: build first (make build)")
            continue  # a build without the acceptance run
        folder = host / package
        for theirs in (folder / (name + ".py"), folder / name):
            if theirs.exists():
                raise Refused(f"{theirs} is the host's own {package}.{name}, which ours would shadow; "
                              f"nothing was copied")
        plan.append((module, folder / module.name))
        plan.append((REPO / package / (name + ".pyi"), folder / (name + ".pyi")))
    return plan


def copy_replacing(source, target):
    """Copies source to target through a temporary file beside it and one rename."""
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        temporary.write_bytes(source.read_bytes())
        os.chmod(temporary, source.stat().st_mode & 0o777)
        os.replace(temporary, target)
    finally:
        temporary.unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--host", default="")
    args = parser.parse_args()
    # An empty HOST must not become the working directory.
    if not args.host.strip():
        print("error: say where the host application is: make install-into HOST=/path/to/app", file=sys.stderr)
        return 2
    host = Path(args.host).absolute()
    if not host.is_dir():
        print(f"error: HOST={args.host} is not a folder", file=sys.stderr)
        return 2
    try:
        plan = planned(args.build, host)
    except Refused as refused:
        print(f"error: {refused}", file=sys.stderr)
        return 1
    for source, target in plan:
        made = not target.parent.is_dir()
        target.parent.mkdir(parents=True, exist_ok=True)
        if made:
            print(f"install-into: made {target.parent}/ (no __init__.py: a namespace package)")
        replaced = target.exists()
        copy_replacing(source, target)
        print(f"install-into: {source.name} -> {target}{' (replaced)' if replaced else ''}")
    base = cache_value(args.build, "UPLINK_AUDIT_BASE")
    if any(target.parent.name == "scripts" for _, target in plan) and base and not same_place(base, host):
        print(f"install-into: warning: the acceptance run in {args.build} was built for "
              f"UPLINK_AUDIT_BASE={base}, not for {host}; it checks that host root wherever it is "
              f"installed (build it for this one with CMAKE_ARGS=-DUPLINK_AUDIT_BASE={host})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
