// The digests of the fast paths' pins as this interpreter's library gives
// them, for `make digests` and its test: the guard's own capture, run with
// every digest noted instead of checked. Built beside the module, never
// installed.
#include <Python.h>

#include <cstring>

#include "communication/fast_path_guard.hpp"

namespace {

namespace fpg = fast_path_guard;

// Appends the row (taken over; NULL: an error is set) to the list; on
// failure lets the list go too.
bool append_row(PyObject* out, PyObject* row) {
  const bool added = row != nullptr && PyList_Append(out, row) == 0;
  Py_XDECREF(row);
  if (!added) Py_DECREF(out);
  return added;
}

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
    if (!append_row(out, row)) return nullptr;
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

PyObject* names_tuple(const std::vector<pyext::Ref>& names) {
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), Py_NewRef(names[i].get()));
  }
  return out;
}

// declaration() -> [(pin, kind, path, reads, names)]: each declared pin,
// with the names it watched as survey() captured it (a namespace's
// entries, a class's derived names; None for the other kinds).
PyObject* declaration(PyObject*, PyObject*) {
  const fpg::Guard* guards[] = {
      &fpg::own_globals.guard,
      fpg::dumps_guard_now ? &fpg::dumps_guard_now->guard : nullptr,
      fpg::loads_guard_now ? &fpg::loads_guard_now->guard : nullptr,
      fpg::utf8_guard_now ? &fpg::utf8_guard_now->guard : nullptr,
      fpg::read_text_guard_now ? &fpg::read_text_guard_now->guard : nullptr,
      &fpg::peer_guard.guard,
  };
  static const char* const kinds[] = {"namespace", "function", "class", "check"};
  PyObject* out = PyList_New(0);
  if (out == nullptr) return nullptr;
  for (const fpg::Declaration* d = fpg::declarations_begin(); d != fpg::declarations_end(); ++d) {
    PyObject* names = nullptr;
    for (const fpg::Guard* guard : guards) {
      if (guard == nullptr || names != nullptr) continue;
      for (const fpg::NamespacePin* pin : guard->namespaces()) {
        if (names == nullptr && std::strcmp(pin->pin(), d->pin) == 0) names = names_tuple(pin->names());
      }
      for (const fpg::ClassPin* pin : guard->classes()) {
        if (names == nullptr && std::strcmp(pin->pin(), d->pin) == 0) names = names_tuple(pin->names());
      }
    }
    if (names == nullptr && PyErr_Occurred()) {
      Py_DECREF(out);
      return nullptr;
    }
    PyObject* row = Py_BuildValue("(ssssN)", d->pin, kinds[static_cast<int>(d->kind)], d->path, d->reads,
                                  names == nullptr ? Py_NewRef(Py_None) : names);
    if (!append_row(out, row)) return nullptr;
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
    {"declaration", declaration, METH_NOARGS, "declaration(): each declared pin, its kind, path and watched names"},
    {"holds", holds, METH_O, "holds(globals): whether each shortcut survey() captured would be taken now"},
    {"closure_sizes", closure_sizes, METH_NOARGS, "closure_sizes(): each shortcut's watched entries and dicts"},
    {"survey", survey, METH_VARARGS, "survey(globals, json, Peer, path, fields): each pin's digest, and whether it is recorded"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "fast_path_digests", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_fast_path_digests() { return PyModule_Create(&definition); }
