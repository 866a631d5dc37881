"""The Windows x64 build of both modules, made and checked on this machine.

    python3.14 tools/windows-check.py [--build DIR]
    python3.14 tools/windows-check.py --missing-packages

Cross-compiles peer.cp314-win_amd64.pyd and uplink_audit.cp314-win_amd64.pyd
with mingw-w64 against the provisioned interpreter's headers (with a Windows
pyconfig.h of our own) and an import library for python314.dll, then checks:
  - each module imports from python314.dll only names that the public 3.14
    headers declare (PyAPI_FUNC / PyAPI_DATA outside internal/), and
    otherwise only system DLLs (no mingw runtime DLL);
  - each module exports its PyInit_ function;
  - Windows host paths (a drive path with non-ASCII text, a UNC path) reach
    the acceptance run's binary as UTF-8 with forward slashes;
  - wine loads each module in a small loader against a stub python314.dll
    and finds the init function, with no unresolved import (which wine would
    otherwise pass over with only a warning).
Everything it makes goes under the build folder (default build/windows).
`--missing-packages` prints the Debian packages of the missing tools.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TRIPLET = "x86_64-w64-mingw32"
DLL = "python314.dll"
SOABI = "cp314-win_amd64"
MODULES = {"communication/peer": "PyInit_peer", "scripts/uplink_audit": "PyInit_uplink_audit"}

# Host paths of the Windows build: a drive path with a quote, a space and
# non-ASCII text, and a UNC path. What the binary must hold for each.
WINDOWS_BASE = "C:\\Agent \"x\"\\Zürich 代理\\app"
WINDOWS_SCRIPT = "\\\\build-host\\share\\scripts\\verify_context_mechanism.py"
EXPECTED_PATHS = ["C:/Agent \"x\"/Zürich 代理/app", "//build-host/share/scripts/verify_context_mechanism.py"]

# What a module may import besides python314.dll: DLLs of Windows itself.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "advapi32.dll", "user32.dll",
               "ws2_32.dll", "bcrypt.dll", "shell32.dll", "ole32.dll"}


def system_dll(name):
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith("api-ms-win-")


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


# Tool, how to find it, and the Debian package that has it.
TOOLS = [
    ("C compiler", lambda: shutil.which(f"{TRIPLET}-gcc-posix"), "gcc-mingw-w64-x86-64-posix"),
    ("C++ compiler", lambda: shutil.which(f"{TRIPLET}-g++-posix"), "g++-mingw-w64-x86-64-posix"),
    ("dlltool", lambda: shutil.which(f"{TRIPLET}-dlltool"), "binutils-mingw-w64-x86-64"),
    ("objdump", lambda: shutil.which(f"{TRIPLET}-objdump"), "binutils-mingw-w64-x86-64"),
    ("wine", find_wine, "wine64"),
    ("nm", lambda: shutil.which("nm"), "binutils"),
    ("cmake", lambda: shutil.which("cmake"), "cmake"),
    ("ninja", lambda: shutil.which("ninja"), "ninja-build"),
]


def missing_tools():
    return [(what, package) for what, find, package in TOOLS if not find()]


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
    """The provisioned 3.14's public headers and its shared libpython."""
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
    def_file = sdk / "python314.def"
    write_def(def_file, api)
    import_lib = sdk / "libpython314.dll.a"
    run([f"{TRIPLET}-dlltool", "--dllname", DLL, "--input-def", def_file, "--output-lib", import_lib])
    return target_include, import_lib, def_file, api


def make_stub_dll(folder, api, def_file, leave_out=()):
    """A python314.dll that exports the names of the .def: functions that do
    nothing and zeroed data. Names in `leave_out` are not exported."""
    folder.mkdir(parents=True, exist_ok=True)
    kept = [(n, d) for n, d in api if n not in leave_out]
    if leave_out:
        def_file = folder / "python314.def"
        write_def(def_file, kept)
    source = ["/* Generated by tools/windows-check.py: stand-ins, never called. */"]
    for name, data in kept:
        source.append(f"__attribute__((aligned(16))) char {name}[256];" if data else f"void {name}(void) {{}}")
    stub_c = folder / "python314_stub.c"
    stub_c.write_text("\n".join(source) + "\n", encoding="ascii")
    run([f"{TRIPLET}-gcc-posix", "-shared", "-o", folder / DLL, stub_c, def_file])


