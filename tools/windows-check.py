"""The Windows x64 wheel of both modules, made and checked on this machine.

    python3.X tools/windows-check.py --mingw-root ROOT [--build DIR]
    python3.X tools/windows-check.py --mingw-root ROOT --wheel-only --dist DIR [-Ccmake.define.V=...]
    python3.X tools/windows-check.py --missing-packages

Builds agent_extensions-*-cp3XY-cp3XY-win_amd64.whl, for the release of the
interpreter that runs it (3.14 or 3.15), with scikit-build-core
and mingw-w64 for the Universal C Runtime (unpacked into ROOT by
tools/provision-python.sh --mingw-ucrt) against that interpreter's
headers (with a Windows pyconfig.h of our own) and an import library for
python3XY.dll. `--wheel-only` stops there. Otherwise it builds the wheel
without and with the acceptance run (Windows host paths of its own) and checks:
  - each wheel's name and WHEEL tags, and that RECORD lists every file with
    its sha256 and size, and nothing else;
  - each module in the unpacked wheel imports only python3XY.dll, KERNEL32.dll
    and api-ms-win-crt-*.dll, from python3XY.dll only names that the public
    headers of the release declare (PyAPI_FUNC / PyAPI_DATA outside internal/), and
    exports only its PyInit_ function;
  - Windows host paths (a drive path with non-ASCII text, a UNC path) reach
    the acceptance run's binary as UTF-8 with forward slashes;
  - wine loads each module in a small loader against a stub python3XY.dll
    and finds the init function, with no unresolved import (which wine would
    otherwise pass over with only a warning).
Everything it makes goes under the build folder (default build/windows).
`--missing-packages` prints the Debian packages of the missing tools.
"""
import argparse
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TRIPLET = "x86_64-w64-mingw32ucrt"
MODULES = {"communication/peer": "PyInit_peer", "scripts/uplink_audit": "PyInit_uplink_audit"}


def set_release(ver):
    """The names of release `ver` ("314", "315"): its DLL, extension suffix,
    wheel tag and the files a wheel holds."""
    global VER, DLL, SOABI, WHEEL_TAG, PACKAGE_FILES
    VER = ver
    DLL = f"python{VER}.dll"
    SOABI = f"cp{VER}-win_amd64"
    WHEEL_TAG = f"cp{VER}-cp{VER}-win_amd64"
    PACKAGE_FILES = {"communication": ["peer." + SOABI + ".pyd", "peer.pyi", "py.typed"],
                     "scripts": ["uplink_audit." + SOABI + ".pyd", "uplink_audit.pyi", "py.typed"]}


# The release of the interpreter that runs this: its headers and library are
# the ones cross-built against (make passes PYVER's interpreter).
set_release(f"{sys.version_info.major}{sys.version_info.minor}")

# Host paths of the Windows build: a drive path with a quote, a space and
# non-ASCII text, and a UNC path. What the binary must hold for each.
WINDOWS_BASE = "C:\\Agent \"x\"\\Zürich 代理\\app"
WINDOWS_SCRIPT = "\\\\build-host\\share\\scripts\\verify_context_mechanism.py"
EXPECTED_PATHS = ["C:/Agent \"x\"/Zürich 代理/app", "//build-host/share/scripts/verify_context_mechanism.py"]

# The cross tools, set from --mingw-root in main().
MINGW_BIN = Path("/usr/bin")


def tool(name):
    return str(MINGW_BIN / f"{TRIPLET}-{name}")


def allowed_dll(name):
    """What a module may import besides python3XY.dll: the DLLs that CPython
    for Windows itself links, and no other runtime."""
    name = name.lower()
    return name == "kernel32.dll" or (name.startswith("api-ms-win-crt-") and name.endswith(".dll"))


def find_wine():
    """Debian's 64-bit wine loader (the `wine` launcher comes with another package)."""
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64", shutil.which("wine")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def find_wineserver(wine):
    for candidate in (Path(wine).with_name("wineserver64"), Path(wine).with_name("wineserver")):
        if os.access(candidate, os.X_OK):
            return str(candidate)
    return shutil.which("wineserver")


