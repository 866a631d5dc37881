"""The build backend: scikit-build-core's, with a version that tells the
wheels apart.

A wheel carries the acceptance run only when both of its host paths are given
at build time (CMakeLists.txt decides). Its version then ends in a label
"audit..." made from those paths (agent_version.py), and its distribution
is named for them too (agent-extensions-audit-<digest>): `pip install -U`
of one name then reaches the newest build of that kind and never another
host's run, nor the wheel without one. scikit-build-core takes the name from
pyproject.toml, so the wheel and the metadata it makes are renamed here
afterwards. CMake refuses a build whose version and contents disagree, so a
path given in a way not read here cannot mislabel a wheel.
"""
import base64
import hashlib
import os
import re
import shlex
import zipfile
from pathlib import Path

import agent_version

from scikit_build_core import build as _backend
from scikit_build_core.build import (  # noqa: F401  (hooks passed on as they are)
    build_sdist,
    get_requires_for_build_editable,
    get_requires_for_build_sdist,
    get_requires_for_build_wheel,
)

HOST_PATHS = ("UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT")
GATEWAY = "UPLINK_AUDIT_GATEWAY_HOST"

# Set while a hook builds the wheel with the acceptance run; the version
# provider (agent_version.py) appends it to the version's label.
AUDIT_ENV = agent_version.AUDIT_ENV


def _given_defines(config_settings):
    """{name: value} of the CMake cache entries the build is given, the ways
    scikit-build-core takes them (a later way wins, as in its own order):
    CMAKE_ARGS and SKBUILD_CMAKE_DEFINE in the environment, then
    -C cmake.args, cmake.define and cmake.define.NAME=..."""
    given = {}
    for arg in shlex.split(os.environ.get("CMAKE_ARGS", "")):
        m = re.match(r"-D(\w+)(?::\w+)?=(.*)", arg, re.S)
        if m:
            given[m.group(1)] = m.group(2)
    for item in os.environ.get("SKBUILD_CMAKE_DEFINE", "").split(";"):
        if "=" in item:
            name, value = item.split("=", 1)
            given[name.split(":", 1)[0]] = value
    for key, value in (config_settings or {}).items():
        if key.startswith("cmake.define."):
            given[key[len("cmake.define."):]] = value if isinstance(value, str) else ";".join(value)
        elif key in ("cmake.define", "cmake.args") and isinstance(value, (str, list)):
            for item in [value] if isinstance(value, str) else value:
                for m in re.finditer(r"(?:^|;|-D)(\w+)(?::\w+)?=([^;]*)", item):
                    given[m.group(1)] = m.group(2)
    return given


def _file_name(name):
    """A distribution name as wheel and dist-info names spell it."""
    return re.sub(r"[-_.]+", "_", name).lower()


def _renamed_metadata(text, name, given):
    """METADATA with the distribution's name, and a summary that names the
    host paths compiled into its run (what `pip show` tells)."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("Name: "):
            lines[i] = "Name: " + name
        elif line.startswith("Summary: "):
            lines[i] = (f"Summary: The peer registry and the acceptance run of the agent application, "
                        f"built for UPLINK_AUDIT_BASE={given['UPLINK_AUDIT_BASE']} and "
                        f"UPLINK_AUDIT_REGRESSION_SCRIPT={given['UPLINK_AUDIT_REGRESSION_SCRIPT']}")
        elif not line:
            break  # the headers end here; the description follows
    return "\n".join(lines)


def _record_line(member, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{member},sha256={digest},{len(data)}"


def _rename_wheel(directory, basename, name, given):
    """Rewrites the wheel `basename` in `directory` as distribution `name`:
    its file name, its .dist-info folder, METADATA's Name and RECORD."""
    old = Path(directory) / basename
    old_stem = basename.split("-", 1)[0]
    new_stem = _file_name(name)
    new = old.with_name(new_stem + basename[len(old_stem):])
    with zipfile.ZipFile(old) as zf:
        members = [(info, zf.read(info)) for info in zf.infolist()]
    out, record_name = [], None
    for info, data in members:
        member = info.filename
        head, sep, rest = member.partition("/")
        if sep and head.startswith(old_stem + "-") and head.endswith(".dist-info"):
            member = new_stem + head[len(old_stem):] + "/" + rest
            if rest == "METADATA":
                data = _renamed_metadata(data.decode("utf-8"), name, given).encode("utf-8")
            elif rest == "RECORD":
                record_name = member
                continue
        out.append((info, member, data))
    rows = [_record_line(m, d) for _, m, d in out] + [f"{record_name},,"]
    temporary = new.with_name(new.name + ".tmp")
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as zf:
        for info, member, data in out:
            copy = zipfile.ZipInfo(member, info.date_time)
            copy.external_attr = info.external_attr
            zf.writestr(copy, data, zipfile.ZIP_DEFLATED)
        record = zipfile.ZipInfo(record_name, members[-1][0].date_time)
        record.external_attr = 0o644 << 16
        zf.writestr(record, ("\n".join(rows) + "\n").encode("utf-8"), zipfile.ZIP_DEFLATED)
    os.replace(temporary, new)
    if new != old:
        old.unlink()
    return new.name


def _rename_metadata_directory(directory, basename, name, given):
    """The same for the .dist-info folder a prepare_metadata hook made."""
    folder = Path(directory) / basename
    new = folder.with_name(_file_name(name) + basename[len(basename.split("-", 1)[0]):])
    metadata = folder / "METADATA"
    metadata.write_text(_renamed_metadata(metadata.read_text(encoding="utf-8"), name, given),
                        encoding="utf-8")
    folder.rename(new)
    return new.name


def _labelled(hook, rename):
    """The hook, with the kind of its wheel said while it runs (config_settings
    comes second, by position or by name), and what it made renamed for the
    acceptance run's distribution; `rename(directory, basename, name, given)`."""
    def call(*args, **kwargs):
        settings = kwargs.get("config_settings", args[1] if len(args) > 1 else None)
        given = _given_defines(settings)
        label = None
        if set(HOST_PATHS) <= set(given):
            label = agent_version.audit_label(*(given[v] for v in HOST_PATHS), given.get(GATEWAY))
            os.environ[AUDIT_ENV] = label
        else:
            os.environ.pop(AUDIT_ENV, None)
        if label is not None and rename is _rename_wheel:
            # The metadata a prepare hook gave was renamed below, and
            # scikit-build-core would find it unlike its own: it is the
            # same but for the name, which is renamed here again.
            args, kwargs = args[:2], {k: v for k, v in kwargs.items() if k != "metadata_directory"}
        try:
            made = hook(*args, **kwargs)
        finally:
            os.environ.pop(AUDIT_ENV, None)
        if label is None:
            return made
        directory = kwargs.get("wheel_directory", kwargs.get("metadata_directory", args[0] if args else None))
        return rename(directory, made, agent_version.audit_distribution(label), given)
    call.__name__ = hook.__name__
    call.__doc__ = hook.__doc__
    return call


build_wheel = _labelled(_backend.build_wheel, _rename_wheel)
build_editable = _labelled(_backend.build_editable, _rename_wheel)
# scikit-build-core offers these only where its metadata is safe to give early.
if hasattr(_backend, "prepare_metadata_for_build_wheel"):
    prepare_metadata_for_build_wheel = _labelled(_backend.prepare_metadata_for_build_wheel,
                                                 _rename_metadata_directory)
if hasattr(_backend, "prepare_metadata_for_build_editable"):
    prepare_metadata_for_build_editable = _labelled(_backend.prepare_metadata_for_build_editable,
                                                    _rename_metadata_directory)
