// The digests of the fast paths' pins as this interpreter's library gives
// them, for `make digests` and its test: the guard's own capture, run with
// every digest noted instead of checked. Built beside the module, never
// installed.
#include <Python.h>

#include "communication/fast_path_guard.hpp"

namespace {

namespace fpg = fast_path_guard;

// survey(globals, json, Peer, path, fields) -> [(pin, digest or None, recorded)]
// with the arguments the peer module captures from.
PyObject* survey(PyObject*, PyObject* args) {
  PyObject *globals = nullptr, *json = nullptr, *peer = nullptr, *probe = nullptr, *names = nullptr;
  if (!PyArg_ParseTuple(args, "O!OOOO!:survey", &PyDict_Type, &globals, &json, &peer, &probe, &PyTuple_Type,
                        &names)) {
    return nullptr;
  }
  std::vector<PyObject*> fields;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    if (!PyUnicode_CheckExact(name)) {
      PyErr_SetString(PyExc_TypeError, "field names must be str");
      return nullptr;
    }
    fields.push_back(name);
  }
  std::vector<fpg::Surveyed> seen;
  fpg::survey = &seen;
  try {
    pyext::Name::intern_all();
    fpg::capture_all(globals, json, peer, probe, fields);
    // (Which the module captures at its first use.)
    fpg::utf8_guard_now->capture();
  } catch (const pyext::PyErrorSet&) {
    fpg::survey = nullptr;
    return nullptr;
  }
  fpg::survey = nullptr;
  PyObject* out = PyList_New(0);
  if (out == nullptr) return nullptr;
  for (const fpg::Surveyed& s : seen) {
    PyObject* digest = s.digest ? PyLong_FromUnsignedLongLong(*s.digest) : Py_NewRef(Py_None);
    PyObject* row = digest == nullptr ? nullptr : Py_BuildValue("(sNO)", s.pin.c_str(), digest, s.recorded ? Py_True : Py_False);
    if (row == nullptr || PyList_Append(out, row) < 0) {
      Py_XDECREF(row);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(row);
  }
  return out;
}

// closure_sizes() -> {shortcut: (entries, dicts)} as survey() captured them.
PyObject* closure_sizes(PyObject*, PyObject*) {
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  const std::pair<const char*, const fpg::Guard*> guards[] = {
      {"own", &fpg::own_globals.guard},
      {"save", fpg::dumps_guard_now ? &fpg::dumps_guard_now->guard : nullptr},
      {"load", fpg::loads_guard_now ? &fpg::loads_guard_now->guard : nullptr},
      {"utf8", fpg::utf8_guard_now ? &fpg::utf8_guard_now->guard : nullptr},
      {"read", fpg::read_text_guard_now ? &fpg::read_text_guard_now->guard : nullptr},
      {"record", &fpg::peer_guard.guard},
  };
  for (const auto& [name, guard] : guards) {
    if (guard == nullptr) continue;
    const auto [entries, dicts] = fpg::closure_size(guard);
    PyObject* row = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(entries), static_cast<Py_ssize_t>(dicts));
    if (row == nullptr || PyDict_SetItemString(out, name, row) < 0) {
      Py_XDECREF(row);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(row);
  }
  return out;
}

// holds(globals) -> {shortcut: whether it would be taken now} for the
// guards survey() last captured, asked as the module asks them.
PyObject* holds(PyObject*, PyObject* globals) {
  if (!PyDict_Check(globals)) {
    PyErr_SetString(PyExc_TypeError, "holds() takes the module's globals");
    return nullptr;
  }
  try {
    const bool load = fpg::loads_guard_now != nullptr && fpg::loads_guard_now->guard.captured() &&
                      fpg::loads_guard_now->holds(globals);
    const bool save = fpg::dumps_guard_now != nullptr && fpg::dumps_guard_now->guard.captured() &&
                      fpg::dumps_guard_now->holds(globals);
    return Py_BuildValue("{sOsO}", "load", load ? Py_True : Py_False, "save", save ? Py_True : Py_False);
  } catch (const pyext::PyErrorSet&) {
    return nullptr;
  }
}

PyMethodDef methods[] = {
    {"holds", holds, METH_O, "holds(globals): whether each shortcut survey() captured would be taken now"},
    {"closure_sizes", closure_sizes, METH_NOARGS, "closure_sizes(): each shortcut's watched entries and dicts"},
    {"survey", survey, METH_VARARGS, "survey(globals, json, Peer, path, fields): each pin's digest, and whether it is recorded"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "fast_path_digests", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_fast_path_digests() { return PyModule_Create(&definition); }