def make_loader(folder):
    folder.mkdir(parents=True, exist_ok=True)
    run([f"{TRIPLET}-gcc-posix", "-municode", "-Wall", "-Wextra", "-Werror", "-O1", "-static",
         "-o", folder / "load_module.exe", REPO / "tools" / "windows" / "load_module.c"])
    return folder / "load_module.exe"


# ---- the build -----------------------------------------------------------------

def build(build_dir, target_include, import_lib):
    cmd = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
           "--toolchain", REPO / "cmake" / "mingw-w64-x86_64.cmake",
           f"-DPython_INCLUDE_DIR={target_include}", f"-DPython_LIBRARY={import_lib}",
           f"-DUPLINK_AUDIT_BASE={WINDOWS_BASE}", f"-DUPLINK_AUDIT_REGRESSION_SCRIPT={WINDOWS_SCRIPT}"]
    run(cmd)
    run(["cmake", "--build", build_dir])
    modules = {}
    for stem, init in MODULES.items():
        pyd = build_dir / "python" / f"{stem}.{SOABI}.pyd"
        if not pyd.is_file():
            raise CheckFailed(f"the build made no {pyd}")
        modules[pyd] = init
    return modules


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
    out = run([f"{TRIPLET}-objdump", "-p", pyd]).stdout
    imports, exports = {}, []
    current, section = None, None
    for line in out.splitlines():
        if line.startswith("The "):
            section = {"The Import Tables": "imports", "The Export Tables": "exports"}.get(
                line.split(" (")[0].strip())
        if section == "imports":
            m = re.match(r"\s*DLL Name: (\S+)", line)
            if m:
                current = imports.setdefault(m.group(1), [])
                continue
            m = re.match(r"\s+[0-9a-f]+\s+[0-9a-f]+\s+(\S+)$", line)
            if m and current is not None:
                current.append(m.group(1))
        elif section == "exports":
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)$", line)
            if m:
                exports.append(m.group(1))
    return imports, exports


def check_tables(modules, declared):
    problems = []
    for pyd, init in modules.items():
        imports, exports = pe_tables(pyd)
        python = next((names for dll, names in imports.items() if dll.lower() == DLL), None)
        if not python:
            problems.append(f"{pyd.name} imports nothing from {DLL}")
            continue
        undeclared = sorted(set(python) - declared)
        if undeclared:
            problems.append(f"{pyd.name} imports names the public headers do not declare: {', '.join(undeclared)}")
        others = sorted(dll for dll in imports if dll.lower() != DLL and not system_dll(dll))
        if others:
            problems.append(f"{pyd.name} needs DLLs that are neither {DLL} nor part of Windows: {', '.join(others)}")
        if init not in exports:
            problems.append(f"{pyd.name} does not export {init} (exports: {', '.join(exports) or 'none'})")
        print(f"  {pyd.name}: {len(python)} names from {DLL}, also {', '.join(sorted(set(imports) - {DLL})) or '-'};"
              f" exports {', '.join(exports)}")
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
        # The same run against a python314.dll that lacks one name the module
        # imports must fail: otherwise the check above could not see one.
        pyd, init = next(iter(modules.items()))
        imports, _ = pe_tables(pyd)
        dropped = next(names for dll, names in imports.items() if dll.lower() == DLL)[0]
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=REPO / "build" / "windows")
    parser.add_argument("--missing-packages", action="store_true")
    args = parser.parse_args()

    missing = missing_tools()
    if args.missing_packages:
        print(" ".join(sorted({package for _, package in missing})))
        return 0
    if missing:
        tools = ", ".join(what for what, _ in missing)
        packages = " ".join(sorted({package for _, package in missing}))
        print(f"error: the Windows check needs: {tools}.\n  On Debian: apt-get install {packages}", file=sys.stderr)
        return 1

    work = args.build.resolve()
    work.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    try:
        with Step("import library and headers for python314.dll"):
            include, library = interpreter_files()
            target_include, import_lib, def_file, api = make_sdk(work / "python314-sdk", include, library)
            print(f"  {len(api)} exported names of {library.name} ({sum(d for _, d in api)} data)")
        with Step("cross build"):
            modules = build(work / "build", target_include, import_lib)
        with Step("import and export tables"):
            problems = check_tables(modules, declared_api(include))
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
