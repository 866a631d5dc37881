#!/usr/bin/env bash
# Provides the debug build of CPython PYVER (3.14 when unset, or 3.15;
# Py_DEBUG: the C API's own assertions, sys.gettotalrefcount()) for
# `make test-debug`, with pytest.
#
# Usage: [PYVER=3.15] tools/provision-debug-python.sh PREFIX
#   Prints the path of pythonX.Yd on stdout; progress goes to stderr.
#
# It is unpacked from Debian's testing suite into PREFIX/debug-root (3.14) or
# PREFIX/cpython-X.Y/debug-root (the layout of tools/provision-python.sh), a prefix
# of its own beside the release interpreter's (which may be the user's own),
# with the release packages it shares its standard library and headers with.
# The downloads, apt's private configuration and pytest are those of
# tools/provision-python.sh, whose functions this script reads.
set -euo pipefail

prefix=${1:?usage: provision-debug-python.sh PREFIX}
PROVISION_FUNCTIONS_ONLY=1 source "$(dirname "$0")/provision-python.sh" "$prefix"

root="$vprefix/debug-root"
py="$root/usr/bin/python${pyver}d"
stamp="$vprefix/.provisioned-debug"

# Prints "ok" when $1 is a Py_DEBUG CPython PYVER whose Python.h is present.
is_debug_build() {
  [ "$(has_headers "$1")" = ok ] && "$1" -c 'import sys; sys.gettotalrefcount' >/dev/null 2>&1 \
    && echo ok || echo no
}

if [ -f "$stamp" ] && [ "$(is_debug_build "$py")" = ok ] && has_pytest "$py"; then
  ensure_tools "$py"
  echo "$py"; exit 0
fi

say "provisioning the debug build of CPython $pyver into $root"
use_suite "$pysuite"
core=("python$pyver-dbg" "libpython$pyver-dbg" "python$pyver" "python$pyver-minimal" "python$pyver-dev"
      "libpython$pyver" "libpython$pyver-minimal" "libpython$pyver-stdlib" "libpython$pyver-dev" libc6)
# As for the release interpreter; _gdbm, _tkinter and the like stay unloadable.
extra=(libgcc-s1 libstdc++6 gcc-16-base libexpat1 zlib1g libssl3t64 openssl-provider-legacy
       libffi8 libbz2-1.0 liblzma5 libsqlite3-0 libncursesw6 libtinfo6 libreadline8t64
       readline-common libuuid1 libzstd1 libdb5.3t64 libselinux1 libpcre2-8-0 media-types
       netbase tzdata)
require "${core[@]}" -- "${extra[@]}"
rm -rf "$root" "$stamp"
fetch_and_unpack "$root" "$vprefix/debs" "${have[@]}"

loader=$(find "$root" -name 'ld-linux-x86-64.so.2' -type f | head -n1)
[ -n "$loader" ] || die "the unpacked C library has no ld-linux-x86-64.so.2"
libdir=$(dirname "$loader")

patchelf_bin=$(command -v patchelf || true)
if [ -z "$patchelf_bin" ]; then
  patchelf_bin="$prefix/patchelf/usr/bin/patchelf"
  if [ ! -x "$patchelf_bin" ]; then
    suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$suite" ] || die "cannot tell this machine's Debian release to fetch patchelf; install patchelf"
    use_suite "$suite"
    fetch_and_unpack "$prefix/patchelf" "$prefix/debs-$suite" patchelf
  fi
fi

say "patching the debug interpreter's program interpreter and RPATH"
real_py=$(readlink -f "$py")
"$patchelf_bin" --set-interpreter "$loader" --force-rpath --set-rpath "$libdir" "$real_py" \
  || die "patchelf could not patch $real_py"

# The forwarding pyconfig.h files, replaced by the multiarch copies they name
# (which a compiler outside this prefix would not find).
for flavour in "python$pyver" "python${pyver}d"; do
  multi="$root/usr/include/x86_64-linux-gnu/$flavour/pyconfig.h"
  [ -f "$multi" ] && cp "$multi" "$root/usr/include/$flavour/pyconfig.h"
done

[ "$(is_debug_build "$py")" = ok ] || die "the provisioned python${pyver}d does not run, lacks Python.h or is no debug build"
say "byte-compiling the standard library for the debug interpreter"
byte_compile "$py" "$root/usr/lib/python$pyver"
ensure_pytest "$py"
ensure_tools "$py"
touch "$stamp"
say "ready: $py"
echo "$py"
