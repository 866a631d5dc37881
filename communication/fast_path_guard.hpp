// The guard of the peer registry's fast paths: what each shortcut stands
// for, captured when the module executes, and the checks that it is all
// still exactly so.
//
// A shortcut skips library code: json.dumps(doc, indent=2,
// ensure_ascii=False), json.loads(text), path.read_text(encoding="utf-8")
// and the data class's generated __init__. It may do so only while that
// code would run as captured, so every guard below names everything the
// skipped code reads: the functions with their code, defaults, keyword
// defaults and closure cells, the module globals and builtins they load, the
// classes whose attributes they look up and the objects they call.
//
// Checks run no Python code: namespaces are read only while all their keys
// are exact str (a lookup then compares nothing user-defined), and objects
// are compared by identity. The full check runs again only after the
// interpreter's dict watcher reported a change to a watched namespace or
// dict (one watcher, registered once; its callback only moves a counter).
// What no dict watcher reports (a function's code, defaults and closure
// cells, the metaclass and MRO of a class, the class of a module, the
// attributes of json's default decoder) is compared on every use: a few
// pointer compares.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pyext/names.hpp"

namespace fast_path_guard {

using pyext::Name;
using pyext::Ref;

// ---- the watchers ------------------------------------------------------------

// Moves on every event of a watched dict: a guard whose last
// full check was made at the current value need not look again.
inline std::uint64_t epoch = 1;
inline int dict_watcher = -1;
inline bool watching = false;  // registered: otherwise every use checks in full

inline int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++epoch;
  return 0;
}

// A second dict watcher for the stores' peer maps alone (a store changes its
// map all the time, which must not send every guard back to its full check):
// a read that walks a copy of a map's values while user code may run sees
// here whether that code changed the map.
inline std::uint64_t map_epoch = 1;
inline int map_watcher = -1;

inline int on_map_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++map_epoch;
  return 0;
}

