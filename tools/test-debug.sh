#!/usr/bin/env bash
# Builds both modules against CPython's debug build in a tree of their own,
# checks that they really are debug builds, and runs the whole suite and the
# refleak runs under that interpreter.
#   tools/test-debug.sh PYTHON_DEBUG BUILD_DIR PYTHONPATH_FOR_PYTEST
set -euo pipefail
python=$1 build=$2 test_path=$3
# The interpreter's release, as its modules are named: 314, 315.
ver=$("$python" -c 'import sys; print("%d%d" % sys.version_info[:2])')

# Debian's include/python3.Xd holds symbolic links into include/python3.X.
# GCC's default -fcanonical-system-headers names an included system header
# by its resolved path, so Python.h's "pyconfig.h" would be looked up beside
# the release headers: a release build in all but name, whose reference
# totals drift by one for every reference our code takes.
flags="-fno-canonical-system-headers"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$python" -DCMAKE_CXX_FLAGS="$flags"
fi
cmake --build "$build"

# A module compiled with Py_DEBUG counts references through the
# interpreter's own functions; a release-mode one never names them.
for module in "$build"/python/communication/peer.*.so "$build"/python/scripts/uplink_audit.*.so \
              "$build"/test-python/scripts/uplink_audit.*.so "$build"/test-python/_json_codec_probe.*.so; do
  case $module in
    *.cpython-"$ver"d-*) ;;
    *) echo "error: $module is not named as a module of the debug interpreter" >&2; exit 1 ;;
  esac
  imports=$(nm -D --undefined-only "$module")
  if ! grep -qw _Py_INCREF_IncRefTotal <<<"$imports"; then
    echo "error: $module was not compiled in debug mode (it does not count references through _Py_INCREF_IncRefTotal)" >&2
    exit 1
  fi
done
echo "test-debug: both modules are debug builds ($(basename "$build"/python/communication/peer.*.so))"

status=0
BUILD_DIR=$(cd "$build" && pwd) PYTHONPATH="$test_path" TOOL_WHEELS="${TOOL_WHEELS:-}" \
  "$python" -m pytest -q tests sample_host/tests || status=$?
BUILD_DIR=$(cd "$build" && pwd) "$python" tests/refleak/refleak.py || status=1
exit "$status"
