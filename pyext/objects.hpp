// Calls, attribute and item access, and the built-in values, so that module
// code reads like the Python it stands for:
//   call(attr(json, "dumps"), {doc}, {{n_indent, two}, {n_ensure_ascii, Py_False}})
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pyext/ref.hpp"

namespace pyext {

// A keyword argument: an interned name and its value (both borrowed).
struct Kw {
  PyObject* name;
  PyObject* value;
};

// A fixed-size array of trivially copyable values that stays inline up to N
// elements and goes to the heap only beyond: argument vectors and bound
// arguments, which almost always fit.
template <class T, std::size_t N>
class SmallBuffer {
 public:
  SmallBuffer() = default;
  explicit SmallBuffer(std::size_t n) { resize(n); }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  void assign(std::size_t n, T value) {
    resize(n);
    for (std::size_t i = 0; i < n; ++i) data_[i] = value;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  void resize(std::size_t n) {
    if (n > N) {
      heap_ = std::make_unique<T[]>(n);
      data_ = heap_.get();
    } else {
      heap_.reset();
      data_ = inline_;
    }
    size_ = n;
  }
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  std::size_t size_ = 0;
};

// ---- values ----------------------------------------------------------------

inline Ref str(std::string_view utf8) {
  return steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
inline Ref interned(const char* utf8) { return steal(PyUnicode_InternFromString(utf8)); }
inline Ref integer(long long v) { return steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return steal(PyFloat_FromDouble(v)); }
inline Ref boolean(bool v) { return borrow(v ? Py_True : Py_False); }
inline Ref none() { return borrow(Py_None); }
inline Ref new_dict() { return steal(PyDict_New()); }
inline Ref new_list() { return steal(PyList_New(0)); }

inline Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
  return t;
}

inline Ref list(std::initializer_list<PyObject*> items) {
  Ref l = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(item));
  return l;
}

// ---- attributes, items, truth ------------------------------------------------

inline Ref attr(PyObject* o, PyObject* name) { return steal(PyObject_GetAttr(o, name)); }
inline Ref attr(PyObject* o, const char* name) { return steal(PyObject_GetAttrString(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }
inline bool hasattr(PyObject* o, PyObject* name) { return check(PyObject_HasAttrWithError(o, name)) == 1; }

// getattr(o, name, default): only AttributeError falls back to the default.
inline Ref attr_or(PyObject* o, PyObject* name, PyObject* fallback) {
  PyObject* result = nullptr;
  if (check(PyObject_GetOptionalAttr(o, name, &result)) == 0) return borrow(fallback);
  return steal(result);
}

inline Ref item(PyObject* o, PyObject* key) { return steal(PyObject_GetItem(o, key)); }
inline void setitem(PyObject* o, PyObject* key, PyObject* v) { check(PyObject_SetItem(o, key, v)); }
inline bool contains(PyObject* container, PyObject* v) { return check(PySequence_Contains(container, v)) == 1; }
inline bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }
inline Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) raise_pending();
  return n;
}
inline bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }
inline Ref compare(PyObject* a, PyObject* b, int op) { return steal(PyObject_RichCompare(a, b, op)); }

// ---- calls -------------------------------------------------------------------

// f(*args, **kwargs) through vectorcall; keywords keep the order given.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args = {}, std::initializer_list<Kw> kwargs = {}) {
  // One slot in front lets the callee prepend `self` without copying.
  SmallBuffer<PyObject*, 8> stack(1 + args.size() + kwargs.size());
  std::size_t n = 0;
  stack[n++] = nullptr;
  for (PyObject* a : args) stack[n++] = a;
  Ref kwnames;
  if (kwargs.size() != 0) {
    kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t i = 0;
    for (const Kw& kw : kwargs) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(kw.name));
      stack[n++] = kw.value;
    }
  }
  size_t nargs = args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return steal(PyObject_Vectorcall(f, stack.data() + 1, nargs, kwnames.get()));
}

// f(*args, **dict(zip(kwnames, kwvalues))) with a keyword-name tuple made
// once by the caller; `values` holds the positionals, then the keyword values.
inline Ref call_kwnames(PyObject* f, std::span<PyObject* const> values, PyObject* kwnames) {
  SmallBuffer<PyObject*, 10> stack(1 + values.size());
  std::size_t n = 0;
  stack[n++] = nullptr;
  for (PyObject* v : values) stack[n++] = v;
  size_t nargs = (values.size() - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames))) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return steal(PyObject_Vectorcall(f, stack.data() + 1, nargs, kwnames));
}

// o.name(*args), looked up as Python would (an instance attribute first).
inline Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  SmallBuffer<PyObject*, 8> stack(1 + args.size());
  std::size_t n = 0;
  stack[n++] = o;
  for (PyObject* a : args) stack[n++] = a;
  return steal(PyObject_VectorcallMethod(name, stack.data(), stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- modules and builtins ----------------------------------------------------

// Module code imports through its namespaces, as a statement does: see
// Globals::import in names.hpp.

// `from module import name`, one name: the attribute, else an already
// imported submodule, else the import statement's own ImportError.
inline Ref import_from(PyObject* module, PyObject* name) {
  PyObject* found = nullptr;
  if (check(PyObject_GetOptionalAttr(module, name, &found)) == 1) return steal(found);
  Ref module_name = attr(module, "__name__");
  Ref full = steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
  if (check(PyMapping_GetOptionalItem(PyImport_GetModuleDict(), full, &found)) == 1) return steal(found);
  PyObject* file = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__file__", &file) < 0) PyErr_Clear();
  Ref file_ref = steal_optional(file);
  if (file_ref && PyUnicode_Check(file_ref.get())) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U' (%U)", name, module_name.get(), file_ref.get());
  } else {
    PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U' (unknown location)", name, module_name.get());
  }
  // The statement's error also names the module and its path.
  Ref err = steal(PyErr_GetRaisedException());
  setattr(err, interned("name"), module_name);
  if (file_ref) setattr(err, interned("path"), file_ref);
  setattr(err, interned("name_from"), name);
  PyErr_SetRaisedException(err.release());
  raise_pending();
}

// ---- classes -----------------------------------------------------------------

// The namespace a class statement starts its body with.
inline Ref class_body(PyObject* module_name, const char* qualname, const char* doc) {
  Ref body = steal(PyDict_New());
  check(PyDict_SetItemString(body, "__module__", module_name));
  check(PyDict_SetItemString(body, "__qualname__", str(qualname)));
  if (doc != nullptr) check(PyDict_SetItemString(body, "__doc__", str(doc)));
  return body;
}

// type(name, (), body): a class whose only base is object.
inline Ref make_class(const char* name, PyObject* body) {
  return call(reinterpret_cast<PyObject*>(&PyType_Type), {str(name), tuple({}), body});
}

// Iterates a Python iterable: for_each(o, [](PyObject* item) {...}).
template <class F>
void for_each(PyObject* iterable, F&& body) {
  Ref it = steal(PyObject_GetIter(iterable));
  while (true) {
    Ref next = steal_optional(PyIter_Next(it.get()));
    if (!next) {
      if (PyErr_Occurred()) raise_pending();
      return;
    }
    body(next.get());
  }
}

}  // namespace pyext
