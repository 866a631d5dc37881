"""Copies the built modules, with their stubs, into a host application's own
packages, or takes them out again.

    python3.14 tools/install-into.py --build BUILD --host HOST [--regression-script FILE]
                                     [--host-builds DIR] [--cmake-args ARGS] [--replace]
    python3.14 tools/install-into.py --uninstall --host HOST

A host whose own regular `communication` package hides the wheel's namespace
package imports the modules from there: the peer registry (from BUILD) goes
to HOST/communication/ and an acceptance run built for this very host to
HOST/scripts/, each with its .pyi, the folders made when missing.

The acceptance run checks the root and runs the regression script compiled
into it, so it is built here for HOST and FILE, in a CMake tree of its own
under DIR (one per host and script), and only a module whose tree says it
was built for HOST is copied: the bundled sample's run never reaches a host.
FILE defaults to scripts/verify_context_mechanism.py beside HOST; a missing
script is refused, since its check would fail for a reason that is not the
host's.

HOST and FILE are made absolute and normalised first (a relative one against
the working directory, `..` and `.` taken out), so that what is compiled in
still names the host when this clone moves, and one host gets one tree and
one version however it was named. Links are kept as given: a host reached
through a link that a deployment moves keeps following it.

Files of the host are never touched: a folder we make gets no __init__.py,
and a host that already has a module of that name (peer.py, a peer/ package)
is refused, since it hides ours. A file at one of our places that the
manifest does not list, or that changed since it was copied, is the host's:
it is named and nothing is copied, unless --replace. Our own files from an
earlier run are replaced, each by a rename, so that a running host keeps the
module it has mapped. A manifest beside the copies (MANIFEST below) says
what was installed and from which build; --uninstall removes exactly the
files it lists, where they are still the bytes we copied, and keeps the
others listed (exiting 1), so that a later install still knows them.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path, PurePosixPath

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools" / "packaging"))
import agent_version  # noqa: E402

MODULES = [("communication", "peer"), ("scripts", "uplink_audit")]
MANIFEST = PurePosixPath("communication/agent_extensions.install.json")
SCRIPT_NAME = "verify_context_mechanism.py"


class Refused(Exception):
    pass


def cache_value(build, name):
    """An entry of BUILD's CMake cache, or None."""
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        return None
    prefix = name + ":"
    for line in cache.read_text(encoding="utf-8", errors="surrogateescape").splitlines():
        if line.startswith(prefix) and "=" in line:
            return line.split("=", 1)[1]
    return None


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def host_tree(host_builds, host, script, cmake_args):
    """The build tree of the acceptance run for this host: named for the
    host's folder, with a digest of everything it is configured from."""
    key = "\0".join([str(host), str(script), *cmake_args])
    digest = hashlib.sha256(key.encode("utf-8", "surrogateescape")).hexdigest()[:12]
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", host.name) or "root"
    return host_builds / f"{name}-{digest}"