// Watches a peer map; false where no watcher could be had.
inline bool watch_map(PyObject* dict) {
  if (map_watcher < 0) return false;
  if (PyDict_Watch(map_watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

inline void start_watching() {
  if (dict_watcher >= 0) return;
  dict_watcher = PyDict_AddWatcher(on_dict_event);
  if (dict_watcher < 0) PyErr_Clear();
  map_watcher = PyDict_AddWatcher(on_map_event);
  if (map_watcher < 0) PyErr_Clear();
  watching = dict_watcher >= 0;
}

inline void watch_dict(PyObject* dict) {
  if (dict_watcher < 0) return;
  if (PyDict_Watch(dict_watcher, dict) < 0) {
    PyErr_Clear();
    watching = false;
  }
}

// ---- checks that run no code -------------------------------------------------

// Every key of the dict is exactly a str: looking a str up in it then calls
// no user-defined __eq__.
inline bool str_keys_only(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// dict[name] is `expected` (NULL: absent); only for a dict of str keys.
inline bool entry_is(PyObject* dict, PyObject* name, PyObject* expected) {
  PyObject* found = PyDict_GetItemWithError(dict, name);  // borrowed, compared at once
  if (found == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return found == expected;
}

inline bool text_is(PyObject* value, const char* text) {
  return value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// ---- what is captured --------------------------------------------------------

// Entries of a namespace (module globals, builtins, a plain dict) that the
// skipped code reads, each as it was.
class NamespacePin {
 public:
  void capture(PyObject* dict, std::initializer_list<const char*> names) {
    dict_ = pyext::borrow(dict);
    for (const char* name : names) {
      Ref key = pyext::interned(name);
      PyObject* found = PyDict_GetItemWithError(dict, key);
      if (found == nullptr && PyErr_Occurred()) pyext::raise_pending();
      entries_.emplace_back(key, found == nullptr ? Ref() : pyext::borrow(found));
    }
    watch_dict(dict);
  }
  // The i-th entry's value as captured (borrowed; NULL: absent).
  PyObject* value(std::size_t i) const { return entries_[i].second.get(); }

  bool holds() const {
    if (!dict_ || !str_keys_only(dict_)) return false;
    for (const auto& [name, value] : entries_) {
      if (!entry_is(dict_, name, value.get())) return false;
    }
    return true;
  }

 private:
  Ref dict_;
  std::vector<std::pair<Ref, Ref>> entries_;
};

// A Python function as captured: its code, defaults, keyword-defaults dict
// and the contents of its closure cells, compared on every use (a few
// pointers: a function watcher would instead run for every function the
// process makes and frees), and the contents of that keyword-defaults dict,
// which is watched for changes in place.
class FunctionPin {
 public:
  bool capture(PyObject* function) {
    if (!PyFunction_Check(function)) return false;
    function_ = pyext::borrow(function);
    code_ = pyext::borrow(PyFunction_GET_CODE(function));
    defaults_ = pyext::steal_optional(Py_XNewRef(PyFunction_GET_DEFAULTS(function)));
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    if (kwdefaults != nullptr) {
      if (!PyDict_CheckExact(kwdefaults) || !str_keys_only(kwdefaults)) return false;
      kwdefaults_ = pyext::borrow(kwdefaults);
      kwdefaults_copy_ = pyext::steal(PyDict_Copy(kwdefaults));
      watch_dict(kwdefaults);
    }
    PyObject* closure = PyFunction_GET_CLOSURE(function);
    if (closure != nullptr) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        cells_.push_back(pyext::steal_optional(Py_XNewRef(PyCell_GET(PyTuple_GET_ITEM(closure, i)))));
      }
    }
    return true;
  }
  PyObject* function() const { return function_.get(); }

  // What no watcher reports.
  bool each_use() const {
    PyObject* f = function_.get();
    if (f == nullptr || PyFunction_GET_CODE(f) != code_.get() || PyFunction_GET_DEFAULTS(f) != defaults_.get() ||
        PyFunction_GET_KW_DEFAULTS(f) != kwdefaults_.get()) {
      return false;
    }
    if (cells_.empty()) return true;
    PyObject* closure = PyFunction_GET_CLOSURE(f);
    if (closure == nullptr || PyTuple_GET_SIZE(closure) != static_cast<Py_ssize_t>(cells_.size())) return false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (PyCell_GET(PyTuple_GET_ITEM(closure, static_cast<Py_ssize_t>(i))) != cells_[i].get()) return false;
    }
    return true;
  }

  // What the dict watcher reports: the keyword defaults hold what they held.
  bool holds() const {
    if (!kwdefaults_) return true;
    PyObject* current = kwdefaults_.get();
    if (!str_keys_only(current) || PyDict_GET_SIZE(current) != PyDict_GET_SIZE(kwdefaults_copy_.get())) return false;
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwdefaults_copy_.get(), &pos, &name, &value)) {
      if (!entry_is(current, name, value)) return false;
    }
    return true;
  }

 private:
  Ref function_;
  Ref code_;
  Ref defaults_;
  Ref kwdefaults_;       // the dict itself
  Ref kwdefaults_copy_;  // what it held
  std::vector<Ref> cells_;
};

// A class as captured: its whole namespace (watched), and its metaclass
// and MRO (compared on every use: assigning __bases__ changes no dict). The
// metaclass must be `type` itself, which nobody can change.
class ClassPin {
 public:
  bool capture(PyObject* cls) {
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return false;
    type_ = pyext::borrow(cls);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    mro_ = pyext::borrow(type->tp_mro);
    Ref current = pyext::steal(PyType_GetDict(type));
    if (!str_keys_only(current)) return false;
    namespace_ = pyext::steal(PyDict_Copy(current));
    watch_dict(current);
    return true;
  }
  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(type_.get()); }

  // A class attribute of the namespace as captured (borrowed).
  PyObject* attribute(const char* name) const {
    PyObject* found = PyDict_GetItemString(namespace_.get(), name);
    return found;
  }

  bool shape_holds() const {
    return type_ && Py_TYPE(type_.get()) == &PyType_Type && type()->tp_mro == mro_.get();
  }

  // The namespace holds what it held (the copy module's cache of
  // __slotnames__, which a copy or pickle of an instance adds, aside).
  bool holds() const {
    if (!type_) return false;
    PyObject* current = PyType_GetDict(type());
    if (current == nullptr) {
      PyErr_Clear();
      return false;
    }
    Ref hold = pyext::steal(current);
    Py_ssize_t pos = 0;
    Py_ssize_t matched = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(current, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (PyUnicode_CompareWithASCIIString(key, "__slotnames__") == 0) continue;
      if (!entry_is(namespace_.get(), key, value)) return false;
      ++matched;
    }
    return matched == PyDict_GET_SIZE(namespace_.get());
  }

 private:
  Ref type_;
  Ref mro_;
  Ref namespace_;
};

