// The native function type: a callable with the attributes of a Python
// function (__name__, __qualname__, __doc__, __annotations__, __module__,
// __defaults__, __globals__, __builtins__ and the rest) that binds like one
// (read through an instance it becomes a bound method), holds its module's
// namespace as one does, and binds arguments in the interpreter's words.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pyext/boundary.hpp"
#include "pyext/names.hpp"
#include "pyext/objects.hpp"
#include "pyext/suggest.hpp"

namespace pyext {

// Parameters of a native function: the positional-or-keyword names, and
// whether *args / **kwargs follow. Which ones are required at a call is
// decided by the defaults the function has then (its __defaults__ may be
// replaced, as for a Python function).
struct Signature {
  std::vector<const char*> params;
  bool star_args = false;
  bool star_kwargs = false;
};

// The bound arguments: one value per parameter (defaults filled in), plus the
// extra keywords when the signature collects them (the extra positionals it
// accepts are never read).
struct FunctionObject;

class Args {
 public:
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return size_; }
  PyObject* kwargs() const { return kwargs_.get(); }  // dict, or NULL
  // The namespaces of the called function's module, where its code reads
  // and binds module globals: `const Globals globals = a.globals();`.
  inline Globals globals() const;

 private:
  friend struct FunctionObject;
  // The call's own argument vector where it is exactly the parameters, else
  // bound_; each value borrowed from the call or from defaults_.
  PyObject* const* values_ = nullptr;
  std::size_t size_ = 0;
  SmallBuffer<PyObject*, 6> bound_;  // inline for every signature we have
  Ref defaults_;  // the defaults in use: the call keeps them even if replaced meanwhile
  Ref kwargs_;
  const FunctionObject* function_ = nullptr;  // kept alive by the caller
};

using Impl = Ref (*)(const Args&);

struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;  // NULL: no docstring
  Signature signature;
  Impl impl;
  // Annotation strings, in order ("return" last where there is one).
  std::vector<std::pair<const char*, const char*>> annotations;
  // Names of the collecting parameters, where the signature has them.
  const char* star_args_name = "args";
  const char* star_kwargs_name = "kwargs";
};

// The exact-type check of typed parameters: only that very built-in type.
// A subclass is refused too, and the error then carries a note saying why.
inline void require_exact(PyObject* value, PyTypeObject* expected, const char* param) {
  if (Py_IS_TYPE(value, expected)) return;
  Ref given = steal(PyType_GetName(Py_TYPE(value)));
  Ref wanted = steal(PyType_GetName(expected));
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200U, got %.200U)", param,
               wanted.get(), given.get());
  if (PyObject_TypeCheck(value, expected)) {
    Ref err = steal(PyErr_GetRaisedException());
    Ref note = steal(PyUnicode_FromFormat(
        "Subclasses of built-in types are refused here: '%.200s' must be exactly %.200U, which is stricter "
        "than the typing rules (PEP 484) require. Convert the value to %.200U before passing it.",
        param, wanted.get(), wanted.get()));
    call_method(err, interned("add_note"), {note});
    PyErr_SetRaisedException(err.release());
  }
  raise_pending();
}

// ---- the object ------------------------------------------------------------

