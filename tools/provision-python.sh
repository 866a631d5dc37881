#!/usr/bin/env bash
# Provides a CPython interpreter with headers and pytest for the build: the
# release PYVER names (3.14 when unset, or 3.15).
#
# Usage: [PYVER=3.15] tools/provision-python.sh PREFIX
#   Prints the interpreter's path on stdout; progress goes to stderr.
#        tools/provision-python.sh PREFIX --mingw-ucrt | --pyright
#   Provides the Windows cross toolchain or pyright instead, and prints the
#   toolchain's root or pyright's path.
#        tools/provision-python.sh PREFIX --bench-site
#   Provides orjson and msgspec for the interpreter in PREFIX/bench-site, for
#   make bench's second yardstick only (no module depends on them), and
#   prints that folder.
#
# Order of preference:
#   1. $PYTHON, when set (it must be a PYVER with headers, or we fail);
#   2. a pythonPYVER on PATH that has its headers;
#   3. a private prefix unpacked from Debian's testing suite into PREFIX,
#      leaving the system untouched. Debian 12 ships no 3.14, and the testing
#      packages need their own C library, hence the patched program
#      interpreter and RPATH.
# pytest comes from the same suite when the chosen interpreter lacks it; its
# pure-Python packages are unpacked into PREFIX/pytest-site (see PYTHONPATH in
# the Makefile).
#
# Layout: 3.14's interpreter, pytest-site, tools-site, wheels and downloads
# are in PREFIX itself (where they always were); each other release has the
# same in PREFIX/cpython-X.Y, so that provisioning one never touches another's.
# The apt configurations, the cross toolchain and pyright are shared.
set -euo pipefail

prefix=${1:?usage: provision-python.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

pyver=${PYVER:-3.14}
case "$pyver" in
  3.14|3.15) ;;
  *) printf 'provision: error: PYVER=%s: the releases built for are 3.14 and 3.15\n' "$pyver" >&2; exit 1 ;;
esac
pyver_nodot=${pyver/./}
# The Debian suite the interpreters come from (testing; unstable has the
# newer patch releases, e.g. 3.14.10 and 3.15.2): give such a run a TOOLCHAIN
# of its own. The tools come from testing either way.
pysuite=${PYSUITE:-testing}
case "$pysuite" in
  testing|unstable) ;;
  *) printf 'provision: error: PYSUITE=%s: testing or unstable\n' "$pysuite" >&2; exit 1 ;;
esac
if [ "$pyver" = 3.14 ]; then vprefix=$prefix; else vprefix=$prefix/cpython-$pyver; fi
mkdir -p "$vprefix"

current_suite=  # the Debian suite whose private apt configuration is in use

say() { printf 'provision: %s\n' "$*" >&2; }
die() { printf 'provision: error: %s\n' "$*" >&2; exit 1; }