// ---- a guard -----------------------------------------------------------------

// A guard answers "may the shortcut be taken now?". `full` covers what the
// watchers report and runs again only when the epoch moved (or always,
// without watchers); `each_use` covers the rest and runs every time.
class Guard {
 public:
  template <class Full, class EachUse>
  bool holds(Full&& full, EachUse&& each_use) {
    if (!captured_ || !each_use()) return false;
    if (!watching || checked_at_ != epoch) {
      passed_ = full();
      checked_at_ = watching ? epoch : 0;
    }
    return passed_;
  }
  void set_captured(bool captured) { captured_ = captured; }
  bool captured() const { return captured_; }

 private:
  bool captured_ = false;
  bool passed_ = false;
  std::uint64_t checked_at_ = 0;  // never an epoch
};

// ---- originals ---------------------------------------------------------------

// The object is what its library defines under that name: its module and
// qualified name, for a function its code compiled from that module's own
// source file, and no __wrapped__ (a wrapper installed before we looked).
inline bool own_function(PyObject* function, PyObject* module, const char* qualname) {
  if (!PyFunction_Check(function)) return false;
  PyObject* module_name = PyFunction_GET_MODULE(function);
  PyObject* module_dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
  if (module_dict == nullptr || !str_keys_only(module_dict)) return false;
  PyObject* expected_name = PyDict_GetItemString(module_dict, "__name__");
  PyObject* file = PyDict_GetItemString(module_dict, "__file__");
  if (expected_name == nullptr || file == nullptr || !PyUnicode_CheckExact(file)) return false;
  if (module_name == nullptr || !PyUnicode_CheckExact(module_name) || PyUnicode_Compare(module_name, expected_name) != 0) {
    return false;
  }
  PyObject* qual = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
  if (!text_is(qual, qualname)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
  if (!PyUnicode_CheckExact(code->co_filename) || PyUnicode_Compare(code->co_filename, file) != 0) return false;
  PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
  return attributes == nullptr ||
         (str_keys_only(attributes) && PyDict_GetItemString(attributes, "__wrapped__") == nullptr);
}

inline bool own_class(PyObject* cls, PyObject* module, const char* qualname) {
  if (!PyType_Check(cls) || !PyModule_Check(module) || !str_keys_only(PyModule_GetDict(module))) return false;
  PyObject* expected_name = PyDict_GetItemString(PyModule_GetDict(module), "__name__");
  Ref dict = pyext::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
  PyObject* module_name = PyDict_GetItemString(dict, "__module__");
  if (expected_name == nullptr || module_name == nullptr || !PyUnicode_CheckExact(module_name) ||
      PyUnicode_Compare(module_name, expected_name) != 0) {
    return false;
  }
  PyObject* qual = reinterpret_cast<PyHeapTypeObject*>(cls)->ht_qualname;
  return (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) & Py_TPFLAGS_HEAPTYPE) != 0 && text_is(qual, qualname);
}

// An entry of a module's namespace as it is now, or NULL (no error).
inline PyObject* module_entry(PyObject* module, const char* name) {
  if (!PyModule_Check(module) || !str_keys_only(PyModule_GetDict(module))) return nullptr;
  return PyDict_GetItemString(PyModule_GetDict(module), name);
}


// ---- the guards, each with what it covers --------------------------------------
//
// They hold strong references for the process lifetime, as the interned
// names do: made once, never destroyed (no destructor may run after the
// interpreter has finalised).
//
// Each is captured once, when the module executes, from the library modules
// themselves; whatever is not the library's own then (a wrapper installed
// before the import) leaves that guard uncaptured: the general path for the
// whole process.

