// _json_codec_probe: the native JSON codec on its own, for the tests only
// (built into the build tree's test-python/ folder, never shipped).
//
//   dumps(obj, newline, into="str") -> bytes, or None where the writer gives way
//   stream_dumps(obj, newline, levels, into="str") -> the same through the
//                          Stream, the outer `levels` of lists and dicts walked here
//   (into="bytes": written into a json_writer::Bytes rather than a std::string)
//   records_dumps(under, names, values, tail_key, tail, newline, sampled, into="str", let_go_from=16384)
//                       -> json_writer::dump_records's bytes, or None
//   loads(data, known_keys=(), records=(), made=-1)
//                       -> the value, or CANT where the reader gives way;
//                          with made >= 0 each record is made as
//                          slice([values...]) (no JSON value), and making the
//                          one after the first `made` fails with MemoryError
//
// Giving way must leave no exception set; the probe turns a leftover one
// into SystemError so that the tests see it.
#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "communication/json_reader.hpp"
#include "communication/json_writer.hpp"

namespace {

PyObject* cant = nullptr;  // the sentinel, owned by the module

// The writer appends: what was in the buffer before must stay, also when it gives way.
constexpr std::string_view kPrefix = "prefix";

PyObject* leftover_error(const char* what) {
  if (!PyErr_Occurred()) return nullptr;
  PyObject* pending = PyErr_GetRaisedException();
  PyErr_Format(PyExc_SystemError, "%s gave way with an exception set", what);
  PyObject* raised = PyErr_GetRaisedException();
  PyException_SetCause(raised, pending);
  PyErr_SetRaisedException(raised);
  return raised;
}

// The bytes after the prefix, or None where the writer gave way.
PyObject* written(std::string& out, bool done, const char* what) {
  if (leftover_error(what) != nullptr) return nullptr;
  if (out.compare(0, kPrefix.size(), kPrefix) != 0 || (!done && out.size() != kPrefix.size())) {
    PyErr_Format(PyExc_SystemError, "%s changed what was already in the buffer", what);
    return nullptr;
  }
  if (!done) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out.data() + kPrefix.size(), static_cast<Py_ssize_t>(out.size() - kPrefix.size()));
}

// The bytes object written, or None where the writer gave way.
PyObject* written(json_writer::Bytes& out, bool done, const char* what) {
  pyext::Ref bytes = out.take();
  if (leftover_error(what) != nullptr) return nullptr;
  if (done != static_cast<bool>(bytes)) {
    PyErr_Format(PyExc_SystemError, "%s left bytes that do not match its answer", what);
    return nullptr;
  }
  if (!done) Py_RETURN_NONE;
  return bytes.release();
}

// Walks the outer `levels` of exact lists and dicts through the Stream's
// structure calls, and hands everything below to its value().
template <class Out>
void walk(json_writer::BasicStream<Out>& w, PyObject* o, long levels) {
  if (levels > 0 && PyList_CheckExact(o)) {
    w.begin_array();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      w.element();
      walk(w, PyList_GET_ITEM(o, i), levels - 1);
    }
    w.end_array();
  } else if (levels > 0 && PyDict_CheckExact(o)) {
    w.begin_object();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      w.member(key);
      walk(w, value, levels - 1);
    }
    w.end_object();
  } else {
    w.value(o);
  }
}

// levels < 0: dump(); otherwise the Stream walking that many levels.
template <class Out>
PyObject* write(Out& out, PyObject* obj, std::string_view newline, long levels, const char* what) {
  bool done = false;
  if (levels < 0) {
    done = json_writer::dump(obj, out, newline);
  } else {
    json_writer::BasicStream<Out> w(out, newline);
    walk(w, obj, levels);
    done = w.finish();
  }
  return written(out, done, what);
}

// dumps(obj, newline, into="str"), stream_dumps(obj, newline, levels, into="str"):
// `into` "bytes" writes into a json_writer::Bytes, else into a std::string
// that already holds a prefix.
PyObject* dumps_into(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t fixed, const char* what) {
  if (nargs < fixed || nargs > fixed + 1 || !PyUnicode_Check(args[1]) || (fixed == 3 && !PyLong_Check(args[2])) ||
      (nargs > fixed && !PyUnicode_Check(args[fixed]))) {
    PyErr_Format(PyExc_TypeError, "%s: bad arguments", what);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* newline = PyUnicode_AsUTF8AndSize(args[1], &size);
  if (newline == nullptr) return nullptr;
  long levels = -1;
  if (fixed == 3) {
    levels = PyLong_AsLong(args[2]);
    if (levels == -1 && PyErr_Occurred()) return nullptr;
  }
  const std::string_view nl(newline, static_cast<std::size_t>(size));
  if (nargs > fixed && PyUnicode_EqualToUTF8(args[fixed], "bytes")) {
    json_writer::Bytes out;
    return write(out, args[0], nl, levels, what);
  }
  std::string out(kPrefix);
  return write(out, args[0], nl, levels, what);
}

PyObject* probe_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return dumps_into(args, nargs, 2, "dumps");
}

PyObject* probe_stream_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return dumps_into(args, nargs, 3, "stream_dumps");
}