// Fields that may be NULL read as a Python function's do when unset. tp_clear
// leaves name and qualname as empty strings, so that every reader (getters,
// repr, binding errors) finds text there even after a collection.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* annotations;  // dict, made on first read when NULL
  PyObject* annotate;     // callable or None; NULL reads as None
  PyObject* module;       // NULL reads as None
  PyObject* defaults;     // tuple of the trailing defaults, or NULL
  PyObject* kwdefaults;   // dict, or NULL (None)
  PyObject* type_params;  // tuple, or NULL (the empty tuple)
  PyObject* globals;      // the module's namespace (NULL once cleared)
  PyObject* builtins;     // the builtins found when the function was made
  const FunctionDef* def;

  static FunctionObject* cast(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

  // "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
  [[noreturn]] void raise_count(Py_ssize_t given) const {
    const Signature& sig = def->signature;
    auto total = static_cast<Py_ssize_t>(sig.params.size());
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t minimum = ndefaults < total ? total - ndefaults : 0;
    const char* how = "exactly";
    Py_ssize_t expected = total;
    if (minimum != total || sig.star_args) {
      if (given < minimum) {
        how = "at least";
        expected = minimum;
      } else {
        how = "at most";
      }
    }
    raise_format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", name, how, expected,
                 expected == 1 ? "" : "s", given);
  }

  void bind(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    const Signature& sig = def->signature;
    const auto total = static_cast<Py_ssize_t>(sig.params.size());
    if (nargs > total && !sig.star_args) raise_count(nargs);
    SmallBuffer<PyObject*, 6>& values = out.bound_;
    values.assign(sig.params.size(), nullptr);
    out.values_ = values.data();
    out.size_ = values.size();
    const Py_ssize_t npos = nargs < total ? nargs : total;
    for (Py_ssize_t i = 0; i < npos; ++i) values[static_cast<std::size_t>(i)] = args[i];
    if (sig.star_kwargs) out.kwargs_ = new_dict();

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%U() keywords must be strings", qualname);
      Py_ssize_t slot = -1;
      for (Py_ssize_t i = 0; i < total && slot < 0; ++i) {
        if (PyUnicode_EqualToUTF8(key, sig.params[static_cast<std::size_t>(i)])) slot = i;
      }
      if (slot < 0) {
        if (!sig.star_kwargs) {
          if (const char* near = suggest_parameter(key, sig.params)) {
            raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%s'?", qualname,
                         key, near);
          }
          raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, key);
        }
        setitem(out.kwargs_, key, value);
      } else if (values[static_cast<std::size_t>(slot)] != nullptr) {
        raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
      } else {
        values[static_cast<std::size_t>(slot)] = value;
      }
    }

    // The defaults as they are now (a keyword's comparison above may have run
    // code that replaced them), held for the rest of the call.
    if (defaults != nullptr) out.defaults_ = borrow(defaults);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    for (Py_ssize_t i = 0; i < total; ++i) {
      auto& v = values[static_cast<std::size_t>(i)];
      if (v != nullptr) continue;
      Py_ssize_t d = i - (total - ndefaults);
      if (d < 0) raise_count(nargs);
      v = PyTuple_GET_ITEM(out.defaults_.get(), d);
    }
  }

  static PyObject* vectorcall_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded_object([&] {
      FunctionObject* f = cast(self);
      const FunctionDef* def = f->def;
      const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
      Args bound;
      bound.function_ = f;
      const Signature& sig = def->signature;
      // Exactly one positional per parameter and nothing to collect: binding
      // would hand back the call's own vector, so it is used as it is (the
      // caller holds every value for the whole call).
      if ((kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && !sig.star_args && !sig.star_kwargs &&
          static_cast<std::size_t>(nargs) == sig.params.size()) {
        bound.values_ = args;
        bound.size_ = sig.params.size();
      } else {
        f->bind(bound, args, nargs, kwnames);
      }
      return def->impl(bound);
    });
  }

  // Read through an instance it binds, like a Python function.
  static PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
  }

  static PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", cast(self)->qualname, self);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = cast(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->type_params);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    return PyObject_VisitManagedDict(self, visit, arg);
  }

  // As the interpreter clears a function: everything goes but the name and
  // qualified name, which become the empty string (a str subclass could hold
  // a cycle, so they are replaced rather than kept).
  static int clear(PyObject* self) {
    FunctionObject* f = cast(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    PyObject_ClearManagedDict(self);
    PyObject* empty = PyUnicode_FromStringAndSize(nullptr, 0);  // the interpreter's own empty string
    if (empty == nullptr) {
      PyErr_Clear();  // tp_clear cannot fail; keep the old text then
      return 0;
    }
    Py_XSETREF(f->name, Py_NewRef(empty));
    Py_XSETREF(f->qualname, empty);
    return 0;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(cast(self)->name);
    Py_CLEAR(cast(self)->qualname);
    type->tp_free(self);
    Py_DECREF(type);
  }

  // __name__ and __qualname__ take only text, as for Python functions.
  static int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
      return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
  }
  static PyObject* get_name(PyObject* self, void*) { return Py_NewRef(cast(self)->name); }
  static int set_name(PyObject* self, PyObject* v, void*) { return set_text(&cast(self)->name, v, "__name__"); }
  static PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(cast(self)->qualname); }
  static int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&cast(self)->qualname, v, "__qualname__");
  }
  static PyObject* or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }
  static PyObject* get_doc(PyObject* self, void*) { return or_none(cast(self)->doc); }
  static int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(cast(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
  }
  // Unset, they come from __annotate__(1) when a callable was assigned
  // there (as for a Python function), else they start as a new dict.
  static PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = cast(self);
    if (f->annotations == nullptr) {
      PyObject* made = nullptr;
      if (f->annotate != nullptr && f->annotate != Py_None) {
        PyObject* annotate = Py_NewRef(f->annotate);  // the call may replace it
        PyObject* value_format = PyLong_FromLong(1);
        made = value_format ? PyObject_CallOneArg(annotate, value_format) : nullptr;
        Py_XDECREF(value_format);
        Py_DECREF(annotate);
        if (made != nullptr && !PyDict_Check(made)) {
          // The interpreter's own words, which 3.15 changed.
#if PY_VERSION_HEX >= 0x030F0000
          PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %.100s", Py_TYPE(made)->tp_name);
#else
          PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", Py_TYPE(made)->tp_name);
#endif
          Py_CLEAR(made);
        }
      } else {
        made = PyDict_New();
      }
      if (made == nullptr) return nullptr;
      Py_XSETREF(f->annotations, made);
    }
    return Py_NewRef(f->annotations);
  }
  static int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v != nullptr && v != Py_None && !PyDict_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
      return -1;
    }
    FunctionObject* f = cast(self);
    Py_XSETREF(f->annotations, (v == nullptr || v == Py_None) ? nullptr : Py_NewRef(v));
    Py_CLEAR(f->annotate);
    return 0;
  }
  static PyObject* get_annotate(PyObject* self, void*) { return or_none(cast(self)->annotate); }
  static int set_annotate(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) {
      PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
      return -1;
    }
    if (v != Py_None && !PyCallable_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
      return -1;
    }
    FunctionObject* f = cast(self);
    Py_XSETREF(f->annotate, Py_NewRef(v));
    if (v != Py_None) Py_CLEAR(f->annotations);
    return 0;
  }
  static PyObject* get_module(PyObject* self, void*) { return or_none(cast(self)->module); }
  static int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(cast(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
  }
  static PyObject* get_defaults(PyObject* self, void*) { return or_none(cast(self)->defaults); }
  static int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v != nullptr && !PyTuple_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
      return -1;
    }
    Py_XSETREF(cast(self)->defaults, Py_XNewRef(v));
    return 0;
  }
  // No parameter is keyword-only, so these never take part in a call; kept
  // as a Python function keeps them.
  static PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(cast(self)->kwdefaults); }
  static int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v != nullptr && !PyDict_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
      return -1;
    }
    Py_XSETREF(cast(self)->kwdefaults, Py_XNewRef(v));
    return 0;
  }
  static PyObject* get_type_params(PyObject* self, void*) {
    PyObject* t = cast(self)->type_params;
    return t ? Py_NewRef(t) : PyTuple_New(0);
  }
  static int set_type_params(PyObject* self, PyObject* v, void*) {
    if (v == nullptr || !PyTuple_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
      return -1;
    }
    Py_XSETREF(cast(self)->type_params, Py_NewRef(v));
    return 0;
  }
  static PyObject* get_globals(PyObject* self, void*) { return or_none(cast(self)->globals); }
  static PyObject* get_builtins(PyObject* self, void*) { return or_none(cast(self)->builtins); }

  // Pickled by reference, as a Python function is: the module and qualified
  // name (the string form of a reduction); copy hands the same object back.
  static PyObject* reduce(PyObject* self, PyObject*) { return Py_NewRef(cast(self)->qualname); }

  // inspect.signature() and help() read this; made from the definition, the
  // defaults and the current annotations, as inspect would for a function.
  Ref signature() const {
    Ref inspect = steal(PyImport_ImportModuleLevel("inspect", nullptr, nullptr, nullptr, 0));
    Ref parameter = attr(inspect, "Parameter");
    Ref empty = attr(parameter, "empty");
    // Held, not borrowed: a key's __eq__ in the lookups and the Parameter
    // constructor may replace the function's annotations and defaults.
    Ref notes = annotations ? borrow(annotations) : Ref();
    Ref defaults_now = defaults ? borrow(defaults) : Ref();
    auto annotation_of = [&](const char* param) {
      PyObject* found = nullptr;
      if (notes && check(PyDict_GetItemStringRef(notes, param, &found)) == 1) return steal(found);
      return empty;
    };
    auto make = [&](const char* param, const char* kind, PyObject* fallback) {
      Ref kw_default = interned("default"), kw_annotation = interned("annotation");
      Ref param_name = str(param);
      Ref param_kind = attr(parameter, kind);
      Ref annotation = annotation_of(param);
      return call(parameter, {param_name, param_kind}, {{kw_default, fallback}, {kw_annotation, annotation}});
    };
    const Signature& sig = def->signature;
    const std::size_t total = sig.params.size();
    const std::size_t ndefaults = defaults_now ? static_cast<std::size_t>(PyTuple_GET_SIZE(defaults_now)) : 0;
    Ref params = new_list();
    for (std::size_t i = 0; i < total; ++i) {
      PyObject* fallback = i + ndefaults >= total
                               ? PyTuple_GET_ITEM(defaults_now.get(), static_cast<Py_ssize_t>(i + ndefaults - total))
                               : empty.get();
      check(PyList_Append(params, make(sig.params[i], "POSITIONAL_OR_KEYWORD", fallback)));
    }
    // The collecting parameters carry the names their definition gives them.
    if (sig.star_args) check(PyList_Append(params, make(def->star_args_name, "VAR_POSITIONAL", empty)));
    if (sig.star_kwargs) check(PyList_Append(params, make(def->star_kwargs_name, "VAR_KEYWORD", empty)));
    Ref returns = annotation_of("return");
    return call(attr(inspect, "Signature"), {params}, {{interned("return_annotation"), returns}});
  }
  static PyObject* get_signature(PyObject* self, void*) {
    return guarded_object([&] { return cast(self)->signature(); });
  }
};