inline Ref builtins_dict_of(PyObject* function) {
  PyObject* b = reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
  if (b == nullptr || !PyDict_CheckExact(b)) return Ref();
  return pyext::borrow(b);
}

inline Ref class_function(const ClassPin& cls, const char* name) {
  PyObject* f = cls.attribute(name);
  return f != nullptr && PyFunction_Check(f) ? pyext::borrow(f) : Ref();
}

// A module already imported (sys.modules), or none; no import is made.
inline Ref imported_module(const char* name) {
  PyObject* module = PyImport_GetModule(Ref(pyext::str(name)));
  if (module == nullptr) PyErr_Clear();
  return pyext::steal_optional(module);
}

// Captures methods of a class, each its module's own function.
inline bool capture_methods(const ClassPin& cls, PyObject* module, const char* class_name,
                            std::initializer_list<std::pair<FunctionPin*, const char*>> methods) {
  for (const auto& [pin, name] : methods) {
    Ref f = class_function(cls, name);
    std::string qualname = std::string(class_name) + "." + name;
    if (!f || !own_function(f, module, qualname.c_str()) || !pin->capture(f)) return false;
  }
  return true;
}

inline Name n_guard_scan_once{"scan_once"}, n_guard_decode{"decode"}, n_guard_raw_decode{"raw_decode"};

// Our own module's globals that a shortcut stands in for: `json` (the save
// and the load reach json.dumps and json.loads through it) and `Peer` (the
// load calls Peer.from_dict).
struct OwnGlobals {
  Guard guard;
  NamespacePin names;
  PyObject* dict = nullptr;  // the namespace our functions hold
  void capture(PyObject* globals) {
    dict = globals;
    names.capture(globals, {"json", "Peer"});
    guard.set_captured(true);
  }
  bool holds(PyObject* globals) {
    return guard.holds([&] { return names.holds(); }, [&] { return globals == dict; });
  }
};
inline OwnGlobals& own_globals = *new OwnGlobals;  // process lifetime: no destructor after finalisation

// json.dumps(document, indent=2, ensure_ascii=False), as the save calls it.
struct DumpsGuard {
  Guard guard;
  Ref json;                    // the module: a plain module, so json.dumps is its namespace's entry
  NamespacePin json_names;     // json's dumps, and its JSONEncoder, which dumps calls
  FunctionPin dumps;           // code; keyword defaults skipkeys, check_circular, allow_nan, cls,
                               // separators, default, sort_keys
  ClassPin encoder;            // JSONEncoder: its methods and item_separator, key_separator
  FunctionPin init;            // JSONEncoder.__init__, which dumps calls with every keyword
  FunctionPin encode;          // JSONEncoder.encode
  FunctionPin iterencode;      // JSONEncoder.iterencode (with _one_shot=True)
  FunctionPin default_;        // JSONEncoder.default, handed to the C encoder
  NamespacePin encoder_names;  // json.encoder's c_make_encoder, encode_basestring,
                               // encode_basestring_ascii, _make_iterencode, INFINITY
  ClassPin c_encoder_class;    // what c_make_encoder names: _json.Encoder, a heap type whose
                               // __new__ or __call__ could be replaced
  NamespacePin builtins;       // isinstance, str, list, tuple, float as those methods find them

  void capture(PyObject* json_module) {
    if (!Py_IS_TYPE(json_module, &PyModule_Type)) return;
    json = pyext::borrow(json_module);
    Ref encoder_module_ref = imported_module("json.encoder");
    if (!encoder_module_ref) return;
    PyObject* encoder_module = encoder_module_ref.get();
    PyObject* d = module_entry(json_module, "dumps");
    PyObject* cls = module_entry(json_module, "JSONEncoder");
    if (d == nullptr || cls == nullptr || !own_function(d, json_module, "dumps") ||
        !own_class(cls, encoder_module, "JSONEncoder") || !dumps.capture(d) || !encoder.capture(cls)) {
      return;
    }
    json_names.capture(PyModule_GetDict(json_module), {"dumps", "JSONEncoder"});
    if (!capture_methods(encoder, encoder_module, "JSONEncoder",
                         {{&init, "__init__"}, {&encode, "encode"}, {&iterencode, "iterencode"}, {&default_, "default"}})) {
      return;
    }
    PyObject* c_encoder = module_entry(encoder_module, "c_make_encoder");
    if (c_encoder == nullptr || !c_encoder_class.capture(c_encoder)) return;
    encoder_names.capture(PyModule_GetDict(encoder_module),
                          {"c_make_encoder", "encode_basestring", "encode_basestring_ascii", "_make_iterencode",
                           "INFINITY"});
    Ref b = builtins_dict_of(encode.function());
    if (!b || b.get() != builtins_dict_of(iterencode.function()).get()) return;
    builtins.capture(b, {"isinstance", "str", "list", "tuple", "float"});
    guard.set_captured(true);
  }