// records_dumps(under, names, values, tail_key, tail, newline, sampled, into="str", let_go_from=16384):
// names a tuple, values a list.
PyObject* probe_records_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 7 || nargs > 9 || !PyTuple_Check(args[1]) || !PyList_Check(args[2]) || !PyUnicode_Check(args[5]) ||
      !PyLong_Check(args[6]) || (nargs >= 8 && !PyUnicode_Check(args[7])) || (nargs == 9 && !PyLong_Check(args[8]))) {
    PyErr_SetString(PyExc_TypeError, "records_dumps: bad arguments");
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* newline = PyUnicode_AsUTF8AndSize(args[5], &size);
  if (newline == nullptr) return nullptr;
  const Py_ssize_t sampled = PyLong_AsSsize_t(args[6]);
  if (sampled == -1 && PyErr_Occurred()) return nullptr;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[1]); ++i) {
    names.push_back(json_writer::BasicStream<std::string>::member_text(PyTuple_GET_ITEM(args[1], i)));
  }
  std::vector<pyext::Ref> values;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[2]); ++i) values.push_back(pyext::borrow(PyList_GET_ITEM(args[2], i)));
  const std::string_view nl(newline, static_cast<std::size_t>(size));
  const auto every = static_cast<std::size_t>(sampled);
  std::size_t let_go_from = 16384;
  if (nargs == 9) {
    const Py_ssize_t from = PyLong_AsSsize_t(args[8]);
    if (from == -1 && PyErr_Occurred()) return nullptr;
    let_go_from = static_cast<std::size_t>(from);
  }
  if (nargs >= 8 && PyUnicode_EqualToUTF8(args[7], "bytes")) {
    json_writer::Bytes out;
    const bool done =
        json_writer::dump_records(out, nl, args[0], names, values, args[3], args[4], every, let_go_from);
    return written(out, done, "records_dumps");
  }
  std::string out(kPrefix);
  const bool done = json_writer::dump_records(out, nl, args[0], names, values, args[3], args[4], every, let_go_from);
  return written(out, done, "records_dumps");
}

// The records' maker for loads(..., made): how many fields a record has,
// and how many more it may make.
std::size_t made_fields = 0;
long long made_left = -1;

PyObject* make_record(PyObject* const* values) {
  if (made_left-- == 0) return PyErr_NoMemory();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(made_fields));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < made_fields; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(values[i]));
  PyObject* made = PySlice_New(list, nullptr, nullptr);
  Py_DECREF(list);
  return made;
}

// loads(data, known_keys=(), records=()): known_keys is a tuple of str the
// reader gives as themselves for equal keys; records, when given, is
// (under, field, ...), each one of those very objects: the elements of the
// array under the top-level key `under` that hold those fields come as tuples.
PyObject* probe_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 4 || (nargs >= 2 && !PyTuple_CheckExact(args[1])) ||
      (nargs >= 3 && !PyTuple_CheckExact(args[2])) || (nargs == 4 && !PyLong_CheckExact(args[3]))) {
    PyErr_SetString(PyExc_TypeError,
                    "loads(data: bytes | str, known_keys: tuple = (), records: tuple = (), made: int = -1)");
    return nullptr;
  }
  PyObject* data = args[0];
  std::vector<PyObject*> known;
  if (nargs >= 2) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[1]); ++i) {
      PyObject* key = PyTuple_GET_ITEM(args[1], i);
      if (!PyUnicode_CheckExact(key)) {
        PyErr_SetString(PyExc_TypeError, "known_keys holds str only");
        return nullptr;
      }
      known.push_back(key);
    }
  }
  json_reader::Records records;
  std::vector<PyObject*> fields;
  if (nargs >= 3 && PyTuple_GET_SIZE(args[2]) > 0) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[2]); ++i) {
      PyObject* key = PyTuple_GET_ITEM(args[2], i);
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        PyErr_SetString(PyExc_TypeError, "records holds known keys only");
        return nullptr;
      }
      if (i > 0) fields.push_back(key);
    }
    records = {PyTuple_GET_ITEM(args[2], 0), fields};
    if (nargs == 4) {
      made_left = PyLong_AsLongLong(args[3]);
      if (made_left == -1 && PyErr_Occurred()) return nullptr;
      if (made_left >= 0) {
        made_fields = fields.size();
        records.make = make_record;
      }
    }
  }
  pyext::Ref value;
  if (PyBytes_CheckExact(data)) {
    value = json_reader::load(
        std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data))), known, {},
        records);
  } else if (PyUnicode_CheckExact(data)) {
    value = json_reader::load(data, known, {}, records);
  } else {
    PyErr_SetString(PyExc_TypeError, "loads(data: bytes | str)");
    return nullptr;
  }
  if (leftover_error("loads") != nullptr) return nullptr;
  if (!value) return Py_NewRef(cant);
  return value.release();
}

PyMethodDef methods[] = {
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_dumps)), METH_FASTCALL, nullptr},
    {"stream_dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_stream_dumps)), METH_FASTCALL,
     nullptr},
    {"records_dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_records_dumps)), METH_FASTCALL,
     nullptr},
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_loads)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject* module) {
  if (cant == nullptr) {
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    cant = PyObject_CallNoArgs(object_type);
    if (cant == nullptr) return -1;
  }
  if (PyModule_AddObjectRef(module, "CANT", cant) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MAX_DEPTH", json_writer::kMaxDepth) < 0) return -1;
  return PyModule_AddIntConstant(module, "READ_MAX_DEPTH", json_reader::kMaxDepth);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_json_codec_probe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__json_codec_probe() { return PyModuleDef_Init(&definition); }
