"""The project's version: a public part that grows with every commit, and a
local label that tells builds of one commit apart.

    0.1.176+g1a2b3c4d5e.src0f1e2d3c4b                  the peer registry alone
    0.1.176+g1a2b3c4d5e.src0f1e2d3c4b.audit9a8b7c6d5e  with an acceptance run

176 is the number of commits up to the one the tree is checked out at, so
that `pip install -U` picks the newest build: pip orders local labels as
text, which puts a commit's digest before or after its parent's by chance.
`g…` is that commit (left out without git), `src…` a digest of every file
the modules are built from (so an uncommitted change gives another version
too), and `audit…` a digest of the acceptance run's host paths, which are
compiled into it. A build from an sdist, which has no git, takes the count
from the sdist's own PKG-INFO.

The wheel with an acceptance run is also a distribution of its own for its
host paths (audit_distribution below), so that `pip install -U` of one
name never swaps one host's run for another's or for no run at all.

Also scikit-build-core's dynamic-metadata provider for `version`: the build
backend (agent_build.py) passes the acceptance run's label in AUDIT_ENV.
"""
import hashlib
import os
import subprocess
from pathlib import Path

# The release line; the commit count follows it.
SERIES = "0.1"
REPO = Path(__file__).resolve().parents[2]
AUDIT_ENV = "AGENT_EXTENSIONS_AUDIT_LABEL"
# What the modules are compiled from, relative to the source root.
SOURCES = ("CMakeLists.txt", "pyproject.toml", "cmake", "communication", "pyext", "scripts",
           "tools/packaging")
DIGITS = 10
# CMakeLists.txt's default for UPLINK_AUDIT_GATEWAY_HOST: a run built
# without it is the same as one given this value.
DEFAULT_GATEWAY = "gateway.invalid"


def source_digest(root=REPO):
    """sha256 over the names and bytes of the files the modules are built from."""
    digest = hashlib.sha256()
    files = []
    for entry in SOURCES:
        path = root / entry
        if path.is_file():
            files.append(path)
        elif path.is_dir():
            files.extend(p for p in path.rglob("*")
                         if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc")
    for path in sorted(files, key=lambda p: p.relative_to(root).as_posix()):
        data = path.read_bytes()
        digest.update(f"{path.relative_to(root).as_posix()}\0{len(data)}\0".encode())
        digest.update(data)
    return digest.hexdigest()[:DIGITS]


def commit(root=REPO):
    """The checked-out commit, or None outside a git work tree."""
    try:
        done = subprocess.run(["git", "-C", str(root), "rev-parse", "--verify", "-q", "HEAD"],
                              capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    head = done.stdout.strip()
    return head if done.returncode == 0 and head else None


def commit_count(root=REPO):
    """Commits up to HEAD, or, outside git, the count in an sdist's PKG-INFO;
    0 when neither says."""
    try:
        done = subprocess.run(["git", "-C", str(root), "rev-list", "--count", "HEAD"],
                              capture_output=True, text=True, timeout=60)
        if done.returncode == 0 and done.stdout.strip().isdigit():
            return int(done.stdout.strip())
    except OSError:
        pass
    info = root / "PKG-INFO"
    if info.is_file():
        for line in info.read_text(encoding="utf-8", errors="replace").splitlines():
            public = line.removeprefix("Version: ").split("+")[0]
            if line.startswith("Version: ") and public.startswith(SERIES + "."):
                tail = public[len(SERIES) + 1:]
                if tail.isdigit():
                    return int(tail)
    return 0


def audit_label(base, script, gateway=None):
    """The label part for an acceptance run built for these host paths."""
    text = "\0".join([str(base), str(script), DEFAULT_GATEWAY if gateway is None else str(gateway)])
    return "audit" + hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:DIGITS]


def audit_distribution(label):
    """The distribution name of a wheel with the acceptance run of this
    audit_label(): one name for each set of host paths."""
    return "agent-extensions-audit-" + label.removeprefix("audit")


def version(root=REPO, audit=None):
    """The public part with the local label; `audit` is an audit_label() or None."""
    parts = []
    head = commit(root)
    if head:
        parts.append("g" + head[:DIGITS])
    parts.append("src" + source_digest(root))
    if audit:
        parts.append(audit)
    return f"{SERIES}.{commit_count(root)}+" + ".".join(parts)


def dynamic_metadata(field, settings=None):
    if field != "version":
        raise KeyError(f"agent_version gives the version only, not {field}")
    return version(audit=os.environ.get(AUDIT_ENV) or None)


if __name__ == "__main__":
    print(version())