# Prints "ok" when $1 is a CPython PYVER whose Python.h is present.
has_headers() {
  WANTED_PYVER=$pyver "$1" - <<'PY' 2>/dev/null || echo no
import os, sys, sysconfig
ok = "%d.%d" % sys.version_info[:2] == os.environ["WANTED_PYVER"] and os.path.isfile(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("ok" if ok else "no")
PY
}

# What $1 is, for messages: "CPython 3.11.2 with its headers" and the like.
describe() {
  local what
  what=$("$1" - 2>/dev/null <<'PY'
import os, sys, sysconfig
name = "CPython" if sys.implementation.name == "cpython" else sys.implementation.name
inc = sysconfig.get_paths().get("include") or ""
has = os.path.isfile(os.path.join(inc, "Python.h"))
print("%s %d.%d.%d %s its headers" % ((name,) + tuple(sys.version_info[:3]) + ("with" if has else "without",)))
PY
  ) || true
  echo "${what:-not a Python interpreter that runs here}"
}

has_pytest() {
  PYTHONPATH="$vprefix/pytest-site${PYTHONPATH:+:$PYTHONPATH}" \
    "$1" -c 'import pytest' >/dev/null 2>&1
}

# --- private apt configurations: own sources list, lists and cache ---------
# The mirror this machine already uses; deb822 files first, then one-line ones.
mirror_uri() {
  local uri
  uri=$(awk '/^URIs:/{for(i=2;i<=NF;i++)print $i}' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | grep -E '/debian/?$' | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' \
          /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
          | grep -E '/debian/?$' | head -n1 || true)
  fi
  [ -n "$uri" ] || die "found no Debian archive URI in /etc/apt/sources.list or /etc/apt/sources.list.d"
  echo "$uri"
}

# apt-get with its output folded: one "Get:" line per file would bury the
# messages that matter, so a terminal sees one line rewritten in place and a
# log only apt's summary; errors and warnings pass through.
apt_get() {
  local tty=0
  [ -t 2 ] && tty=1
  apt-get -q "$@" 2>&1 | awk -v tty=$tty '
    function wipe() { if (tty && shown) { printf "\r\033[K"; shown = 0 } }
    /^(Get|Hit):/ {
      if (tty) { n = $0; sub(/ [^ ]* /, " ", n); printf "\rprovision:   %s\033[K", substr(n, 1, 70); shown = 1; fflush() }
      next }
    /^Ign:/ || /^Reading package lists/ || /^Building dependency tree/ || /^Reading state information/ { next }
    /^Fetched / { wipe(); print "provision:   " $0; next }
    { wipe(); print }
    END { wipe() }' >&2
}

# Whether the private lists of $1 (a suite's apt folder) hold a package index.
# apt-get update exits 0 when its downloads fail, so its status proves nothing.
has_index() {
  local f
  for f in "$1"/lists/*_Packages*; do [ -f "$f" ] && return 0; done
  return 1
}

# use_suite SUITE: points APT_CONFIG at a private configuration for SUITE,
# reading its index once.
use_suite() {
  local suite=$1 dir="$prefix/apt-$1"
  command -v apt-get >/dev/null \
    || die "no apt-get here: install CPython $pyver with headers and pytest, then run with PYTHON=/path/to/python$pyver"
  export APT_CONFIG="$dir/apt.conf"
  current_suite=$suite
  [ -f "$dir/.updated" ] && has_index "$dir" && return
  rm -f "$dir/.updated"
  local uri keyring=/usr/share/keyrings/debian-archive-keyring.gpg opts=""
  uri=$(mirror_uri)
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  [ -f "$keyring" ] && opts="[signed-by=$keyring]"
  printf 'deb %s %s %s main\n' "$opts" "$uri" "$suite" >"$dir/sources.list"
  : >"$dir/status"
  {
    printf 'Dir::Etc::SourceList "%s/sources.list";\n' "$dir"
    printf 'Dir::Etc::SourceParts "/nonexistent";\n'
    printf 'Dir::State::Lists "%s/lists";\n' "$dir"
    printf 'Dir::State::status "%s/status";\n' "$dir"
    printf 'Dir::Cache "%s/cache";\n' "$dir"
    printf 'APT::Sandbox::User "root";\n'
  } >"$dir/apt.conf"
  say "reading the package index of Debian $suite from $uri"
  apt_get update && has_index "$dir" \
    || die "could not fetch the package index of Debian $suite: no network to the archive? (a later run tries again)"
  touch "$dir/.updated"
}

# Reads the current suite's index afresh: an old index of a moving suite names
# versions the archive no longer has.
refresh_index() {
  local dir="$prefix/apt-$current_suite"
  rm -f "$dir/.updated" "$dir"/lists/*_Packages*
  use_suite "$current_suite"
}

# fetch_and_unpack DEST DEBS PKG...: downloads what DEBS lacks, unpacks all into DEST.
# Downloads land in DEBS/partial first: an interrupted apt-get download leaves
# a truncated .deb under its final name, which must never pass for a whole one.
fetch_and_unpack() {
  local dest=$1 debs=$2; shift 2
  mkdir -p "$debs" "$dest"
  local pkg missing=()
  for pkg in "$@"; do
    ls "$debs/${pkg}_"*.deb >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "downloading ${missing[*]}"
    if ! download "$debs" "${missing[@]}"; then
      say "the download failed; reading the package index again and retrying once"
      # Packages fetched with the old index may not match the new one.
      rm -f "$debs"/*.deb
      refresh_index
      missing=("$@")
      download "$debs" "${missing[@]}" \
        || die "could not download some of these packages: ${missing[*]} (no network to the archive? a later run tries again)"
    fi
  fi
  local deb
  for pkg in "$@"; do
    deb=$(ls "$debs/${pkg}_"*.deb | head -n1)
    dpkg -x "$deb" "$dest" || { rm -f "$deb"; die "could not unpack '$pkg' (removed $deb; a later run downloads it again)"; }
  done
}

# download DEBS PKG...: fetches whole .deb files into DEBS, or none.
download() {
  local debs=$1; shift
  rm -rf "$debs/partial"
  mkdir -p "$debs/partial"
  (cd "$debs/partial" && apt_get download "$@") || { rm -rf "$debs/partial"; return 1; }
  mv -f "$debs/partial"/*.deb "$debs/"
  rm -rf "$debs/partial"
}

# Names among $@ that the current index has a candidate for.
available() {
  local policy
  policy=$(apt-cache policy "$@") || die "apt-cache could not read the package index of Debian $current_suite"
  printf '%s\n' "$policy" | awk '
    /^[^ ].*:$/ {name=substr($0, 1, length($0)-1)}
    /^  Candidate:/ && $2 != "(none)" {print name}'
}

# require NEEDED... [-- MORE...]: `have` becomes the packages of all of them
# that the suite in use has; a NEEDED one it lacks stops the provisioning.
require() {
  local needed=() p
  while [ $# -gt 0 ] && [ "$1" != -- ]; do needed+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mapfile -t have <<<"$(available "${needed[@]}" "$@")"
  for p in "${needed[@]}"; do
    printf '%s\n' "${have[@]}" | grep -qx -- "$p" || die "Debian $current_suite has no package '$p'"
  done
}

# byte_compile PY DIR...: what the packages' install scripts would have done;
# without it every interpreter start compiles what it imports anew whenever
# bytecode is not written (PYTHONDONTWRITEBYTECODE, a read-only folder).
byte_compile() {
  local py=$1; shift
  "$py" -m compileall -q -j0 "$@" >/dev/null 2>&1 \
    || say "some modules in $* could not be byte-compiled; they are compiled at import"
}

pytest_pkgs=(python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-pygments)

ensure_pytest() {
  local py=$1
  has_pytest "$py" && return
  use_suite testing
  say "unpacking pytest into $vprefix/pytest-site"
  local tmp="$vprefix/pytest-root"
  rm -rf "$tmp"
  fetch_and_unpack "$tmp" "$vprefix/debs" "${pytest_pkgs[@]}"
  rm -rf "$vprefix/pytest-site"
  mv "$tmp/usr/lib/python3/dist-packages" "$vprefix/pytest-site"
  rm -rf "$tmp"
  byte_compile "$py" "$vprefix/pytest-site"
  has_pytest "$py" || die "pytest was unpacked but does not import with $py"
}

# --- packaging tools and mypy ------------------------------------------------
# `make wheel`, the wheel test and the stub checks need the build front end,
# scikit-build-core, mypy and a pip wheel (the provisioned interpreter has no
# ensurepip wheels). All come from Debian's testing suite, unpacked into
# PREFIX/tools-site (on PYTHONPATH beside pytest-site) and PREFIX/wheels.
# A compiled package whose testing build lacks the release's binary (mypy's
# parser, ast-serialize, had only cp314 when 3.15 arrived) is taken from the
# unstable suite instead.
tools_pkgs=(python3-build python3-pyproject-hooks python3-wheel python3-packaging
            python3-scikit-build-core python3-pyproject-metadata python3-pathspec
            python3-pip-whl python3-mypy python3-librt python3-ast-serialize
            python3-mypy-extensions python3-typing-extensions python3-psutil)

# The tools import, and a pip wheel is at hand: ours, or the interpreter's
# own ensurepip one.
has_tools() {
  PYTHONPATH="$vprefix/tools-site${PYTHONPATH:+:$PYTHONPATH}" "$1" - "$vprefix/wheels" \
    >/dev/null 2>&1 <<'PY'
import glob, importlib.util, os, sys
for name in ("build", "pyproject_hooks", "scikit_build_core.build", "mypy.stubtest"):
    if importlib.util.find_spec(name) is None:
        sys.exit(1)
import ast_serialize  # compiled: found is not enough, it must load
dirs = [sys.argv[1]]
spec = importlib.util.find_spec("ensurepip")
if spec and spec.origin:
    dirs.append(os.path.join(os.path.dirname(spec.origin), "_bundled"))
sys.exit(0 if any(glob.glob(os.path.join(d, "pip-*.whl")) for d in dirs) else 1)
PY
}

ensure_tools() {
  local py=$1
  has_tools "$py" && return
  use_suite testing
  say "unpacking the packaging tools and mypy into $vprefix/tools-site"
  local tmp="$vprefix/tools-root"
  rm -rf "$tmp"
  fetch_and_unpack "$tmp" "$vprefix/debs" "${tools_pkgs[@]}"
  if ! ls "$tmp"/usr/lib/python3/dist-packages/ast_serialize/*.cpython-"$pyver_nodot"-*.so >/dev/null 2>&1; then
    say "testing's python3-ast-serialize has no binary for $pyver: taking unstable's"
    use_suite unstable
    rm -rf "$tmp"/usr/lib/python3/dist-packages/ast_serialize*
    fetch_and_unpack "$tmp" "$vprefix/debs-unstable" python3-ast-serialize
  fi
  rm -rf "$vprefix/tools-site" "$vprefix/wheels"
  mv "$tmp/usr/lib/python3/dist-packages" "$vprefix/tools-site"
  mv "$tmp/usr/share/python-wheels" "$vprefix/wheels"
  rm -rf "$tmp"
  byte_compile "$py" "$vprefix/tools-site"
  has_tools "$py" || die "the packaging tools were unpacked but do not import with $py"
}

# --- the Windows cross toolchain for the UCRT ---------------------------------
# `make windows-wheel` and `make windows-check` build with Debian testing's
# mingw-w64 for the Universal C Runtime, the runtime CPython for Windows and
# its own extension modules use. Its programs need testing's C library (GLIBC
# 2.38 or later) and libgmp 6.3, so they are unpacked with them into
# PREFIX/mingw-ucrt and patched as the interpreter is.
mingw_pkgs=(g++-mingw-w64-ucrt64 gcc-mingw-w64-ucrt64 gcc-mingw-w64-ucrt64-runtime gcc-mingw-w64-base
            binutils-mingw-w64-ucrt64 binutils-mingw-w64-base binutils-mingw-w64-x86-64-ucrt
            mingw-w64-ucrt64-dev mingw-w64-common
            libc6 libgcc-s1 libstdc++6 gcc-16-base libgmp10 libisl23 libmpc3 libmpfr6 zlib1g libzstd1)
mingw_triplet=x86_64-w64-mingw32ucrt

# patchelf runs natively, so it comes from this machine's own suite (a newer
# release was seen to produce programs that crash at start). Prints its path.
patchelf_program() {
  local suite
  if command -v patchelf; then return; fi
  if [ ! -x "$prefix/patchelf/usr/bin/patchelf" ]; then
    suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$suite" ] || die "cannot tell this machine's Debian release to fetch patchelf; install patchelf"
    use_suite "$suite"
    fetch_and_unpack "$prefix/patchelf" "$prefix/debs-$suite" patchelf
  fi
  echo "$prefix/patchelf/usr/bin/patchelf"
}

has_mingw() {
  [ -f "$1/.provisioned" ] && "$1/usr/bin/$mingw_triplet-g++" -dumpversion >/dev/null 2>&1
}

ensure_mingw_ucrt() {
  local root="$prefix/mingw-ucrt"
  has_mingw "$root" && { echo "$root"; return; }
  say "unpacking the mingw-w64 UCRT cross toolchain into $root"
  use_suite testing
  local have
  require "${mingw_pkgs[@]}"
  rm -rf "$root"
  fetch_and_unpack "$root" "$prefix/debs" "${mingw_pkgs[@]}"
  local loader libdir patchelf_bin f
  loader=$(find "$root" -name 'ld-linux-x86-64.so.2' -type f | head -n1)
  [ -n "$loader" ] || die "the unpacked C library has no ld-linux-x86-64.so.2"
  libdir=$(dirname "$loader")
  patchelf_bin=$(patchelf_program)
  say "patching the cross toolchain's programs"
  # Every program of the driver, the compilers proper and binutils; shared
  # objects (the LTO plugin) run inside one of them and are left as they are.
  while IFS= read -r -d '' f; do
    "$patchelf_bin" --print-interpreter "$f" >/dev/null 2>&1 || continue
    "$patchelf_bin" --set-interpreter "$loader" --force-rpath --set-rpath "$libdir" "$f" \
      || die "patchelf could not patch $f"
  done < <(find "$root/usr/bin" "$root/usr/lib/gcc" "$root/usr/libexec" "$root/usr/$mingw_triplet/bin" \
                -type f -perm -u+x -print0 2>/dev/null)
  touch "$root/.provisioned"
  has_mingw "$root" || { rm -f "$root/.provisioned"; die "the unpacked cross compiler does not run"; }
  say "ready: $root/usr/bin/$mingw_triplet-g++"
  echo "$root"
}

# --- pyright, for the stub checks -------------------------------------------
# From the npm registry through npm, into PREFIX/pyright; the version is fixed
# so that its reports (and the words the tests look for) stay the same.
pyright_version=1.1.414

ensure_pyright() {
  local dir="$prefix/pyright" bin="$prefix/pyright/node_modules/.bin/pyright"
  if [ -x "$bin" ] && [ "$("$bin" --version 2>/dev/null)" = "pyright $pyright_version" ]; then
    echo "$bin"; return
  fi
  command -v npm >/dev/null || die "pyright comes from the npm registry, and npm is not found; on Debian: apt-get install npm"
  say "installing pyright $pyright_version into $dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "pyright@$pyright_version" >&2 \
    || { rm -rf "$dir"; die "npm could not install pyright $pyright_version (no network to the registry? a later run tries again)"; }
  [ "$("$bin" --version 2>/dev/null)" = "pyright $pyright_version" ] || die "pyright was installed but does not run"
  echo "$bin"
}

# --- orjson and msgspec, for make bench only ---------------------------------
# Debian testing builds them for its 3.14; they go into a folder of their own
# (and their downloads into one), which only the bench puts on sys.path.
bench_pkgs=(python3-orjson python3-msgspec)

has_bench_site() {
  PYTHONPATH="$2" "$1" -c 'import orjson, msgspec' >/dev/null 2>&1
}

ensure_bench_site() {
  local dir="$prefix/bench-site" py
  py=$("$0" "$prefix") || die "no interpreter to provide orjson and msgspec for"
  has_bench_site "$py" "$dir" && { echo "$dir"; return; }
  use_suite testing
  local have
  require "${bench_pkgs[@]}"
  say "unpacking orjson and msgspec into $dir"
  local tmp="$prefix/bench-root"
  rm -rf "$tmp"
  fetch_and_unpack "$tmp" "$prefix/debs-bench" "${bench_pkgs[@]}"
  rm -rf "$dir"
  mv "$tmp/usr/lib/python3/dist-packages" "$dir"
  rm -rf "$tmp"
  byte_compile "$py" "$dir"
  has_bench_site "$py" "$dir" || die "orjson and msgspec were unpacked but do not import with $py"
  echo "$dir"
}

# The other things this script provides, each printing its path.
case "${2:-}" in
  --mingw-ucrt) ensure_mingw_ucrt; exit 0 ;;
  --pyright) ensure_pyright; exit 0 ;;
  --bench-site) ensure_bench_site; exit 0 ;;
  "") ;;
  *) die "unknown option '$2' (--mingw-ucrt, --pyright or --bench-site)" ;;
esac

# tools/provision-debug-python.sh reads the functions above and stops here.
[ "${PROVISION_FUNCTIONS_ONLY:-}" = 1 ] && return 0

# --- 1 and 2: an interpreter the user already has ---------------------------
if [ -n "${PYTHON:-}" ]; then
  py=$(command -v "$PYTHON" || true)
  [ -n "$py" ] || die "PYTHON=$PYTHON is not a program"
  [ "$(has_headers "$py")" = ok ] \
    || die "PYTHON=$PYTHON is $(describe "$py"); we need CPython $pyver with its headers (Python.h).
  Unset PYTHON to use a CPython $pyver provisioned into $vprefix, or install the $pyver
  development package (python$pyver-dev on Debian) and set PYTHON to its python$pyver
  (PYVER names the release: 3.14 when unset, or 3.15)."
  ensure_pytest "$py"
  ensure_tools "$py"
  echo "$py"; exit 0
fi
if py=$(command -v "python$pyver" 2>/dev/null); then
  if [ "$(has_headers "$py")" = ok ]; then
    ensure_pytest "$py"
    ensure_tools "$py"
    echo "$py"; exit 0
  fi
  say "passing over $py: it is $(describe "$py")"
fi

# --- 3: the private prefix -------------------------------------------------
root="$vprefix/root"
py="$root/usr/bin/python$pyver"
stamp="$vprefix/.provisioned"
if [ -f "$stamp" ] && [ "$(has_headers "$py")" = ok ] && has_pytest "$py"; then
  ensure_tools "$py"
  echo "$py"; exit 0
fi

say "no python$pyver with headers here: provisioning one into $vprefix"
use_suite "$pysuite"
# The interpreter, its headers, and the run-time closure of its libraries
# (taken from the package metadata, without the installer-only packages).
core=("python$pyver" "python$pyver-minimal" "python$pyver-dev" "libpython$pyver" "libpython$pyver-minimal"
      "libpython$pyver-stdlib" "libpython$pyver-dev" libc6)
extra=(libgcc-s1 libstdc++6 gcc-16-base libexpat1 zlib1g libssl3t64 openssl-provider-legacy
       libffi8 libbz2-1.0 liblzma5 libsqlite3-0 libncursesw6 libtinfo6 libreadline8t64
       readline-common libuuid1 libzstd1 libdb5.3t64 libselinux1 libpcre2-8-0 media-types
       netbase tzdata)
require "${core[@]}" -- "${extra[@]}"
rm -rf "$root"
fetch_and_unpack "$root" "$vprefix/debs" "${have[@]}"

loader=$(find "$root" -name 'ld-linux-x86-64.so.2' -type f | head -n1)
[ -n "$loader" ] || die "the unpacked C library has no ld-linux-x86-64.so.2"
libdir=$(dirname "$loader")

# patchelf: one already provided (for another release) is used again.
patchelf_bin=$(patchelf_program)

say "patching the interpreter's program interpreter and RPATH"
real_py=$(readlink -f "$py")
"$patchelf_bin" --set-interpreter "$loader" --force-rpath --set-rpath "$libdir" "$real_py" \
  || die "patchelf could not patch $real_py"

# Debian's include/pythonX.Y/pyconfig.h only forwards to a multiarch copy that
# a compiler outside this prefix would not find.
inc="$root/usr/include/python$pyver"
multi="$root/usr/include/x86_64-linux-gnu/python$pyver/pyconfig.h"
[ -f "$multi" ] && cp "$multi" "$inc/pyconfig.h"

[ "$(has_headers "$py")" = ok ] || die "the provisioned interpreter does not run or lacks Python.h"
say "byte-compiling the standard library"
byte_compile "$py" "$root/usr/lib/python$pyver"
ensure_pytest "$py"
ensure_tools "$py"
touch "$stamp"
say "ready: $py"
echo "$py"
