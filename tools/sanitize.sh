#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer in
# a tree of their own and runs the whole suite under them, with no recovery:
# the first report fails the run.
#   tools/sanitize.sh PYTHON BUILD_DIR PYTHONPATH_FOR_PYTEST
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded into it (and into every child process the tests start), together
# with the system's libstdc++: the provisioned prefix carries a newer one,
# which the runtime does not work with. A child process whose failure a test
# expects must still fail the run: AddressSanitizer writes its reports to
# files, checked at the end; UndefinedBehaviorSanitizer (which writes only to
# standard error here) ends the process with a status of its own, 87.
set -euo pipefail
python=$1 build=$2 test_path=$3
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The instrumentation changes what GCC inlines, and with it its guesses of
# -Wmaybe-uninitialized, which are false there; the plain build keeps them.
warnings="-Wno-maybe-uninitialized"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$python" \
    -DCMAKE_CXX_FLAGS="$flags $warnings" -DCMAKE_MODULE_LINKER_FLAGS="$flags"
fi
cmake --build "$build"

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
runtime=$("$cxx" -print-file-name=libasan.so)
stdcxx=$("$cxx" -print-file-name=libstdc++.so)
for lib in "$runtime" "$stdcxx"; do
  case $lib in
    /*) [ -e "$lib" ] && continue ;;
  esac
  echo "error: $cxx does not name its sanitizer runtime and libstdc++ (GCC's libasan is needed), got '$lib'" >&2
  exit 1
done

logs=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$logs"
mkdir -p "$logs"
status=0
# The packaging tests build and install wheels of their own, uninstrumented:
# nothing of theirs runs under the sanitizers, so they are left to make test.
LD_PRELOAD="$runtime $stdcxx" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$logs/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
BUILD_DIR=$(cd "$build" && pwd) PYTHONPATH="$test_path" \
  "$python" -m pytest -q tests sample_host/tests --ignore=tests/packaging || status=$?

if [ -n "$(ls -A "$logs")" ]; then
  cat "$logs"/* >&2
  echo "error: AddressSanitizer reports (above, and in $logs)" >&2
  exit 1
fi
exit "$status"
