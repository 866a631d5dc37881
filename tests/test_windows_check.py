"""The Windows check's reading of the public headers: a module that imports a
name of the interpreter's internals must fail it, whatever libpython exports.
(The build, the import tables and wine are `make windows-check`'s part.)"""
import importlib.util
import sysconfig
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "tools" / "windows-check.py"


@pytest.fixture(scope="module")
def declared():
    spec = importlib.util.spec_from_file_location("windows_check", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.declared_api(Path(sysconfig.get_paths()["include"]))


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