  bool holds(PyObject* globals) {
    return own_globals.holds(globals) &&
           guard.holds(
               [&] {
                 return json_names.holds() && dumps.holds() && encoder.holds() && init.holds() && encode.holds() &&
                        iterencode.holds() && default_.holds() && c_encoder_class.holds() && encoder_names.holds() &&
                        builtins.holds();
               },
               [&] {
                 return Py_IS_TYPE(json.get(), &PyModule_Type) && encoder.shape_holds() &&
                        c_encoder_class.shape_holds() && dumps.each_use() && init.each_use() &&
                        encode.each_use() && iterencode.each_use() && default_.each_use();
               });
  }
};
inline DumpsGuard& dumps_guard = *new DumpsGuard;  // process lifetime: no destructor after finalisation

// json.loads(text), as the load calls it.
struct LoadsGuard {
  Guard guard;
  Ref json;                 // the module: a plain module, so json.loads is its namespace's entry
  NamespacePin json_names;  // json's loads, and its _default_decoder, whose decode loads calls
  FunctionPin loads;        // code; keyword defaults cls, object_hook, parse_float, parse_int,
                            // parse_constant, object_pairs_hook
  ClassPin decoder_class;   // JSONDecoder: decode, raw_decode
  FunctionPin decode;       // JSONDecoder.decode, with its default WHITESPACE.match
  FunctionPin raw_decode;   // JSONDecoder.raw_decode
  Ref decoder;              // json._default_decoder: no decode or raw_decode of its own, and
  Ref scan_once;            // its scan_once this C scanner, made with the default settings
  ClassPin scanner_class;   // _json.Scanner: a heap type whose __call__ could be replaced
  NamespacePin constants;   // json.decoder._CONSTANTS, which that scanner's parse_constant reads
  NamespacePin builtins;    // isinstance, str, len as those functions find them

  void capture(PyObject* json_module) {
    if (!Py_IS_TYPE(json_module, &PyModule_Type)) return;
    json = pyext::borrow(json_module);
    Ref decoder_module_ref = imported_module("json.decoder");
    if (!decoder_module_ref) return;
    PyObject* decoder_module = decoder_module_ref.get();
    PyObject* l = module_entry(json_module, "loads");
    PyObject* object = module_entry(json_module, "_default_decoder");
    PyObject* cls = module_entry(decoder_module, "JSONDecoder");
    if (l == nullptr || object == nullptr || cls == nullptr || !own_function(l, json_module, "loads") ||
        !Py_IS_TYPE(object, reinterpret_cast<PyTypeObject*>(cls)) || !own_class(cls, decoder_module, "JSONDecoder") ||
        !loads.capture(l) || !decoder_class.capture(cls)) {
      return;
    }
    json_names.capture(PyModule_GetDict(json_module), {"loads", "_default_decoder"});
    if (!capture_methods(decoder_class, decoder_module, "JSONDecoder",
                         {{&decode, "decode"}, {&raw_decode, "raw_decode"}})) {
      return;
    }
    decoder = pyext::borrow(object);
    // Its attributes are read on every use; the dict is made here, once.
    Ref attributes = pyext::steal(PyObject_GenericGetDict(object, nullptr));
    if (!PyDict_CheckExact(attributes.get()) || !str_keys_only(attributes)) return;
    PyObject* scanner = PyDict_GetItemString(attributes, "scan_once");
    PyObject* table = module_entry(decoder_module, "_CONSTANTS");
    if (scanner == nullptr || table == nullptr || !PyDict_CheckExact(table) || !default_scanner(scanner, table)) return;
    scan_once = pyext::borrow(scanner);
    if (!scanner_class.capture(reinterpret_cast<PyObject*>(Py_TYPE(scanner)))) return;
    constants.capture(table, {"NaN", "Infinity", "-Infinity"});
    // The native reader hands out these very objects, which must be what
    // the words mean.
    const double expected[] = {0.0, Py_HUGE_VAL, -Py_HUGE_VAL};
    for (std::size_t i = 0; i < 3; ++i) {
      PyObject* v = constants.value(i);
      if (v == nullptr || !PyFloat_CheckExact(v)) return;
      const double d = PyFloat_AS_DOUBLE(v);
      if (i == 0 ? !std::isnan(d) : d != expected[i]) return;
    }
    Ref b = builtins_dict_of(loads.function());
    if (!b || b.get() != builtins_dict_of(decode.function()).get()) return;
    builtins.capture(b, {"isinstance", "str", "len"});
    guard.set_captured(true);
  }

