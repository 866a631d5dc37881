// Interned names, made once when a module executes, and the namespaces that
// module code reads them in at the moment of use (so rebinding a module
// global changes what the code finds, as it would in Python).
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

// Names the layer itself reads in a namespace.
inline Name n_layer_builtins{"__builtins__"}, n_layer_import{"__import__"}, n_layer_name{"__name__"};

// The builtins that code running in `globals` finds, by the interpreter's
// rule: the namespace's __builtins__ (a module stands for its dict), else
// those of the running frame.
inline Ref builtins_of(PyObject* globals) {
  PyObject* found = nullptr;
  if (check(PyDict_GetItemRef(globals, n_layer_builtins, &found)) == 0) return steal(PyEval_GetFrameBuiltins());
  Ref b = steal(found);
  return PyModule_Check(b.get()) ? borrow(PyModule_GetDict(b)) : b;
}

// The namespaces that a piece of module code reads its names in, as a frame
// has them: the module's globals, the builtins found when the code was made,
// and for a module body its locals (the globals themselves). A view: the
// owner (a function object, or the module body while it runs) keeps both
// alive and never swaps them while the code runs. A cleared function has
// neither; then nothing is defined.
class Globals {
 public:
  Globals() = default;
  static Globals function(PyObject* globals, PyObject* builtins) { return Globals(globals, builtins, false); }
  static Globals module_body(PyObject* globals, PyObject* builtins) { return Globals(globals, builtins, true); }

  PyObject* dict() const { return dict_; }
  PyObject* builtins() const { return builtins_; }

  // A name read as Python code reads a global: the globals, then the builtins.
  Ref load(PyObject* name) const {
    PyObject* found = nullptr;
    if (dict_ != nullptr && check(PyDict_GetItemRef(dict_, name, &found)) == 1) return steal(found);
    if (builtins_ != nullptr && check(PyMapping_GetOptionalItem(builtins_, name, &found)) == 1) return steal(found);
    raise_format(PyExc_NameError, "name '%.200U' is not defined", name);
  }
  void set(PyObject* name, PyObject* value) const {
    if (dict_ == nullptr) raise(PyExc_SystemError, "the namespace of this function was cleared");
    check(PyDict_SetItem(dict_, name, value));
  }

  // `import name` (from-list None, giving the top-level module) or `from
  // name import a, b` (a tuple of the names, giving the module itself), as
  // the statement makes it: the builtins' __import__ called with the name,
  // the globals, the locals (None in a function), the from-list and level 0.
  Ref import(PyObject* name, PyObject* fromlist = Py_None) const {
    PyObject* found = nullptr;
    if (builtins_ == nullptr || check(PyMapping_GetOptionalItem(builtins_, n_layer_import, &found)) == 0) {
      raise(PyExc_ImportError, "__import__ not found");
    }
    Ref import_func = steal(found);
    PyObject* globals = dict_ != nullptr ? dict_ : Py_None;
    PyObject* locals = is_body_ ? globals : Py_None;
    Ref level = integer(0);
    return call(import_func, {name, globals, locals, fromlist, level});
  }

 private:
  Globals(PyObject* globals, PyObject* builtins, bool is_body)
      : dict_(globals), builtins_(builtins), is_body_(is_body) {}
  PyObject* dict_ = nullptr;
  PyObject* builtins_ = nullptr;
  bool is_body_ = false;
};

// `from module import a, b` in the namespaces `globals`: one import with the
// names as its from-list, then each name bound as soon as it is fetched.
inline void from_import(const Globals& globals, PyObject* module_name, std::initializer_list<Name*> names) {
  Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (Name* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name->get()));
  Ref module = globals.import(module_name, fromlist);
  for (Name* name : names) globals.set(*name, import_from(module, *name));
}

// The globals of a module body while its exec step runs, held until the
// end. It starts as exec() starts a body: a namespace without __builtins__
// gets the running frame's builtins there (so it is the first name the body
// adds, where a Python module has it), and the body uses what that names.
class ModuleBody {
 public:
  explicit ModuleBody(PyObject* module) : dict_(borrow(PyModule_GetDict(module))) {
    if (check(PyDict_Contains(dict_, n_layer_builtins)) == 0) {
      check(PyDict_SetItem(dict_, n_layer_builtins, steal(PyEval_GetFrameBuiltins())));
    }
    builtins_ = builtins_of(dict_);
  }
  Globals globals() const { return Globals::module_body(dict_, builtins_); }

 private:
  Ref dict_;
  Ref builtins_;
};

}  // namespace pyext