# Tools of this machine, how to find each, and the Debian package that has it.
# The cross tools are provisioned into the toolchain folder instead.
TOOLS = [
    ("wine", find_wine, "wine64"),
    ("nm", lambda: shutil.which("nm"), "binutils"),
    ("cmake", lambda: shutil.which("cmake"), "cmake"),
    ("ninja", lambda: shutil.which("ninja"), "ninja-build"),
]


def missing_tools(wheel_only=False):
    # The wheel alone needs no wine.
    needed = [t for t in TOOLS if not (wheel_only and t[0] == "wine")]
    return [(what, package) for what, find, package in needed if not find()]


class CheckFailed(Exception):
    pass


def run(cmd, **kwargs):
    """Runs a command; its output is shown only when it fails."""
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise CheckFailed(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


class Step:
    """Prints what is being done and how long it took."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.start = time.monotonic()
        print(f"windows-check: {self.what} ...", flush=True)

    def __exit__(self, *exc):
        if exc[0] is None:
            print(f"windows-check: {self.what}: done in {time.monotonic() - self.start:.1f} s", flush=True)


# ---- the interpreter's side: headers, export list, import library, stub DLL ----

def interpreter_files():
    """This interpreter's public headers and its shared libpython."""
    include = Path(sysconfig.get_paths()["include"])
    soname = sysconfig.get_config_var("INSTSONAME") or f"libpython{sys.version_info.major}.{sys.version_info.minor}.so"
    # A relocated prefix (the provisioned one) has the right include folder
    # but may still name the original LIBDIR: its own lib/ is searched first.
    candidates = sorted(include.parent.parent.glob(f"lib/**/{soname}"))
    candidates.append(Path(sysconfig.get_config_var("LIBDIR") or "/nonexistent") / soname)
    library = next((c for c in candidates if c.is_file()), None)
    if not (include / "Python.h").is_file() or library is None:
        raise CheckFailed(f"no headers or {soname} of this interpreter (include: {include})")
    return include, library


def exported_api(library):
    """(name, is_data) of every Py*/_Py* symbol that libpython exports."""
    out = run(["nm", "-D", "--defined-only", library]).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        _, kind, name = parts
        name = name.split("@")[0]
        if re.match(r"_?Py", name):
            symbols[name] = kind not in "TtWi"
    return sorted(symbols.items())


def write_def(path, api):
    lines = [f"LIBRARY {DLL}", "EXPORTS"]
    lines += [f"    {name}{' DATA' if data else ''}" for name, data in api]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def make_sdk(sdk, include, library):
    """The headers (with our pyconfig.h), the .def and the import library."""
    target_include = sdk / "include"
    # Copied with their times, so that an unchanged tree rebuilds nothing.
    shutil.copytree(include, target_include, dirs_exist_ok=True, copy_function=shutil.copy2,
                    ignore=shutil.ignore_patterns("pyconfig.h"))
    shutil.copy2(REPO / "cmake" / "windows" / "pyconfig.h", target_include / "pyconfig.h")
    api = exported_api(library)
    def_file = sdk / f"python{VER}.def"
    write_def(def_file, api)
    import_lib = sdk / f"libpython{VER}.dll.a"
    run([tool("dlltool"), "--dllname", DLL, "--input-def", def_file, "--output-lib", import_lib])
    return target_include, import_lib, def_file, api


def make_stub_dll(folder, api, def_file, leave_out=()):
    """A python3XY.dll that exports the names of the .def: functions that do
    nothing and zeroed data. Names in `leave_out` are not exported."""
    folder.mkdir(parents=True, exist_ok=True)
    kept = [(n, d) for n, d in api if n not in leave_out]
    if leave_out:
        def_file = folder / f"python{VER}.def"
        write_def(def_file, kept)
    source = ["/* Generated by tools/windows-check.py: stand-ins, never called. */"]
    for name, data in kept:
        source.append(f"__attribute__((aligned(16))) char {name}[256];" if data else f"void {name}(void) {{}}")
    stub_c = folder / f"python{VER}_stub.c"
    stub_c.write_text("\n".join(source) + "\n", encoding="ascii")
    run([tool("gcc"), "-shared", "-o", folder / DLL, stub_c, def_file])


def make_loader(folder):
    folder.mkdir(parents=True, exist_ok=True)
    run([tool("gcc"), "-municode", "-Wall", "-Wextra", "-Werror", "-O1", "-static",
         "-o", folder / "load_module.exe", REPO / "tools" / "windows" / "load_module.c"])
    return folder / "load_module.exe"


# ---- the wheel -----------------------------------------------------------------

def build_wheel(dist, build_dir, target_include, import_lib, settings=()):
    """One win_amd64 wheel into `dist` by the same front end as `make wheel`,
    cross-compiled; `settings` are further -C options. Returns its path."""
    dist.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, CMAKE_TOOLCHAIN_FILE=str(REPO / "cmake" / "mingw-w64-ucrt-x86_64.cmake"),
               MINGW_UCRT_ROOT=str(MINGW_BIN.parent.parent),
               # The wheel's platform tag; the interpreter tags stay cp3XY.
               _PYTHON_HOST_PLATFORM="win-amd64")
    # No hints from the build machine's interpreter: the target's headers and
    # import library are named instead.
    cmd = [sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist,
           "-Ccmake.python-hints=false", f"-Cbuild-dir={build_dir}",
           f"-Ccmake.define.Python_INCLUDE_DIR={target_include}",
           f"-Ccmake.define.Python_LIBRARY={import_lib}", *settings, REPO]
    out = run(cmd, env=env, cwd=REPO).stdout
    named = re.findall(r"Successfully built (\S+\.whl)", out)
    if not named:
        raise CheckFailed(f"the build named no wheel:\n{out}")
    wheel = dist / named[-1]
    if not wheel.is_file():
        raise CheckFailed(f"the build made no {wheel}")
    return wheel


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")


