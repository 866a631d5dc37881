// Interned names, made once when a module executes, and lookups in the
// module namespace at the moment of use (so rebinding a module global
// changes what the code finds, as it would in Python).
#pragma once

#include "pyext/objects.hpp"

namespace pyext {

// `Name` holds an interned string for the process lifetime; a raw pointer so
// that no static destructor runs after the interpreter has finalised. Every
// Name of a module registers itself, so intern_all() misses none.
class Name {
 public:
  explicit Name(const char* text) : text_(text), next_(head()) { head() = this; }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  static void intern_all() {
    for (Name* n = head(); n != nullptr; n = n->next_) {
      if (n->object_ == nullptr) n->object_ = interned(n->text_).release();
    }
  }
  operator PyObject*() const { return object_; }  // NOLINT: reads like the name itself
  PyObject* get() const { return object_; }

 private:
  // One list per module: this layer is compiled into each with hidden symbols.
  static Name*& head() {
    static Name* first = nullptr;
    return first;
  }
  const char* text_;
  Name* next_;
  PyObject* object_ = nullptr;
};

// The namespace of one module, borrowed: the module object outlives every use.
class Globals {
 public:
  void attach(PyObject* module) { dict_ = PyModule_GetDict(module); }
  PyObject* dict() const { return dict_; }

  // A name read as a module body reads it: the module namespace, then the
  // builtins that the namespace names under __builtins__.
  Ref load(PyObject* name) const {
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(dict_, name, &found)) == 1) return steal(found);
    PyObject* builtins = nullptr;
    if (check(PyDict_GetItemStringRef(dict_, "__builtins__", &builtins)) == 1) {
      Ref b = steal(builtins);
      Ref d = PyModule_Check(b.get()) ? borrow(PyModule_GetDict(b)) : b;
      if (check(PyMapping_GetOptionalItem(d, name, &found)) == 1) return steal(found);
    }
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
  }
  void set(PyObject* name, PyObject* value) const { check(PyDict_SetItem(dict_, name, value)); }

 private:
  PyObject* dict_ = nullptr;
};

}  // namespace pyext
