"""The build backend: scikit-build-core's, with a version that tells the two
wheels apart.

A wheel carries the acceptance run only when both of its host paths are given
at build time (CMakeLists.txt decides). That wheel gets the local version
label "+audit" (0.1.0+audit), the other one none (0.1.0): so the two file
names differ, both fit in one folder, and pip, seeing another version,
replaces one with the other. CMake refuses a build whose version and contents
disagree, so a path given in a way not read here cannot mislabel a wheel.
"""
import os
import re
import shlex

from scikit_build_core import build as _backend
from scikit_build_core.build import (  # noqa: F401  (hooks passed on as they are)
    build_sdist,
    get_requires_for_build_editable,
    get_requires_for_build_sdist,
    get_requires_for_build_wheel,
)

HOST_PATHS = ("UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT")

# Set while a hook builds the wheel with the acceptance run; an override in
# pyproject.toml then gives the version its label.
AUDIT_ENV = "AGENT_EXTENSIONS_AUDIT_WHEEL"


def _given_defines(config_settings):
    """Names of the CMake cache entries the build is given, the ways
    scikit-build-core takes them: -C cmake.define.NAME=..., SKBUILD_CMAKE_DEFINE
    and CMAKE_ARGS in the environment."""
    names = set()
    for key, value in (config_settings or {}).items():
        if key.startswith("cmake.define."):
            names.add(key[len("cmake.define."):])
        elif key in ("cmake.define", "cmake.args") and isinstance(value, (str, list)):
            for item in [value] if isinstance(value, str) else value:
                names.update(re.findall(r"(?:^|;|-D)(\w+)(?::\w+)?=", item))
    for item in os.environ.get("SKBUILD_CMAKE_DEFINE", "").split(";"):
        if "=" in item:
            names.add(item.split("=", 1)[0].split(":", 1)[0])
    for arg in shlex.split(os.environ.get("CMAKE_ARGS", "")):
        m = re.match(r"-D(\w+)(?::\w+)?=", arg)
        if m:
            names.add(m.group(1))
    return names


def _labelled(hook):
    """The hook, with the kind of its wheel said while it runs
    (config_settings comes second, by position or by name)."""
    def call(*args, **kwargs):
        settings = kwargs.get("config_settings", args[1] if len(args) > 1 else None)
        if set(HOST_PATHS) <= _given_defines(settings):
            os.environ[AUDIT_ENV] = "1"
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