def check_wheel(wheel, packages, tag=None):
    """What is wrong with the wheel's name, its WHEEL file, its RECORD and the
    files it holds (`packages`: the top-level packages it must hold)."""
    tag = tag or WHEEL_TAG
    problems = []
    parts = wheel.name[:-len(".whl")].split("-")
    if len(parts) != 5 or "-".join(parts[2:]) != tag:
        return [f"{wheel.name}: the name does not end in -{tag}.whl"]
    dist_info = f"{parts[0]}-{parts[1]}.dist-info"
    with zipfile.ZipFile(wheel) as zf:
        names = [i.filename for i in zf.infolist() if not i.is_dir()]
        contents = {n: zf.read(n) for n in names}
    wheel_file = contents.get(f"{dist_info}/WHEEL", b"").decode("utf-8", "replace")
    tags = re.findall(r"^Tag: (.+)$", wheel_file, flags=re.M)
    if tags != [tag]:
        problems.append(f"{wheel.name}: WHEEL names the tags {tags}, not just {tag}")
    if not re.search(r"^Root-Is-Purelib: false$", wheel_file, flags=re.M):
        problems.append(f"{wheel.name}: WHEEL does not say Root-Is-Purelib: false")
    record_name = f"{dist_info}/RECORD"
    if record_name not in contents:
        return problems + [f"{wheel.name}: no {record_name}"]
    listed = {}
    for row in csv.reader(io.StringIO(contents[record_name].decode("utf-8"))):
        if not row:
            continue
        if len(row) != 3:
            problems.append(f"{wheel.name}: RECORD row {row} has not three fields")
            continue
        if row[0] in listed:
            problems.append(f"{wheel.name}: RECORD lists {row[0]} twice")
        listed[row[0]] = row
    for name in names:
        row = listed.get(name)
        if row is None:
            problems.append(f"{wheel.name}: RECORD does not list {name}")
        elif name == record_name:
            if row[1:] != ["", ""]:
                problems.append(f"{wheel.name}: RECORD gives itself a hash or size")
        elif row[1] != record_hash(contents[name]) or row[2] != str(len(contents[name])):
            problems.append(f"{wheel.name}: RECORD's hash or size of {name} is wrong")
    problems += [f"{wheel.name}: RECORD lists {n}, which the wheel does not hold" for n in sorted(set(listed) - set(names))]
    expected = {f"{pkg}/{f}" for pkg in packages for f in PACKAGE_FILES[pkg]}
    held = {n for n in names if not n.startswith(dist_info + "/")}
    if held != expected:
        problems.append(f"{wheel.name}: holds {sorted(held)}, not {sorted(expected)}")
    return problems