  bool holds(PyObject* globals) {
    return own_globals.holds(globals) &&
           guard.holds(
               [&] {
                 return json_names.holds() && loads.holds() && decoder_class.holds() && decode.holds() &&
                        raw_decode.holds() && scanner_class.holds() && constants.holds() && builtins.holds();
               },
               [&] {
                 return Py_IS_TYPE(json.get(), &PyModule_Type) && decoder_class.shape_holds() &&
                        scanner_class.shape_holds() && loads.each_use() && decode.each_use() &&
                        raw_decode.each_use() && decoder_attributes_hold();
               });
  }

 private:
  // The C scanner copies its settings when it is made and cannot be
  // changed: these are json's defaults.
  static bool default_scanner(PyObject* scanner, PyObject* table) {
    if (PyFunction_Check(scanner)) return false;
    auto member = [&](const char* name) { return pyext::steal_optional(PyObject_GetAttrString(scanner, name)); };
    Ref strict = member("strict"), object_hook = member("object_hook"), pairs_hook = member("object_pairs_hook");
    Ref parse_float = member("parse_float"), parse_int = member("parse_int"), parse_constant = member("parse_constant");
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return strict.get() == Py_True && object_hook.get() == Py_None && pairs_hook.get() == Py_None &&
           parse_float.get() == reinterpret_cast<PyObject*>(&PyFloat_Type) &&
           parse_int.get() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyCFunction_Check(parse_constant.get()) &&
           PyCFunction_GET_SELF(parse_constant.get()) == table;
  }

  bool decoder_attributes_hold() const {
    PyObject* attributes = PyObject_GenericGetDict(decoder.get(), nullptr);  // made at capture: no new dict
    if (attributes == nullptr) {
      PyErr_Clear();
      return false;
    }
    Ref hold = pyext::steal(attributes);
    return PyDict_CheckExact(attributes) && str_keys_only(attributes) &&
           entry_is(attributes, n_guard_scan_once, scan_once.get()) && entry_is(attributes, n_guard_decode, nullptr) &&
           entry_is(attributes, n_guard_raw_decode, nullptr);
  }
};
inline LoadsGuard& loads_guard = *new LoadsGuard;  // process lifetime: no destructor after finalisation

// path.read_text(encoding="utf-8") on the kind of path that Path(...) makes.
struct ReadTextGuard {
  Guard guard;
  PyTypeObject* path_type = nullptr;  // instances have no dict: nothing stands in front of a method
  std::vector<ClassPin> classes;      // each class of its MRO but object
  FunctionPin read_text;              // code; defaults errors=None, newline=None
  FunctionPin open;                   // Path.open: code; default buffering=-1
  NamespacePin pathlib_names;         // the `io` that both read in pathlib's globals
  Ref io;                             // that module: a plain module, so io.open is its namespace's entry
  NamespacePin io_names;              // io.open and io.text_encoding
  Ref io_open;