def build_for_host(tree, host, script, cmake_args):
    """Configures (when new) and builds the acceptance run for HOST in tree;
    returns the module, refusing one whose tree names another root."""
    if not (tree / "build.ninja").is_file():
        # Ours come last, so that CMAKE_ARGS cannot point the run elsewhere.
        configure = ["cmake", "-S", str(REPO), "-B", str(tree), "-G", "Ninja",
                     f"-DPython_EXECUTABLE={sys.executable}", *cmake_args,
                     f"-DUPLINK_AUDIT_BASE={host}", f"-DUPLINK_AUDIT_REGRESSION_SCRIPT={script}",
                     "-DUPLINK_AUDIT_TEST_BUILD=OFF"]
        print(f"install-into: configuring {tree} for {host}", flush=True)
        if subprocess.run(configure, stdout=subprocess.DEVNULL).returncode != 0:
            raise Refused(f"configuring {tree} failed (above); nothing was copied")
    if subprocess.run(["cmake", "--build", str(tree), "--target", "uplink_audit"]).returncode != 0:
        raise Refused(f"building the acceptance run in {tree} failed (above); nothing was copied")
    for name, wanted in (("UPLINK_AUDIT_BASE", host), ("UPLINK_AUDIT_REGRESSION_SCRIPT", script)):
        if cache_value(tree, name) != str(wanted):
            raise Refused(f"{tree} builds the acceptance run for {name}={cache_value(tree, name)}, "
                          f"not {wanted}; nothing was copied (remove that tree)")
    module = tree / "python" / "scripts" / ("uplink_audit" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not module.is_file():
        raise Refused(f"no {module} after the build; nothing was copied")
    return module


def host_path(text):
    """An absolute, normalised path: relative ones against the working
    directory, `.` and `..` taken out textually (links stay as given)."""
    return Path(os.path.abspath(text))


def refuse_shadowing(host):
    for package, name in MODULES:
        folder = host / package
        for theirs in (folder / (name + ".py"), folder / name):
            if theirs.exists():
                raise Refused(f"{theirs} is the host's own {package}.{name}, which hides ours "
                              f"(the host's package finds it first); nothing was copied")


def not_ours(host, plan, earlier):
    """[(path, why)] of the targets that hold something install-into did not
    put there, or that changed since it did."""
    listed = earlier.get("files", {})
    found = []
    for _, target in plan:
        if not (target.exists() or target.is_symlink()):
            continue
        digest = listed.get(target.relative_to(host).as_posix())
        if digest is None or target.is_symlink() or not target.is_file():
            found.append((target, "which install-into did not put there"))
        elif sha256(target) != digest:
            found.append((target, "which changed since install-into copied it"))
    return found


def copy_replacing(source, target):
    """Copies source to target through a temporary file beside it and one rename."""
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        temporary.write_bytes(source.read_bytes())
        os.chmod(temporary, source.stat().st_mode & 0o777)
        os.replace(temporary, target)
    finally:
        temporary.unlink(missing_ok=True)


def read_manifest(host):
    """The manifest's contents, {} when there is none; refuses one that is
    not ours or names a file outside our places."""
    path = host / MANIFEST
    if not path.is_file():
        return {}
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
        files, folders = manifest["files"], manifest.get("made_folders", [])
        if not (isinstance(files, dict) and isinstance(folders, list)):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        raise Refused(f"{path} is not a manifest of install-into; nothing was changed")
    # Only our own names in our two folders: a manifest edited by hand or
    # by mistake must not make us remove a file of the host.
    for name in list(files) + folders:
        if not isinstance(name, str) or not re.fullmatch(
                r"(communication/peer|scripts/uplink_audit)(\.[A-Za-z0-9_.-]+)?|communication|scripts", name):
            raise Refused(f"{path} lists {name!r}, which is none of our files; nothing was changed")
    return manifest


def write_manifest(path, manifest):
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")
    os.replace(temporary, path)


def install(args):
    host = host_path(args.host)
    if not host.is_dir():
        print(f"error: HOST={args.host} is not a folder", file=sys.stderr)
        return 2
    if args.regression_script.strip():
        script = host_path(args.regression_script)
    else:
        script = host.parent / "scripts" / SCRIPT_NAME
    if not script.is_file():
        print(f"error: there is no regression script {script}, which the acceptance run's last check runs; "
              f"give its path: make install-into HOST={args.host} REGRESSION_SCRIPT=/path/to/{SCRIPT_NAME}",
              file=sys.stderr)
        return 2
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    peer = args.build / "python" / "communication" / ("peer" + suffix)
    cmake_args = shlex.split(args.cmake_args)
    try:
        refuse_shadowing(host)
        earlier = read_manifest(host)
        if not peer.is_file():
            raise Refused(f"no {peer}: build first (make build)")
        plan = [(peer, host / "communication" / peer.name),
                (REPO / "communication" / "peer.pyi", host / "communication" / "peer.pyi"),
                (None, host / "scripts" / ("uplink_audit" + suffix)),
                (REPO / "scripts" / "uplink_audit.pyi", host / "scripts" / "uplink_audit.pyi")]
        theirs = [] if args.replace else not_ours(host, plan, earlier)
        if theirs:
            raise Refused("\n".join(f"{path} is there, {why}" for path, why in theirs)
                          + f"\nnothing was copied; to replace {'it' if len(theirs) == 1 else 'them'} "
                          f"with ours: make install-into HOST={host} REPLACE=1")
        tree = host_tree(host_path(args.host_builds), host, script, cmake_args)
        audit = build_for_host(tree, host, script, cmake_args)
    except Refused as refused:
        print(f"error: {refused}", file=sys.stderr)
        return 1
    plan[2] = (audit, plan[2][1])
    made = set(earlier.get("made_folders", []))
    files = {}
    for source, target in plan:
        if not target.parent.is_dir():
            target.parent.mkdir(parents=True)
            made.add(target.parent.name)
            print(f"install-into: made {target.parent}/ (no __init__.py: a namespace package)")
        replaced = target.exists()
        copy_replacing(source, target)
        files[target.relative_to(host).as_posix()] = sha256(target)
        print(f"install-into: {source.name} -> {target}{' (replaced)' if replaced else ''}")
    # Files of an earlier run that this one did not replace (another
    # interpreter's suffix) stay listed, so that uninstalling finds them.
    for name, digest in earlier.get("files", {}).items():
        if name not in files and (host / name).is_file():
            files[name] = digest
    head = agent_version.commit()
    manifest = {
        "installed_by": "make install-into",
        "version": agent_version.version(audit=agent_version.audit_label(
            host, script, cache_value(tree, "UPLINK_AUDIT_GATEWAY_HOST"))),
        "commit": head,
        "base": str(host),
        "regression_script": str(script),
        "interpreter": f"{sys.executable} ({sys.version.split()[0]}, {sys.implementation.cache_tag})",
        "build": {"peer": str(args.build), "uplink_audit": str(tree)},
        "files": dict(sorted(files.items())),
        "made_folders": sorted(made),
    }
    manifest_path = host / MANIFEST
    write_manifest(manifest_path, manifest)
    print(f"install-into: {manifest['version']} for BASE={host}, regression script {script}; "
          f"listed in {manifest_path}")
    return 0


def uninstall(args):
    host = host_path(args.host)
    try:
        manifest = read_manifest(host)
    except Refused as refused:
        print(f"error: {refused}", file=sys.stderr)
        return 1
    if not manifest:
        print(f"error: {host / MANIFEST} is not there: nothing in {host} was installed by make install-into",
              file=sys.stderr)
        return 1
    kept = {}
    for name, digest in manifest["files"].items():
        path = host / name
        if not path.is_file() or path.is_symlink():
            continue
        if sha256(path) != digest:
            kept[name] = digest  # changed since we copied it: not ours to remove
            continue
        path.unlink()
        print(f"uninstall-from: removed {path}")
    manifest_path = host / MANIFEST
    if kept:
        # Still listed, with the digest of what we copied: a later
        # install-into then knows the file is changed, not the host's.
        manifest["files"] = kept
        write_manifest(manifest_path, manifest)
    else:
        manifest_path.unlink()
        print(f"uninstall-from: removed {manifest_path}")
    for name in manifest.get("made_folders", []):
        folder = host / name
        if folder.is_dir() and not any(folder.iterdir()):
            folder.rmdir()
            print(f"uninstall-from: removed {folder}/ (made by install-into, now empty)")
    for name in kept:
        print(f"uninstall-from: kept {host / name}, which changed since it was copied; "
              f"{manifest_path} still lists it (remove both by hand, or make install-into "
              f"HOST={host} REPLACE=1 to copy ours again)", file=sys.stderr)
    return 1 if kept else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path)
    parser.add_argument("--host", default="")
    parser.add_argument("--regression-script", default="")
    parser.add_argument("--host-builds", type=Path)
    parser.add_argument("--cmake-args", default="")
    parser.add_argument("--uninstall", action="store_true")
    parser.add_argument("--replace", action="store_true",
                        help="replace files at our places that install-into did not put there or that changed")
    args = parser.parse_args()
    # Our lines and those of cmake, in the order they happen.
    sys.stdout.reconfigure(line_buffering=True)
    # An empty HOST must not become the working directory.
    if not args.host.strip():
        goal = "uninstall-from" if args.uninstall else "install-into"
        print(f"error: say where the host application is: make {goal} HOST=/path/to/app", file=sys.stderr)
        return 2
    if args.uninstall:
        return uninstall(args)
    if args.build is None:
        parser.error("--build is needed")
    if args.host_builds is None:
        args.host_builds = args.build / "hosts"
    return install(args)


if __name__ == "__main__":
    sys.exit(main())