// The type is made once per module (each module carries its own copy of
// this layer and shares nothing with the other).
inline PyTypeObject*& function_type_slot() {
  static PyTypeObject* type = nullptr;  // lives as long as the process
  return type;
}

inline void init_function_type(PyObject* module, const char* qualified_type_name) {
  if (function_type_slot() != nullptr) return;
  static PyGetSetDef getset[] = {
      {"__name__", FunctionObject::get_name, FunctionObject::set_name, nullptr, nullptr},
      {"__qualname__", FunctionObject::get_qualname, FunctionObject::set_qualname, nullptr, nullptr},
      {"__doc__", FunctionObject::get_doc, FunctionObject::set_doc, nullptr, nullptr},
      {"__annotations__", FunctionObject::get_annotations, FunctionObject::set_annotations, nullptr, nullptr},
      {"__module__", FunctionObject::get_module, FunctionObject::set_module, nullptr, nullptr},
      {"__annotate__", FunctionObject::get_annotate, FunctionObject::set_annotate, nullptr, nullptr},
      {"__defaults__", FunctionObject::get_defaults, FunctionObject::set_defaults, nullptr, nullptr},
      {"__kwdefaults__", FunctionObject::get_kwdefaults, FunctionObject::set_kwdefaults, nullptr, nullptr},
      {"__type_params__", FunctionObject::get_type_params, FunctionObject::set_type_params, nullptr, nullptr},
      {"__globals__", FunctionObject::get_globals, nullptr, nullptr, nullptr},
      {"__builtins__", FunctionObject::get_builtins, nullptr, nullptr, nullptr},
      {"__signature__", FunctionObject::get_signature, nullptr, nullptr, nullptr},
      // Like Python functions: free attributes (decorators keep state there) and weak references.
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  static PyMethodDef methods[] = {
      {"__reduce__", FunctionObject::reduce, METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(FunctionObject::descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(FunctionObject::repr)},
      {Py_tp_traverse, reinterpret_cast<void*>(FunctionObject::traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(FunctionObject::clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(FunctionObject::dealloc)},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      qualified_type_name,
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_MANAGED_DICT |
          Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
          Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  function_type_slot() =
      reinterpret_cast<PyTypeObject*>(steal(PyType_FromModuleAndSpec(module, &spec, nullptr)).release());
}

// Builds a function object of the module whose namespace is `globals`, as
// the interpreter makes a function there: it holds that namespace, the
// builtins the namespace names now, and its __name__ as __module__. `def`
// must outlive it (module code keeps its definitions in statics); `defaults`
// are the values of the trailing parameters.
inline Ref make_function(const FunctionDef& def, const Globals& globals,
                         std::initializer_list<PyObject*> defaults = {}) {
  PyTypeObject* type = function_type_slot();
  if (type == nullptr) raise(PyExc_SystemError, "native function type not initialised");
  Ref name = str(def.name);
  Ref qualname = str(def.qualname);
  Ref doc = def.doc ? str(def.doc) : none();
  Ref annotations = new_dict();
  for (auto& [param, text] : def.annotations) check(PyDict_SetItemString(annotations, param, str(text)));
  Ref defaults_tuple = defaults.size() ? tuple(defaults) : Ref();
  Ref namespace_ = borrow(globals.dict());
  Ref builtins = builtins_of(namespace_);
  PyObject* found = nullptr;
  Ref module_name = check(PyDict_GetItemRef(namespace_, n_layer_name, &found)) == 1 ? steal(found) : Ref();

  // Zeroed and tracked from the start (traverse copes with the NULL fields).
  Ref self = steal(PyType_GenericAlloc(type, 0));
  FunctionObject* f = FunctionObject::cast(self);
  f->vectorcall = FunctionObject::vectorcall_impl;
  f->name = name.release();
  f->qualname = qualname.release();
  f->doc = doc.release();
  f->annotations = annotations.release();
  f->module = module_name.release();
  f->defaults = defaults_tuple.release();
  f->globals = namespace_.release();
  f->builtins = builtins.release();
  f->def = &def;
  return self;
}

inline Globals Args::globals() const { return Globals::function(function_->globals, function_->builtins); }

}  // namespace pyext