def unpack(wheel, folder):
    """The modules of the unpacked wheel: {pyd path: init function name}."""
    shutil.rmtree(folder, ignore_errors=True)
    with zipfile.ZipFile(wheel) as zf:
        zf.extractall(folder)
    return {folder / f"{stem}.{SOABI}.pyd": init for stem, init in MODULES.items()
            if (folder / f"{stem}.{SOABI}.pyd").is_file()}


# ---- the checks ----------------------------------------------------------------

def declarations_text(header):
    """A header without comments and #define lines (whose PyAPI_ macros
    declare nothing)."""
    text = header.read_text(encoding="utf-8", errors="replace")
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", text, flags=re.S)
    return re.sub(r"^[ \t]*#[ \t]*define(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)


def declared_api(include):
    """Names declared with PyAPI_FUNC or PyAPI_DATA in the public headers."""
    names = set()
    # Debian's debug include folder is symbolic links into the release one.
    for header in include.rglob("*.h", recurse_symlinks=True):
        if "internal" in header.relative_to(include).parts:
            continue
        text = declarations_text(header)
        for match in re.finditer(r"\bPyAPI_(?:FUNC|DATA)\s*\(", text):
            # Past the (possibly nested) parentheses of the type comes the
            # declarator: "(*name)(...)" for a pointer, else the name is the
            # last word before "(", "[" or ";" (after markers such as
            # _Py_NO_RETURN).
            depth, i = 1, match.end()
            while i < len(text) and depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            pointer = re.match(r"\s*\(\s*\*\s*(\w+)", text[i:])
            head = re.match(r"[^(\[;]*", text[i:]).group(0)
            words = re.findall(r"\w+", head)
            if pointer:
                names.add(pointer.group(1))
            elif words:
                names.add(words[-1])
    return names


def pe_tables(pyd):
    """{dll: [imported names]} and [exported names] of a PE file."""
    return parse_objdump(run([tool("objdump"), "-p", pyd]).stdout)


# An imported name's row: binutils 2.40 prints "vma  hint  name", 2.47
# "vma  ordinal  hint  name" (the ordinal "<none>" for an import by name).
IMPORT_ROW = re.compile(r"\s+[0-9a-f]+\s+(?:<none>\s+|[0-9a-f]+\s+)?[0-9a-f]+\s+(\S+)$")


def parse_objdump(text):
    """The import and export tables of `objdump -p` output, in either layout."""
    imports, exports = {}, []
    current, section = None, None
    for line in text.splitlines():
        if line.startswith("The "):
            section = {"The Import Tables": "imports", "The Export Tables": "exports"}.get(
                line.split(" (")[0].strip())
            continue
        if section == "imports":
            m = re.match(r"\s*DLL Name: (\S+)", line)
            if m:
                current = imports.setdefault(m.group(1), [])
                continue
            m = IMPORT_ROW.match(line)
            if m and current is not None:
                current.append(m.group(1))
        elif section == "exports":
            # Only the name table's rows; 2.40 gives "[   0] name", 2.47
            # "[   0] +base[   1]  0000 name" (the address table's rows, also
            # "[   0] ...", end in "Export RVA" or "Forwarder RVA").
            if line.startswith("[Ordinal/Name Pointer] Table"):
                section = "export names"
        elif section == "export names":
            m = re.match(r"\s+\[\s*\d+\].*?(\S+)$", line)
            if m:
                exports.append(m.group(1))
    return imports, exports


def table_problems(name, init, imports, exports, declared):
    """What is wrong with one module's tables."""
    problems = []
    python = next((names for dll, names in imports.items() if dll.lower() == DLL), None)
    if not python:
        problems.append(f"{name} imports nothing from {DLL}")
    else:
        undeclared = sorted(set(python) - declared)
        if undeclared:
            problems.append(f"{name} imports names the public headers do not declare: {', '.join(undeclared)}")
    others = sorted(dll for dll in imports if dll.lower() != DLL and not allowed_dll(dll))
    if others:
        problems.append(f"{name} imports DLLs other than {DLL}, KERNEL32.dll and api-ms-win-crt-*: "
                        f"{', '.join(others)}")
    if exports != [init]:
        problems.append(f"{name} exports {', '.join(exports) or 'nothing'}, not {init} alone")
    return problems


def check_tables(modules, declared):
    problems = []
    for pyd, init in modules.items():
        imports, exports = pe_tables(pyd)
        problems += table_problems(pyd.name, init, imports, exports, declared)
        counts = ", ".join(f"{dll} {len(names)}" for dll, names in sorted(imports.items(), key=lambda i: i[0].lower()))
        print(f"  {pyd.name}: imports {counts}; exports {', '.join(exports)}")
    return problems


def check_paths(modules):
    audit = next(p for p in modules if p.name.startswith("uplink_audit."))
    binary = audit.read_bytes()
    missing = [p for p in EXPECTED_PATHS if p.encode("utf-8") not in binary]
    return [f"{audit.name} does not hold the host path {p!r}" for p in missing]


def wine_env(prefix):
    """Wine with its prefix, and the server's socket folder, in the build tree."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    tmp = prefix.parent / "tmp"
    tmp.mkdir(exist_ok=True)
    env.update(TMPDIR=str(tmp), WINEPREFIX=str(prefix), WINEARCH="win64", WINEDEBUG="warn+module",
               # No Mono or Gecko installer (a console program needs neither),
               # and no menu entries written into the user's home.
               WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=")
    return env


def to_windows(path):
    return "Z:" + str(path).replace("/", "\\")


def wine_load(wine, env, loader, pyd, init, log):
    """Runs the loader under wine; returns (ok, unresolved-import lines)."""
    # Files, not pipes: wine's background processes inherit the handles and
    # would hold a pipe open for seconds after the loader has exited.
    out_path, err_path = log.with_suffix(".out"), log.with_suffix(".err")
    with out_path.open("wb") as out, err_path.open("wb") as err:
        status = subprocess.run([wine, to_windows(loader), to_windows(pyd), init], stdout=out, stderr=err,
                                env=env, timeout=600).returncode
    stdout = out_path.read_text(encoding="utf-8", errors="replace")
    stderr = err_path.read_text(encoding="utf-8", errors="replace")
    with log.open("a", encoding="utf-8") as fh:
        fh.write(f"$ {loader.name} {pyd.name} {init}  -> {status}\n{stdout}{stderr}\n")
    unresolved = [line for line in stderr.splitlines() if "No implementation for" in line]
    found = status == 0 and f"{init} found" in stdout
    return found and not unresolved, unresolved


def check_wine(work, modules, api, def_file):
    wine = find_wine()
    prefix = work / "wine-prefix"
    env = wine_env(prefix)
    log = work / "wine.log"
    log.write_text("", encoding="utf-8")
    run_dir = work / "wine-run"
    make_stub_dll(run_dir, api, def_file)
    loader = make_loader(run_dir)
    problems = []
    try:
        if not (prefix / "system.reg").exists():
            with Step("first start of wine (a new prefix)"):
                with (work / "wineboot.log").open("wb") as boot_log:
                    subprocess.run([wine, "wineboot", "--init"], env=env, stdout=boot_log, stderr=boot_log,
                                   timeout=600)
        for pyd, init in modules.items():
            ok, unresolved = wine_load(wine, env, loader, pyd, init, log)
            if not ok:
                problems.append(f"wine could not load {pyd.name} and find {init} (see {log}):\n  "
                                + "\n  ".join(unresolved))
            else:
                print(f"  wine: {pyd.name} loads, {init} found")
        # The same run against a python3XY.dll that lacks one name the module
        # imports must fail: otherwise the check above could not see one.
        pyd, init = next(iter(modules.items()))
        imports, _ = pe_tables(pyd)
        python = next((names for dll, names in imports.items() if dll.lower() == DLL), [])
        if not python:
            return problems + [f"control run: {pyd.name} imports nothing from {DLL} to leave out"]
        dropped = python[0]
        control_dir = work / "wine-control"
        make_stub_dll(control_dir, api, def_file, leave_out={dropped})
        shutil.copy2(loader, control_dir / loader.name)
        ok, unresolved = wine_load(wine, env, control_dir / loader.name, pyd, init, log)
        if ok or not any(dropped in line for line in unresolved):
            problems.append(f"control run: a {DLL} without {dropped} went unnoticed (see {log})")
        else:
            said = unresolved[0].split(" imported from")[0].strip()
            print(f"  wine: a {DLL} without {dropped} is reported, as it must be: {said}")
    finally:
        # Our prefix's server only; it would linger a few seconds otherwise.
        server = find_wineserver(wine)
        if server:
            subprocess.run([server, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return problems


def main():
    global MINGW_BIN
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=REPO / "build" / "windows")
    parser.add_argument("--mingw-root", type=Path, help="where tools/provision-python.sh --mingw-ucrt unpacked the toolchain")
    parser.add_argument("--wheel-only", action="store_true", help="build the wheel into --dist, check nothing")
    parser.add_argument("--dist", type=Path, default=REPO / "dist")
    parser.add_argument("--missing-packages", action="store_true")
    # -C options for the wheel (make windows-wheel passes the host paths so).
    args, settings = parser.parse_known_args()
    unknown = [s for s in settings if not s.startswith("-C")]
    if unknown:
        parser.error(f"unrecognised arguments: {' '.join(unknown)}")

    missing = missing_tools(args.wheel_only)
    if args.missing_packages:
        print(" ".join(sorted({package for _, package in missing})))
        return 0
    if missing:
        tools = ", ".join(what for what, _ in missing)
        packages = " ".join(sorted({package for _, package in missing}))
        print(f"error: the Windows build needs: {tools}.\n  On Debian: apt-get install {packages}", file=sys.stderr)
        return 1
    if args.mingw_root is None or not os.access(args.mingw_root / "usr" / "bin" / f"{TRIPLET}-g++", os.X_OK):
        print(f"error: no {TRIPLET}-g++ under --mingw-root {args.mingw_root}: "
              f"`make windows-wheel` provisions it", file=sys.stderr)
        return 1
    MINGW_BIN = args.mingw_root.resolve() / "usr" / "bin"

    work = args.build.resolve()
    work.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    try:
        with Step(f"import library and headers for {DLL}"):
            include, library = interpreter_files()
            target_include, import_lib, def_file, api = make_sdk(work / f"python{VER}-sdk", include, library)
            print(f"  {len(api)} exported names of {library.name} ({sum(d for _, d in api)} data)")
        if args.wheel_only:
            # A build tree's cache keeps the host paths once given: the wheel
            # with the acceptance run has a tree of its own.
            audit = all(any(s.startswith(f"-Ccmake.define.{v}=") for s in settings)
                        for v in ("UPLINK_AUDIT_BASE", "UPLINK_AUDIT_REGRESSION_SCRIPT"))
            tree = work / ("wheel-build-audit" if audit else "wheel-build")
            with Step("the wheel"):
                wheel = build_wheel(args.dist.resolve(), tree, target_include, import_lib, settings)
            print(f"windows-wheel: {wheel}")
            return 0
        with Step("the wheels, without and with the acceptance run"):
            plain = build_wheel(work / "dist-plain", work / "wheel-build", target_include, import_lib)
            audit = build_wheel(work / "dist-audit", work / "wheel-build-audit", target_include, import_lib, [
                f"-Ccmake.define.UPLINK_AUDIT_BASE={WINDOWS_BASE}",
                f"-Ccmake.define.UPLINK_AUDIT_REGRESSION_SCRIPT={WINDOWS_SCRIPT}"])
        with Step("names, tags and RECORD of the wheels"):
            problems = check_wheel(plain, ["communication"]) + check_wheel(audit, ["communication", "scripts"])
            print(f"  {plain.name}, {audit.name}")
        modules = unpack(audit, work / "unpacked-audit")
        with Step("import and export tables"):
            declared = declared_api(include)
            problems += check_tables(unpack(plain, work / "unpacked-plain"), declared)
            problems += check_tables(modules, declared)
            problems += check_paths(modules)
        with Step("loading under wine"):
            problems += check_wine(work, modules, api, def_file)
    except CheckFailed as failure:
        print(f"error: {failure}", file=sys.stderr)
        return 1
    if problems:
        print("windows-check: FAILED\n" + "\n".join(f"  - {p}" for p in problems), file=sys.stderr)
        return 1
    print(f"windows-check: passed in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
