"""The Windows check's own judgement, without a cross build: its reading of
the public headers, of both objdump layouts, of a module's tables and of a
wheel's RECORD. (The build and wine are `make windows-check`'s part.)

The objdump samples are the import and export tables of our peer module as
binutils 2.40 (the msvcrt toolchain of Debian 12) and 2.47 (the UCRT one of
Debian testing) print them."""
import base64
import hashlib
import importlib.util
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent.parent / "tools" / "windows-check.py"


@pytest.fixture(scope="module")
def wc():
    spec = importlib.util.spec_from_file_location("windows_check", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # The samples and cases below are of 3.14's build, whichever release
    # runs the suite: the judgement is the same for each.
    module.set_release("314")
    return module


def test_the_names_follow_the_running_release():
    spec = importlib.util.spec_from_file_location("windows_check_here", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    ver = f"{sys.version_info.major}{sys.version_info.minor}"
    assert (module.DLL, module.WHEEL_TAG) == (f"python{ver}.dll", f"cp{ver}-cp{ver}-win_amd64")
    assert module.PACKAGE_FILES["communication"][0] == f"peer.cp{ver}-win_amd64.pyd"


@pytest.fixture(scope="module")
def declared(wc):
    return wc.declared_api(Path(sysconfig.get_paths()["include"]))


@pytest.mark.parametrize("name", [
    "PyObject_GetAttr",      # a function
    "PyExc_TypeError",       # data
    "_Py_NoneStruct",        # underscored, but public
    "_Py_FatalErrorFunc",    # a marker (_Py_NO_RETURN) between type and name
    "PyOS_InputHook",        # a function pointer: PyAPI_DATA(int) (*PyOS_InputHook)(void)
    "Py_FileSystemDefaultEncoding",  # deprecated data
])
def test_public_names_are_declared(declared, name):
    assert name in declared


@pytest.mark.parametrize("name", [
    "_PyRuntime",                # PyAPI_DATA, but only in internal/
    "_PyUnicode_Copy",           # PyAPI_FUNC, but only in internal/
    "PyEval_CallObjectWithKeywords",  # still exported for old binaries, declared nowhere
    "Py_EXPORTED_SYMBOL",        # words of the PyAPI_ macro definitions themselves
    "RTYPE",
])
def test_internal_and_stray_names_are_not(declared, name):
    assert name not in declared


def sample(wc, version):
    return wc.parse_objdump((HERE / f"objdump-{version}-peer.txt").read_text(encoding="utf-8"))


@pytest.mark.parametrize("version, dlls", [
    ("2.40", {"KERNEL32.dll": 54, "msvcrt.dll": 41, "python314.dll": 124}),
    ("2.47", {"KERNEL32.dll": 49, "api-ms-win-crt-convert-l1-1-0.dll": 4,
              "api-ms-win-crt-environment-l1-1-0.dll": 1, "api-ms-win-crt-heap-l1-1-0.dll": 4,
              "api-ms-win-crt-locale-l1-1-0.dll": 1, "api-ms-win-crt-private-l1-1-0.dll": 7,
              "api-ms-win-crt-runtime-l1-1-0.dll": 12, "api-ms-win-crt-stdio-l1-1-0.dll": 10,
              "api-ms-win-crt-string-l1-1-0.dll": 8, "api-ms-win-crt-utility-l1-1-0.dll": 1,
              "python314.dll": 124}),
])
def test_both_objdump_layouts_give_every_import_and_the_export(wc, version, dlls):
    imports, exports = sample(wc, version)
    assert {dll: len(names) for dll, names in imports.items()} == dlls
    assert exports == ["PyInit_peer"]
    # Names only: no hint, ordinal or address is taken for one.
    names = [n for ns in imports.values() for n in ns]
    assert "<none>" not in names and not any(n.isdigit() for n in names)


def test_both_layouts_agree_on_what_the_module_takes_from_python(wc):
    # The same source built by both toolchains: the same interpreter names.
    old, new = sample(wc, "2.40")[0], sample(wc, "2.47")[0]
    assert sorted(old["python314.dll"]) == sorted(new["python314.dll"])
    assert {"PyBaseObject_Type", "PyModuleDef_Init", "_Py_NoneStruct"} <= set(new["python314.dll"])


@pytest.mark.parametrize("version, problem", [
    ("2.40", "imports DLLs other than python314.dll, KERNEL32.dll and api-ms-win-crt-*: msvcrt.dll"),
    ("2.47", None),
])
def test_the_msvcrt_build_fails_the_tables_and_the_ucrt_build_passes(wc, declared, version, problem):
    imports, exports = sample(wc, version)
    problems = wc.table_problems("peer.pyd", "PyInit_peer", imports, exports, declared)
    assert problems == ([f"peer.pyd {problem}"] if problem else [])


GOOD = {"python314.dll": ["PyObject_GetAttr"], "KERNEL32.dll": ["Sleep"],
        "api-ms-win-crt-heap-l1-1-0.dll": ["free"]}


@pytest.mark.parametrize("imports, exports, problem", [
    (GOOD, ["PyInit_peer"], None),
    ({**GOOD, "python314.dll": ["PyObject_GetAttr", "_PyRuntime"]}, ["PyInit_peer"],
     "imports names the public headers do not declare: _PyRuntime"),
    ({**GOOD, "libstdc++-6.dll": ["x"]}, ["PyInit_peer"], "imports DLLs other than"),
    ({**GOOD, "ucrtbase.dll": ["free"]}, ["PyInit_peer"], "imports DLLs other than"),
    ({k: v for k, v in GOOD.items() if k != "python314.dll"}, ["PyInit_peer"], "imports nothing from python314.dll"),
    (GOOD, ["PyInit_peer", "helper"], "exports PyInit_peer, helper, not PyInit_peer alone"),
    (GOOD, [], "exports nothing, not PyInit_peer alone"),
], ids=["clean", "internal name", "mingw runtime DLL", "ucrtbase directly", "no python314", "extra export",
        "no export"])
def test_table_problems(wc, declared, imports, exports, problem):
    problems = wc.table_problems("peer.pyd", "PyInit_peer", imports, exports, declared)
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0], problems


TAG = "cp314-cp314-win_amd64"
FILES = {"communication/peer.cp314-win_amd64.pyd": b"MZ...", "communication/peer.pyi": b"class Peer: ...\n",
         "communication/py.typed": b""}
WHEEL = f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: {TAG}\n"


def make_wheel(folder, files=FILES, wheel_text=WHEEL, record_edit=None, name=f"agent_extensions-0.1.0-{TAG}.whl"):
    """A wheel with a RECORD written as a wheel builder writes it;
    `record_edit(rows)` spoils it first."""
    info = "agent_extensions-0.1.0.dist-info"
    contents = {**files, f"{info}/WHEEL": wheel_text.encode(), f"{info}/METADATA": b"Name: agent-extensions\n"}
    rows = [[n, "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b"=").decode(), str(len(d))]
            for n, d in contents.items()]
    rows.append([f"{info}/RECORD", "", ""])
    if record_edit:
        record_edit(rows)
    path = folder / name
    with zipfile.ZipFile(path, "w") as zf:
        for n, d in contents.items():
            zf.writestr(n, d)
        zf.writestr(f"{info}/RECORD", "".join(",".join(r) + "\n" for r in rows))
    return path


def set_field(index, field, value):
    def edit(rows):
        rows[index][field] = value
    return edit


@pytest.mark.parametrize("kwargs, problem", [
    ({}, None),
    ({"record_edit": set_field(0, 1, "sha256=AAAA")}, "RECORD's hash or size of communication/peer.cp314-win_amd64.pyd is wrong"),
    ({"record_edit": set_field(1, 2, "3")}, "RECORD's hash or size of communication/peer.pyi is wrong"),
    ({"record_edit": lambda rows: rows.pop(2)}, "RECORD does not list communication/py.typed"),
    ({"record_edit": lambda rows: rows.append(["communication/gone.pyd", "sha256=x", "1"])},
     "RECORD lists communication/gone.pyd, which the wheel does not hold"),
    ({"record_edit": lambda rows: rows.append(rows[0])}, "RECORD lists communication/peer.cp314-win_amd64.pyd twice"),
    ({"record_edit": set_field(-1, 1, "sha256=x")}, "RECORD gives itself a hash or size"),
    ({"wheel_text": WHEEL + "Tag: cp314-cp314-linux_x86_64\n"}, "WHEEL names the tags"),
    ({"wheel_text": WHEEL.replace("false", "true")}, "Root-Is-Purelib: false"),
    ({"files": {**FILES, "communication/extra.txt": b"x"}}, "holds ["),
    ({"name": "agent_extensions-0.1.0-cp314-cp314-linux_x86_64.whl"}, "the name does not end in"),
], ids=["sound", "hash", "size", "unlisted file", "listed but absent", "listed twice", "RECORD hashed",
        "second tag", "purelib", "stray file", "file name tag"])
def test_wheel_problems(wc, tmp_path, kwargs, problem):
    problems = wc.check_wheel(make_wheel(tmp_path, **kwargs), ["communication"])
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0], problems
