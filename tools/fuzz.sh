#!/usr/bin/env bash
# Fuzzes the native JSON reader and writer against json with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer: each harness
# (tests/fuzz/codec_fuzz.cpp) embeds the interpreter the build uses.
#   tools/fuzz.sh PYTHON BUILD_DIR SECONDS_PER_HARNESS   (paths from the repository's root)
# The corpus grows in BUILD_DIR/corpus-*, from the seeds in tests/fuzz/corpus;
# an input that finds something stays in BUILD_DIR/findings and fails the run.
#   tools/fuzz.sh --missing-packages
# prints the Debian packages it lacks here (none: nothing), for CI to install.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${FUZZ_CXX:-clang++}

if [ "${1:-}" = --missing-packages ]; then
  if ! command -v "$cxx" >/dev/null; then
    echo "clang libclang-rt-14-dev"
  elif [ ! -f "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    echo "libclang-rt-14-dev"
  fi
  exit 0
fi
python=$1 build=$2 seconds=$3

if ! command -v "$cxx" >/dev/null; then
  echo "error: make fuzz needs clang with libFuzzer ('$cxx' is not found); on Debian 12: apt-get install clang libclang-rt-14-dev" >&2
  exit 1
fi
fuzzer_lib=$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)
if [ ! -f "$fuzzer_lib" ]; then
  echo "error: $cxx has no libFuzzer (it does not find libclang_rt.fuzzer-x86_64.a); on Debian 12: apt-get install libclang-rt-14-dev" >&2
  exit 1
fi

# Where the interpreter keeps its headers, library and standard library, and
# which C library it runs on (the provisioned one brings its own).
eval "$("$python" - <<'PY'
import shlex, sys, sysconfig
import os
# LIBDIR names the folder the interpreter was built for; a relocated prefix
# (the provisioned one) has the library under its own lib/ instead.
lib = sysconfig.get_config_var("LDLIBRARY")
candidates = [sysconfig.get_config_var("LIBDIR"),
              os.path.join(sys.prefix, "lib", sysconfig.get_config_var("MULTIARCH") or ""),
              os.path.join(sys.prefix, "lib")]
libdir = next((d for d in candidates if os.path.isfile(os.path.join(d, lib))), candidates[0])
v = {"include": sysconfig.get_paths()["include"], "libdir": libdir,
     "ldlibrary": sysconfig.get_config_var("LDLIBRARY"), "home": sys.prefix, "real": sys.executable}
for k, x in v.items():
    print(f"py_{k}={shlex.quote(str(x))}")
PY
)"
real=$(readlink -f "$py_real")
loader=$(readelf -l "$real" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
rpath=$(readelf -d "$real" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
[ -f "$py_libdir/$py_ldlibrary" ] || { echo "error: no $py_ldlibrary in $py_libdir to embed" >&2; exit 1; }

mkdir -p "$build"
build=$(cd "$build" && pwd)
# Clang warns of character literals as subscripts, which the headers use on purpose.
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -Werror -Wno-char-subscripts -I. -isystem "$py_include")
# The binary runs on the interpreter's own C library (the provisioned one is
# newer than this machine's): its program interpreter, and its folders as an
# RPATH rather than a RUNPATH, which would not apply to libpython's own
# dependencies. libpython's newer symbol versions are resolved at run time.
libname=$(basename "${py_ldlibrary#lib}" .so)
link=(-L"$py_libdir" -l"$libname" -Wl,--allow-shlib-undefined
      -Wl,--disable-new-dtags -Wl,-rpath,"$py_libdir${rpath:+:$rpath}" -static-libstdc++)
[ -n "$loader" ] && link+=(-Wl,--dynamic-linker="$loader")

sources=(tests/fuzz/codec_fuzz.cpp communication/json_reader.hpp communication/json_writer.hpp
         communication/json_nesting.hpp communication/large_pages.hpp pyext/ref.hpp)
status=0
for which in reader writer; do
  bin="$build/codec_fuzz_$which"
  fresh=1
  for s in "${sources[@]}"; do [ "$s" -nt "$bin" ] && fresh=0; done
  if [ $fresh = 0 ] || [ ! -x "$bin" ]; then
    echo "fuzz: building $bin"
    "$cxx" "${flags[@]}" -DFUZZ_$(tr a-z A-Z <<<"$which") tests/fuzz/codec_fuzz.cpp -o "$bin" "${link[@]}"
  fi
  export PYTHONHOME="$py_home" PYTHONDONTWRITEBYTECODE=1 FUZZ_ORACLE_DIR="$PWD/tests/fuzz"
  export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  # FUZZ_REPLAY=file: that one input again (a finding's name tells its harness).
  if [ -n "${FUZZ_REPLAY:-}" ]; then
    case $(basename "$FUZZ_REPLAY") in
      "$which"-*) "$bin" "$FUZZ_REPLAY" || status=1 ;;
    esac
    continue
  fi
  corpus="$build/corpus-$which" findings="$build/findings"
  mkdir -p "$corpus" "$findings"
  before=$(ls "$findings" | wc -l)
  echo "fuzz: the $which for $seconds s (seeds: tests/fuzz/corpus/$which)"
  # JSON's tokens for the reader's mutations; the writer's input is no text.
  dict=()
  [ "$which" = reader ] && dict=(-dict=tests/fuzz/json.dict)
  # Inputs past json's digit limit need room; 2 GiB at most per process.
  "$bin" "${dict[@]}" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$which-" "$corpus" "tests/fuzz/corpus/$which" 2>"$build/$which.log" \
    || status=1
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$which.log" || true
  if [ $status != 0 ]; then
    tail -n 60 "$build/$which.log" >&2
    if [ "$(ls "$findings" | wc -l)" -gt "$before" ]; then
      echo "error: the $which fuzzer found something: the input is in $findings (log: $build/$which.log)" >&2
    else
      echo "error: the $which fuzzer did not run to its end (log: $build/$which.log)" >&2
    fi
    break
  fi
done
exit $status
