"""The build backend: scikit-build-core's, with a version that tells the
wheels apart.

A wheel carries the acceptance run only when both of its host paths are given
at build time (CMakeLists.txt decides). Its version then ends in a label
"audit..." made from those paths (agent_version.py), so that wheels for two
hosts, and the one without the run, have file names and versions of their
own and pip replaces one with another. CMake refuses a build whose version
and contents disagree, so a path given in a way not read here cannot
mislabel a wheel.
"""
import os
import re
import shlex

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


def _labelled(hook):
    """The hook, with the kind of its wheel said while it runs
    (config_settings comes second, by position or by name)."""
    def call(*args, **kwargs):
        settings = kwargs.get("config_settings", args[1] if len(args) > 1 else None)
        given = _given_defines(settings)
        if set(HOST_PATHS) <= set(given):
            os.environ[AUDIT_ENV] = agent_version.audit_label(*(given[v] for v in HOST_PATHS),
                                                              given.get(GATEWAY))
        else:
            os.environ.pop(AUDIT_ENV, None)
        try:
            return hook(*args, **kwargs)
        finally:
            os.environ.pop(AUDIT_ENV, None)
    call.__name__ = hook.__name__
    call.__doc__ = hook.__doc__
    return call


build_wheel = _labelled(_backend.build_wheel)
build_editable = _labelled(_backend.build_editable)
# scikit-build-core offers these only where its metadata is safe to give early.
if hasattr(_backend, "prepare_metadata_for_build_wheel"):
    prepare_metadata_for_build_wheel = _labelled(_backend.prepare_metadata_for_build_wheel)
if hasattr(_backend, "prepare_metadata_for_build_editable"):
    prepare_metadata_for_build_editable = _labelled(_backend.prepare_metadata_for_build_editable)
