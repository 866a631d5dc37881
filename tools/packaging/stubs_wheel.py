"""Builds the stub-only wheel: types for communication.peer and
scripts.uplink_audit wherever their compiled modules come from.

    python3.X tools/packaging/stubs_wheel.py --outdir DIST

A host that keeps its own regular `communication` and `scripts` packages
(extended by pkgutil.extend_path, the modules from the other wheel) hides
the other wheel's stubs from a type checker that resolves a package in one
place. A `<package>-stubs` distribution (PEP 561) is looked up before any
package of that name; "partial" in its py.typed sends the checker on to the
host's own package for every module it does not hold, so the host's own
modules keep their types.
"""
import argparse
import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import agent_version  # noqa: E402

NAME = "agent_extensions_stubs"
STUBS = [("communication", "peer.pyi"), ("scripts", "uplink_audit.pyi")]
# A fixed time for every member, so that the same sources give the same bytes.
STAMP = (2020, 1, 1, 0, 0, 0)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def requires_python(root):
    """The releases the project builds for, as pyproject.toml states them."""
    with open(root / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["requires-python"]


def build(outdir, root=agent_version.REPO):
    version = agent_version.version(root)
    info = f"{NAME}-{version}.dist-info"
    members = []
    for package, stub in STUBS:
        members.append((f"{package}-stubs/{stub}", (root / package / stub).read_bytes()))
        members.append((f"{package}-stubs/py.typed", b"partial\n"))
    members.append((f"{info}/METADATA", (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME.replace('_', '-')}\n"
        f"Version: {version}\n"
        "Summary: Type stubs of communication.peer and scripts.uplink_audit, for hosts whose own "
        "packages hold the modules\n"
        f"Requires-Python: {requires_python(root)}\n").encode()))
    members.append((f"{info}/WHEEL", (
        "Wheel-Version: 1.0\n"
        "Generator: agent-extensions stubs_wheel.py\n"
        "Root-Is-Purelib: true\n"
        "Tag: py3-none-any\n").encode()))
    record = [record_line(n, d) for n, d in members] + [f"{info}/RECORD,,"]
    members.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    outdir.mkdir(parents=True, exist_ok=True)
    wheel = outdir / f"{NAME}-{version}-py3-none-any.whl"
    temporary = wheel.with_name(wheel.name + ".tmp")
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members:
            member = zipfile.ZipInfo(name, STAMP)
            member.external_attr = 0o644 << 16
            zf.writestr(member, data, zipfile.ZIP_DEFLATED)
    temporary.replace(wheel)
    return wheel


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--outdir", type=Path, required=True)
    args = parser.parse_args()
    print(f"Successfully built {build(args.outdir).name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