  void capture(PyObject* probe) {
    PyTypeObject* type = Py_TYPE(probe);
    if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      if (cls == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
      classes.emplace_back();
      if (!classes.back().capture(cls)) return;
    }
    Ref rt = pyext::steal_optional(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "read_text"));
    Ref op = pyext::steal_optional(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "open"));
    if (!rt || !op) {
      PyErr_Clear();
      return;
    }
    Ref pathlib_ref = imported_module("pathlib");
    if (!pathlib_ref) return;
    PyObject* pathlib = pathlib_ref.get();
    if (!own_function(rt, pathlib, "Path.read_text") || !own_function(op, pathlib, "Path.open") ||
        !read_text.capture(rt) || !open.capture(op) || PyFunction_GET_GLOBALS(rt.get()) != PyModule_GetDict(pathlib) ||
        PyFunction_GET_GLOBALS(op.get()) != PyModule_GetDict(pathlib)) {
      return;
    }
    PyObject* io_module = module_entry(pathlib, "io");
    if (io_module == nullptr || !Py_IS_TYPE(io_module, &PyModule_Type)) return;
    PyObject* found_open = module_entry(io_module, "open");
    if (found_open == nullptr || !PyCFunction_Check(found_open)) return;
    pathlib_names.capture(PyModule_GetDict(pathlib), {"io"});
    io = pyext::borrow(io_module);
    io_open = pyext::borrow(found_open);
    io_names.capture(PyModule_GetDict(io_module), {"open", "text_encoding"});
    path_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    guard.set_captured(true);
  }

  bool holds(PyObject* path) {
    if (path_type == nullptr || !Py_IS_TYPE(path, path_type)) return false;
    return guard.holds(
        [&] {
          for (const ClassPin& cls : classes) {
            if (!cls.holds()) return false;
          }
          return read_text.holds() && open.holds() && pathlib_names.holds() && io_names.holds();
        },
        [&] {
          for (const ClassPin& cls : classes) {
            if (!cls.shape_holds()) return false;
          }
          if (!read_text.each_use() || !open.each_use()) return false;
          return static_cast<bool>(Py_IS_TYPE(io.get(), &PyModule_Type));
        });
  }
};
inline ReadTextGuard& read_text_guard = *new ReadTextGuard;  // process lifetime: no destructor after finalisation

// The data class Peer and its generated __init__, which a shortcut stands
// for when it makes a record from all seven fields.
struct PeerGuard {
  Guard guard;
  ClassPin peer;     // the class: no __post_init__, no descriptors in front of the fields
  FunctionPin init;  // its __init__: code, defaults, and the closure cells it reads
                     // (__dataclass_HAS_DEFAULT_FACTORY__, the permissions factory)

  void capture(PyObject* cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // The record is made by object.__new__ and plain attribute stores.
    if (!PyType_Check(cls) || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_new != PyBaseObject_Type.tp_new || !peer.capture(cls)) {
      return;
    }
    Ref init_function = class_function(peer, "__init__");
    if (!init_function || !init.capture(init_function)) return;
    guard.set_captured(true);
  }
  PyTypeObject* type() const { return peer.type(); }

  // `cls` is Peer itself, as captured.
  bool holds(PyObject* cls) {
    if (cls != reinterpret_cast<PyObject*>(peer.type())) return false;
    return guard.holds([&] { return peer.holds() && init.holds(); },
                       [&] { return peer.shape_holds() && init.each_use(); });
  }
  // The module's `Peer` is that class, as captured.
  bool global_holds(PyObject* globals) {
    return own_globals.holds(globals) && holds(reinterpret_cast<PyObject*>(peer.type()));
  }
};
inline PeerGuard& peer_guard = *new PeerGuard;  // process lifetime: no destructor after finalisation

// Everything, once, when the module executes (the watchers first, so that
// the dicts captured below are watched).
inline void capture_all(PyObject* globals, PyObject* json_module, PyObject* peer_class, PyObject* path_probe) {
  start_watching();
  own_globals.capture(globals);
  dumps_guard.capture(json_module);
  loads_guard.capture(json_module);
  read_text_guard.capture(path_probe);
  peer_guard.capture(peer_class);
}

}  // namespace fast_path_guard
