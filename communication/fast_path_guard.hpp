// The guard of the peer registry's fast paths: what each shortcut stands
// for, captured when the module executes, and the checks that it is all
// still exactly so.
//
// A shortcut skips library code: json.dumps(doc, indent=2,
// ensure_ascii=False), json.loads(text), path.read_text(encoding="utf-8"),
// the text layer's UTF-8 codec and the data class's generated __init__. It
// may do so only while that code would run as captured, so every guard
// below names everything the skipped code reads: the functions with their
// code, defaults, keyword defaults and closure cells, the module globals and
// builtins they load, the names they look up on classes (and the names that
// must stay absent there, such as __getattribute__) and the objects they
// call.
//
// Checks run no Python code: a namespace is read only while all its keys
// are exact str (a lookup then compares nothing user-defined), which the
// dict watcher's events keep track of, and objects are compared by
// identity. One dict watcher, registered once, reports each change with its
// dict and key: only the guards that pin that key in that dict look again,
// so a key nothing skipped reads costs one table lookup and nothing else.
// What no dict watcher reports (a function's code, defaults and closure
// cells, the metaclass and MRO of a class, the class of a module, the
// codec registry's answer) is compared on every use: a few pointer compares.
// So are the builtins the json functions load: programs write to builtins
// all the time, and a watcher there would make each such write pay.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opcode.h>

#include "pyext/names.hpp"

namespace fast_path_guard {

using pyext::Name;
using pyext::Ref;

// ---- the watcher and the declared pins (fast_path_guard.cpp) ------------------

class Guard;

extern bool watching;  // the watcher is registered: otherwise every use checks in full
extern std::uint64_t changes;  // counts the events that marked a guard stale

// The keys of the dict that are not exactly str.
Py_ssize_t foreign_keys(PyObject* dict);

// A watched dict: which guard reads which of its keys, and how many of its
// keys are not exact str (counted from the events; counted again only where
// an event leaves it unknown).
struct Watched {
  struct Name {
    Ref name;  // exact str
    Py_hash_t hash;
    Guard* guard;
  };
  Ref dict;
  std::vector<Name> names;
  // A bit for each pinned name's hash: most keys miss them all. (A derived
  // closure pins a hundred names in a namespace: 64 bits would be full.)
  std::array<std::uint64_t, 16> pinned_hashes{};
  bool maybe_pinned(Py_hash_t hash) const {
    const auto h = static_cast<std::uint64_t>(hash);
    return (pinned_hashes[(h >> 6) & 15u] >> (h & 63u) & 1u) != 0;
  }
  void add_pinned(Py_hash_t hash) {
    const auto h = static_cast<std::uint64_t>(hash);
    pinned_hashes[(h >> 6) & 15u] |= std::uint64_t{1} << (h & 63u);
  }
  std::vector<Guard*> readers;
  Py_ssize_t foreign = 0;
  bool recount = false;
  // The watcher took it (or it cannot change): events tell what changed.
  bool followed = true;

  bool str_keys_only() {
    if (recount || !watching || !followed) {
      foreign = foreign_keys(dict);
      recount = false;
    }
    return foreign == 0;
  }
};

void start_watching();
// The dict's record, watched from now on, with `names` read by `guard`.
// The record stays put for the process lifetime.
Watched& watch_dict(PyObject* dict, Guard* guard, const std::vector<Ref>& names);
// How many watched entries the guard reads, in how many dicts.
std::pair<std::size_t, std::size_t> closure_size(const Guard* guard);
// The guard reads no watched dict any more (it was captured again).
void unwatch(Guard* guard);

// ---- the declaration ----------------------------------------------------------
//
// Each shortcut declares its pins once (fast_path_guard.cpp): a pin's name,
// its kind, where a program reaches what it pins, and what the skipped code
// reads there. A pin is captured only under its declaration, registers with
// its guard when captured, and the guard checks every pin registered with
// it: nothing is captured and then left unchecked. The kind tells the tests
// what to change: a function's code, defaults and keyword defaults; each
// name a class pin watches; each entry of a namespace.
enum class Kind { namespace_entries, function, class_, check };

// The operations the skipped code performs on a class's instances: the
// interpreter consults names of its own on the class for each of them.
enum Operation : unsigned { kGet = 1, kSet = 2, kCreate = 4, kCall = 8 };

struct Declaration {
  const char* pin;
  Kind kind;
  unsigned operations;  // for a class: what the skipped code does with its instances
  const char* path;     // where a program reaches it
  const char* reads;
};
// The declaration of that pin as that kind, or none: such a pin is never
// captured, and its shortcut is not taken.
const Declaration* declared(const char* pin, Kind kind);
const Declaration* declarations_begin();
const Declaration* declarations_end();
// The names the interpreter looks up on a type for those operations.
std::vector<Ref> interpreter_names(unsigned operations);

// Digests of a function (code, defaults, keyword defaults, closure cells)
// and of a class with its MRO; none where the walk meets a bound or
// something it cannot take apart without running code.
std::optional<std::uint64_t> function_digest(PyObject* function);
std::optional<std::uint64_t> class_digest(PyObject* cls);
std::optional<std::uint64_t> value_digest(PyObject* value);
// Whether the shortcut of that pin was written against that digest (one
// recorded for this interpreter's version).
bool recorded(const char* pin, std::optional<std::uint64_t> digest);
bool written_against(const char* pin, std::optional<std::uint64_t> digest);

// Where set, every digest a capture computes is noted here, and the
// capture goes on whatever it is (the digests' survey, not the module's).
struct Surveyed {
  std::string pin;
  std::optional<std::uint64_t> digest;
  bool recorded;
};
extern std::vector<Surveyed>* survey;

// ---- checks that run no code -------------------------------------------------

// Every key of the dict is exactly a str: looking a str up in it then calls
// no user-defined __eq__. (Scans: for dicts no watcher follows.)
inline bool str_keys_only(PyObject* dict) { return foreign_keys(dict) == 0; }

// dict[name] is `expected` (NULL: absent); only for a dict of str keys.
inline bool entry_is(PyObject* dict, PyObject* name, PyObject* expected) {
  PyObject* found = PyDict_GetItemWithError(dict, name);  // borrowed, compared at once
  if (found == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return found == expected;
}

// A dict, or (3.15) a frozendict, which the dict functions read alike.
inline bool exact_dict_or_frozendict(PyObject* o) {
#if PY_VERSION_HEX >= 0x030F0000
  return PyAnyDict_CheckExact(o);
#else
  return PyDict_CheckExact(o);
#endif
}

inline bool text_is(PyObject* value, const char* text) {
  return value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

inline std::vector<Ref> names_of(std::initializer_list<const char*> names) {
  std::vector<Ref> out;
  for (const char* name : names) out.push_back(pyext::interned(name));
  return out;
}

// ---- a guard -----------------------------------------------------------------

class NamespacePin;
class FunctionPin;
class ClassPin;
struct Check;

// A guard answers "may the shortcut be taken now?" from the pins registered
// with it: what the watcher reports runs again only after an event on a key
// they pin (or always, without the watcher); the rest runs on every use.
class Guard {
 public:
  inline bool holds();  // below, once the pins are known
  // It reads a dict the watcher refused: every use checks in full.
  void reads_unfollowed() { unfollowed_ = true; }
  void set_captured(bool captured) {
    captured_ = captured;
    stale_ = true;
  }
  bool captured() const { return captured_; }
  void mark_stale() { stale_ = true; }

  void add(NamespacePin* pin) { namespaces_.push_back(pin); }
  void add(FunctionPin* pin) { functions_.push_back(pin); }
  void add(ClassPin* pin) { classes_.push_back(pin); }
  void add(Check* check) { checks_.push_back(check); }
  const std::vector<NamespacePin*>& namespaces() const { return namespaces_; }
  const std::vector<ClassPin*>& classes() const { return classes_; }

 private:
  bool captured_ = false;
  bool passed_ = false;
  bool stale_ = true;
  bool unfollowed_ = false;
  std::vector<NamespacePin*> namespaces_;
  std::vector<FunctionPin*> functions_;
  std::vector<ClassPin*> classes_;
  std::vector<Check*> checks_;
};

// ---- what is captured --------------------------------------------------------

// Entries of a namespace (module globals, builtins, a plain dict) that the
// skipped code reads, each as it was.
class NamespacePin {
 public:
  void capture(Guard& guard, const char* pin, PyObject* dict, std::initializer_list<const char*> names) {
    on_ = declared(pin, Kind::namespace_entries) != nullptr;
    pin_ = pin;
    guard.add(this);
    std::vector<Ref> keys = names_of(names);
    take(dict, keys);
    watched_ = &watch_dict(dict, &guard, keys);
  }
  // Entries the guard derived from code (a function's globals and builtins
  // for the names it loads, a module's namespace for the names read on it),
  // checked by the function pin that holds them.
  void capture_derived(Guard& guard, PyObject* dict, const std::vector<Ref>& names) {
    on_ = true;
    take(dict, names);
    watched_ = &watch_dict(dict, &guard, names);
  }
  // The same, for a namespace that ordinary programs write to all the time
  // (builtins: the interactive prompt stores `_` after every statement): no
  // watcher follows it, since every write would then pay for an event, and
  // every use looks again.
  void capture_derived_unwatched(PyObject* dict, const std::vector<Ref>& names) {
    on_ = true;
    take(dict, names);
    unwatched_ = pyext::borrow(dict);
  }
  const char* pin() const { return pin_; }
  std::vector<Ref> names() const {
    std::vector<Ref> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }
  std::size_t size() const { return entries_.size(); }
  // The i-th entry's value as captured (borrowed; NULL: absent).
  PyObject* value(std::size_t i) const { return entries_[i].second.get(); }
  PyObject* dict() const { return watched_ ? watched_->dict.get() : unwatched_.get(); }

  bool holds() const {
    if (!on_) return false;  // undeclared: nothing is known to hold
    PyObject* d = nullptr;
    if (unwatched_) {
      d = unwatched_.get();
      if (!str_keys_only(d)) return false;
    } else {
      if (watched_ == nullptr || !watched_->str_keys_only()) return false;
      d = watched_->dict.get();
    }
    for (const auto& [name, value] : entries_) {
      if (!entry_is(d, name, value.get())) return false;
    }
    return true;
  }

 private:
  // The entries as they are now.
  void take(PyObject* dict, const std::vector<Ref>& names) {
    for (const Ref& key : names) {
      PyObject* found = PyDict_GetItemWithError(dict, key);
      if (found == nullptr && PyErr_Occurred()) pyext::raise_pending();
      entries_.emplace_back(key, found == nullptr ? Ref() : pyext::borrow(found));
    }
  }

  const char* pin_ = "";
  bool on_ = false;
  Watched* watched_ = nullptr;
  Ref unwatched_;
  std::vector<std::pair<Ref, Ref>> entries_;
};

// A Python function as captured: its code, defaults, keyword-defaults dict
// and the contents of its closure cells, compared on every use (a few
// pointers: a function watcher would instead run for every function the
// process makes and frees), and the contents of that keyword-defaults dict,
// which is watched for changes in place.
class FunctionPin {
 public:
  bool capture(Guard& guard, const char* pin, PyObject* function) {
    on_ = declared(pin, Kind::function) != nullptr;
    pin_ = pin;
    guard.add(this);
    if (!on_ || !PyFunction_Check(function)) return false;
    // What the function reads through its globals, and the functions it
    // reaches there, with each entry as found; their digest is the pin's.
    std::vector<Ref> reached;
    if (!derive(guard, function, reached)) return false;
    Ref all = pyext::steal(PyTuple_New(static_cast<Py_ssize_t>(reached.size())));
    for (std::size_t i = 0; i < reached.size(); ++i) {
      PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), reached[i].release());
    }
    if (!written_against(pin, value_digest(all))) return false;
    function_ = pyext::borrow(function);
    code_ = pyext::borrow(PyFunction_GET_CODE(function));
    defaults_ = pyext::steal_optional(Py_XNewRef(PyFunction_GET_DEFAULTS(function)));
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    if (kwdefaults != nullptr) {
      if (!PyDict_CheckExact(kwdefaults) || !str_keys_only(kwdefaults)) return false;
      Py_ssize_t pos = 0;
      PyObject* name = nullptr;
      PyObject* value = nullptr;
      std::vector<Ref> names;
      while (PyDict_Next(kwdefaults, &pos, &name, &value)) {
        names.push_back(pyext::borrow(name));
        kwdefaults_entries_.emplace_back(pyext::borrow(name), pyext::borrow(value));
      }
      kwdefaults_ = &watch_dict(kwdefaults, &guard, names);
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
  const char* pin() const { return pin_; }
  // The attributes its code and the code nested in it can read, store or
  // delete on what it is given (its global names are pinned in its globals).
  const std::vector<Ref>& names() const { return names_; }
  // The content of the closure cell of that free variable, as captured (borrowed; NULL: none).
  PyObject* cell(const char* name) const {
    if (!function_) return nullptr;
    Ref freevars = pyext::steal(PyCode_GetFreevars(reinterpret_cast<PyCodeObject*>(code_.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(freevars.get()) && i < static_cast<Py_ssize_t>(cells_.size()); ++i) {
      if (text_is(PyTuple_GET_ITEM(freevars.get(), i), name)) return cells_[static_cast<std::size_t>(i)].get();
    }
    return nullptr;
  }

  // What no watcher reports.
  bool each_use() const {
    if (!on_) return false;
    for (const NamespacePin& names : builtins_) {
      if (!names.holds()) return false;
    }
    for (const Ref& m : modules_) {
      if (!Py_IS_TYPE(m.get(), &PyModule_Type)) return false;  // a __class__ assigned
    }
    PyObject* f = function_.get();
    if (f == nullptr || PyFunction_GET_CODE(f) != code_.get() || PyFunction_GET_DEFAULTS(f) != defaults_.get() ||
        PyFunction_GET_KW_DEFAULTS(f) != (kwdefaults_ ? kwdefaults_->dict.get() : nullptr)) {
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

  // What the watcher reports: the keyword defaults hold what they held (a
  // key the code has no parameter for is never read).
  bool holds() const {
    if (!on_) return false;
    for (const NamespacePin& names : derived_) {
      if (!names.holds()) return false;
    }
    if (kwdefaults_ == nullptr) return true;
    if (!kwdefaults_->str_keys_only()) return false;
    for (const auto& [name, value] : kwdefaults_entries_) {
      if (!entry_is(kwdefaults_->dict, name, value.get())) return false;
    }
    return true;
  }

 private:
  const char* pin_ = "";
  bool on_ = false;
  std::vector<Ref> names_;
  Ref function_;
  Ref code_;
  Ref defaults_;
  Watched* kwdefaults_ = nullptr;
  std::vector<std::pair<Ref, Ref>> kwdefaults_entries_;
  std::vector<Ref> cells_;
  std::vector<NamespacePin> derived_;  // globals and modules, for the names loaded (watched)
  std::vector<NamespacePin> builtins_;  // builtins, for the names loaded (compared on each use)
  std::vector<Ref> modules_;           // the modules reached: plain modules

  // Bounds of the derived closure: past them, the general path.
  static constexpr std::size_t kMaxFunctions = 64;
  static constexpr std::size_t kMaxNames = 4096;

  // From `function` on, each function reached through a global: the names
  // its code (and the code nested in it) can load, pinned in its globals
  // (present or absent), those its globals lack in its builtins, and the
  // same names in each plain module found there (attributes read on it).
  // `reached` gets the function, then (name, value) or (name,) for each
  // entry, in a fixed order, for the digest. False: past a bound, or
  // something the guard does not take apart (a namespace with keys other
  // than str, a module of another class).
  bool derive(Guard& guard, PyObject* function, std::vector<Ref>& reached) {
    std::vector<PyObject*> functions{function};
    std::size_t pinned = 0;
    reached.push_back(pyext::borrow(function));
    for (std::size_t at = 0; at < functions.size(); ++at) {
      PyObject* f = functions[at];
      PyObject* globals = PyFunction_GET_GLOBALS(f);
      PyObject* builtins = reinterpret_cast<PyFunctionObject*>(f)->func_builtins;
      if (!PyDict_CheckExact(globals) || builtins == nullptr || !PyDict_CheckExact(builtins) ||
          !str_keys_only(globals) || !str_keys_only(builtins)) {
        return false;
      }
      std::vector<Ref> names;    // every name the code holds: read on the modules it finds
      std::vector<Ref> loaded;   // the names its global loads and stores use
      Implicit implicit;         // what its instructions read without a name of theirs
      if (!code_names(PyFunction_GET_CODE(f), names, loaded, implicit)) return false;
      if (at == 0 && !attribute_names(PyFunction_GET_CODE(f), names_)) return false;
      pinned += loaded.size() + implicit.globals.size() + implicit.builtins.size();
      if (pinned > kMaxNames) return false;
      std::vector<Ref> from_builtins;
      auto note = [&](PyObject* owner, PyObject* name, PyObject* value) {
        reached.push_back(value == nullptr ? pyext::steal(PyTuple_Pack(2, owner, name))
                                           : pyext::steal(PyTuple_Pack(3, owner, name, value)));
      };
      Ref f_name = pyext::borrow(reinterpret_cast<PyFunctionObject*>(f)->func_qualname);
      for (const Ref& name : loaded) {
        PyObject* value = PyDict_GetItemWithError(globals, name);
        if (value == nullptr && PyErr_Occurred()) pyext::raise_pending();
        if (value == nullptr) {
          from_builtins.push_back(name);
          value = PyDict_GetItemWithError(builtins, name);
          if (value == nullptr && PyErr_Occurred()) pyext::raise_pending();
        }
        note(f_name, name, value);
        if (value == nullptr) continue;
        if (PyFunction_Check(value)) {
          if (std::find(functions.begin(), functions.end(), value) == functions.end()) {
            if (functions.size() >= kMaxFunctions) return false;
            functions.push_back(value);
          }
        } else if (PyModule_Check(value)) {
          if (!Py_IS_TYPE(value, &PyModule_Type)) return false;
          PyObject* ns = PyModule_GetDict(value);
          if (!str_keys_only(ns)) return false;
          pinned += names.size();
          if (pinned > kMaxNames) return false;
          derived_.emplace_back().capture_derived(guard, ns, names);
          modules_.push_back(pyext::borrow(value));
          for (const Ref& attribute : names) note(value, attribute, PyDict_GetItemWithError(ns, attribute));
          if (PyErr_Occurred()) pyext::raise_pending();
        }
      }
      // Read in the globals alone (present or absent), or in the builtins
      // alone, whatever the other holds.
      for (const Ref& name : implicit.globals) {
        PyObject* value = PyDict_GetItemWithError(globals, name);
        if (value == nullptr && PyErr_Occurred()) pyext::raise_pending();
        if (text_is(name, "__builtins__")) {
          // A function made here gets its builtins from this entry (none:
          // those of the function making it): only the ones pinned here.
          if (value != nullptr && value != builtins &&
              !(PyModule_CheckExact(value) && PyModule_GetDict(value) == builtins)) {
            return false;
          }
          note(f_name, name, Py_True);
        } else {
          note(f_name, name, value);
        }
        loaded.push_back(name);
      }
      for (const Ref& name : implicit.builtins) {
        PyObject* value = PyDict_GetItemWithError(builtins, name);
        if (value == nullptr && PyErr_Occurred()) pyext::raise_pending();
        note(f_name, name, value);
        from_builtins.push_back(name);
      }
      derived_.emplace_back().capture_derived(guard, globals, loaded);
      // Programs write to builtins all the time (the prompt's `_`): no
      // watcher follows it, and every use compares these entries.
      if (!from_builtins.empty()) builtins_.emplace_back().capture_derived_unwatched(builtins, from_builtins);
    }
    return true;
  }

  // Entries instructions read without a name of their own: in the globals
  // alone, and in the builtins alone.
  struct Implicit {
    std::vector<Ref> globals;
    std::vector<Ref> builtins;
  };

  // The names a code object and the code in its constants hold (co_names:
  // globals, builtins, attributes) in `out`, and in `loaded` those that an
  // instruction reading or writing globals names (by the interpreter's own
  // opcode numbers), each sorted, once each; in `implicit`, what the
  // instructions read unnamed.
  static bool code_names(PyObject* code, std::vector<Ref>& out, std::vector<Ref>& loaded, Implicit& implicit) {
    std::vector<PyObject*> codes{code};
    for (std::size_t at = 0; at < codes.size(); ++at) {
      if (codes.size() > kMaxFunctions) return false;
      auto* c = reinterpret_cast<PyCodeObject*>(codes[at]);
      if (!PyTuple_CheckExact(c->co_names) || !PyTuple_CheckExact(c->co_consts)) return false;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(c->co_names, i);
        if (!PyUnicode_CheckExact(name)) return false;
        out.push_back(pyext::borrow(name));
      }
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_consts); ++i) {
        PyObject* inner = PyTuple_GET_ITEM(c->co_consts, i);
        if (PyCode_Check(inner)) codes.push_back(inner);
      }
      if (!global_names(c, loaded, implicit)) return false;
    }
    sorted_once(out);
    sorted_once(loaded);
    sorted_once(implicit.globals);
    sorted_once(implicit.builtins);
    // A name read in the globals alone that a global load reads too is
    // pinned with it (in the globals, and in the builtins where absent).
    std::erase_if(implicit.globals, [&](const Ref& name) {
      return std::any_of(loaded.begin(), loaded.end(), [&](const Ref& l) { return PyUnicode_Compare(l, name) == 0; });
    });
    return true;
  }
  static void sorted_once(std::vector<Ref>& names) {
    std::sort(names.begin(), names.end(), [](const Ref& a, const Ref& b) { return PyUnicode_Compare(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const Ref& a, const Ref& b) { return PyUnicode_Compare(a, b) == 0; }),
                names.end());
  }
  // Calls on(op, arg) for each instruction of the code (two bytes each,
  // inline caches included, as PyCode_GetCode gives them), EXTENDED_ARG
  // folded into the argument; false where the bytes cannot be had or `on`
  // gives up.
  template <class On>
  static bool each_instruction(PyCodeObject* c, On&& on) {
    Ref bytecode = pyext::steal_optional(PyCode_GetCode(c));
    if (!bytecode) {
      PyErr_Clear();
      return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytecode.get()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytecode.get());
    std::uint64_t extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
      const int op = at[i];
      const std::uint64_t arg = extended << 8 | at[i + 1];
      if (op == EXTENDED_ARG) {
        extended = arg;
        continue;
      }
      extended = 0;
      if (!on(op, arg)) return false;
    }
    return true;
  }
  // co_names[index] into `out`; false past its end.
  static bool name_at(PyCodeObject* c, std::uint64_t index, std::vector<Ref>& out) {
    if (index >= static_cast<std::uint64_t>(PyTuple_GET_SIZE(c->co_names))) return false;
    out.push_back(pyext::borrow(PyTuple_GET_ITEM(c->co_names, static_cast<Py_ssize_t>(index))));
    return true;
  }

  // The names of the attribute reads, stores and deletions in the
  // instructions of the code and the code in its constants, sorted, once each.
  static bool attribute_names(PyObject* code, std::vector<Ref>& out) {
    std::vector<PyObject*> codes{code};
    for (std::size_t at = 0; at < codes.size(); ++at) {
      if (codes.size() > kMaxFunctions) return false;
      auto* c = reinterpret_cast<PyCodeObject*>(codes[at]);
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_consts); ++i) {
        PyObject* inner = PyTuple_GET_ITEM(c->co_consts, i);
        if (PyCode_Check(inner)) codes.push_back(inner);
      }
      const bool understood = each_instruction(c, [&](int op, std::uint64_t arg) {
        switch (op) {
          case LOAD_ATTR:
            return name_at(c, arg >> 1, out);  // the low bit asks for a method and its self
          case LOAD_SUPER_ATTR:
            return name_at(c, arg >> 2, out);  // the low bits: a method, and super's two arguments
          case STORE_ATTR:
          case DELETE_ATTR:
            return name_at(c, arg, out);
          default:
            return true;
        }
      });
      if (!understood) return false;
    }
    sorted_once(out);
    return true;
  }
  // The names of the global loads and stores in the code's instructions,
  // and what other instructions read of the globals and builtins:
  // - a class statement (LOAD_BUILD_CLASS): builtins' __build_class__;
  // - a function made (MAKE_FUNCTION): the globals' __name__ (its
  //   __module__) and __builtins__ (its builtins);
  // - an import (IMPORT_NAME): not taken. What it binds comes from
  //   sys.modules or the import system, through a local: nothing the
  //   guard follows.
  static bool global_names(PyCodeObject* c, std::vector<Ref>& loaded, Implicit& implicit) {
    return each_instruction(c, [&](int op, std::uint64_t arg) {
      switch (op) {
        case IMPORT_NAME:
          return false;
        case LOAD_BUILD_CLASS:
          implicit.builtins.push_back(pyext::interned("__build_class__"));
          return true;
        case MAKE_FUNCTION:
          implicit.globals.push_back(pyext::interned("__name__"));
          implicit.globals.push_back(pyext::interned("__builtins__"));
          return true;
        case LOAD_GLOBAL:
          return name_at(c, arg >> 1, loaded);  // the low bit asks for a NULL beside it
        case STORE_GLOBAL:
        case DELETE_GLOBAL:
        case LOAD_NAME:
        case STORE_NAME:
        case DELETE_NAME:
        case LOAD_FROM_DICT_OR_GLOBALS:
          return name_at(c, arg, loaded);
        default:
          return true;
      }
    });
  }
};

// A class as captured, by the names the skipped code looks up on it or on
// its instances: in each class of its MRO, each name's entry (absent
// included, for __getattribute__ and the like, and for data descriptors in
// front of instance attributes), watched; and its metaclass and MRO,
// compared on every use (assigning __bases__ changes no dict). The
// metaclass must be `type` itself, which nobody can change. A class whose
// type cannot change (object) is read once.
class ClassPin {
 public:
  // Captured with the names the interpreter consults on a type for the
  // operations declared for its instances, and `names`.
  bool capture(Guard& guard, const char* pin, PyObject* cls, const std::vector<Ref>& names = {}) {
    const Declaration* declaration = declared(pin, Kind::class_);
    on_ = declaration != nullptr;
    pin_ = pin;
    guard.add(this);
    if (!on_ || !PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type || !written_against(pin, class_digest(cls))) {
      return false;
    }
    type_ = pyext::borrow(cls);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    mro_ = pyext::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro_.get()); ++i) {
      PyObject* base = PyTuple_GET_ITEM(mro_.get(), i);
      if (!PyType_Check(base)) return false;
      Ref dict = pyext::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
      if (!str_keys_only(dict)) return false;
      Level level;
      level.dict = dict;
      // A class whose type cannot change (object) is read once.
      level.watch = !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE);
      levels_.push_back(std::move(level));
    }
    extend(guard, interpreter_names(declaration->operations));
    extend(guard, names);
    return true;
  }
  // More names the skipped code can read on the class or its instances:
  // those of the functions that run with them, once they are captured.
  void extend(Guard& guard, const std::vector<Ref>& names) {
    if (!type_) return;
    std::vector<Ref> added;
    for (const Ref& name : names) {
      bool known = false;
      for (const Ref& n : names_) known = known || PyUnicode_Compare(n, name) == 0;
      for (const Ref& n : added) known = known || PyUnicode_Compare(n, name) == 0;
      if (!known) added.push_back(name);
    }
    if (added.empty()) return;
    for (Level& level : levels_) {
      for (const Ref& name : added) {
        PyObject* found = PyDict_GetItemWithError(level.dict, name);
        if (found == nullptr && PyErr_Occurred()) pyext::raise_pending();
        level.entries.push_back(found == nullptr ? Ref() : pyext::borrow(found));
      }
      if (level.watch) level.watched = &watch_dict(level.dict, &guard, added);
    }
    names_.insert(names_.end(), added.begin(), added.end());
  }
  const char* pin() const { return pin_; }
  const std::vector<Ref>& names() const { return names_; }
  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(type_.get()); }

  // What a lookup of the pinned name finds, as captured (borrowed; NULL: nothing).
  PyObject* attribute(const char* name) const {
    for (std::size_t n = 0; n < names_.size(); ++n) {
      if (!text_is(names_[n], name)) continue;
      for (const Level& level : levels_) {
        if (level.entries[n]) return level.entries[n].get();
      }
      return nullptr;
    }
    return nullptr;
  }

  bool shape_holds() const {
    if (!on_) return false;
    return type_ && Py_TYPE(type_.get()) == &PyType_Type && type()->tp_mro == mro_.get();
  }

  bool holds() const {
    if (!on_ || !type_) return false;
    for (const Level& level : levels_) {
      if (level.watched == nullptr) continue;
      if (!level.watched->str_keys_only()) return false;
      for (std::size_t n = 0; n < names_.size(); ++n) {
        if (!entry_is(level.watched->dict, names_[n], level.entries[n].get())) return false;
      }
    }
    return true;
  }

 private:
  struct Level {
    Ref dict;
    bool watch = false;
    Watched* watched = nullptr;  // none: a class that cannot change
    std::vector<Ref> entries;    // per name; empty: absent
  };
  const char* pin_ = "";
  bool on_ = false;
  Ref type_;
  Ref mro_;
  std::vector<Ref> names_;
  std::vector<Level> levels_;
};

// A check the declaration names, other than a pin: what no pin above can
// say (an object's class or attributes' dict, the codec registry's
// answer), run on every use; off where undeclared.
struct Check {
  void capture(Guard& guard, const char* pin, std::function<bool()> holds) {
    on_ = declared(pin, Kind::check) != nullptr;
    holds_ = std::move(holds);
    guard.add(this);
  }
  bool holds() const { return on_ && holds_(); }

 private:
  bool on_ = false;
  std::function<bool()> holds_;
};

// Every pin registered with the guard: the watched parts after an event
// on a key they pin, the rest on every use.
inline bool Guard::holds() {
  if (!captured_) return false;
  for (const ClassPin* pin : classes_) {
    if (!pin->shape_holds()) return false;
  }
  for (const FunctionPin* pin : functions_) {
    if (!pin->each_use()) return false;
  }
  if (!watching || stale_ || unfollowed_) {
    passed_ = true;
    for (const NamespacePin* pin : namespaces_) passed_ = passed_ && pin->holds();
    for (const FunctionPin* pin : functions_) passed_ = passed_ && pin->holds();
    for (const ClassPin* pin : classes_) passed_ = passed_ && pin->holds();
    stale_ = false;
  }
  if (!passed_) return false;
  // Last: a check may ask the library (the codec registry's cache).
  for (const Check* check : checks_) {
    if (!check->holds()) return false;
  }
  return true;
}

// ---- originals ---------------------------------------------------------------

// The object is what its library defines under that name: its module and
// qualified name, for a function its code compiled from that module's own
// source file, and no __wrapped__ (a wrapper installed before we looked).
inline bool own_function(PyObject* function, PyObject* module, const char* qualname) {
  if (!PyFunction_Check(function)) return false;
  PyObject* module_name = PyFunction_GET_MODULE(function);
  PyObject* module_dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
  if (module_dict == nullptr || !str_keys_only(module_dict)) return false;
  // It reads that module's namespace, not a copy's (a function made anew
  // from the code with other globals).
  if (PyFunction_GET_GLOBALS(function) != module_dict) return false;
  PyObject* expected_name = PyDict_GetItemString(module_dict, "__name__");
  PyObject* file = PyDict_GetItemString(module_dict, "__file__");
  if (expected_name == nullptr || file == nullptr || !PyUnicode_CheckExact(file)) return false;
  if (module_name == nullptr || !PyUnicode_CheckExact(module_name) || PyUnicode_Compare(module_name, expected_name) != 0) {
    return false;
  }
  PyObject* qual = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
  if (!text_is(qual, qualname)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
  if (!PyUnicode_CheckExact(code->co_filename)) return false;
  // A module frozen into the interpreter (codecs) names its code after itself.
  Ref frozen = pyext::steal(PyUnicode_FromFormat("<frozen %U>", expected_name));
  if (PyUnicode_Compare(code->co_filename, file) != 0 && PyUnicode_Compare(code->co_filename, frozen) != 0) {
    return false;
  }
  PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
  return attributes == nullptr ||
         (str_keys_only(attributes) && PyDict_GetItemString(attributes, "__wrapped__") == nullptr);
}

inline bool own_class(PyObject* cls, PyObject* module, const char* qualname) {
  if (!PyType_Check(cls) || !PyModule_Check(module) || !str_keys_only(PyModule_GetDict(module))) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // Only a class statement's class: a static type has no qualified name of
  // its own to compare.
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) return false;
  PyObject* expected_name = PyDict_GetItemString(PyModule_GetDict(module), "__name__");
  Ref dict = pyext::steal(PyType_GetDict(type));
  // A key that is no exact str could run its __eq__ in the lookup.
  if (!str_keys_only(dict)) return false;
  PyObject* module_name = PyDict_GetItemString(dict, "__module__");
  if (expected_name == nullptr || module_name == nullptr || !PyUnicode_CheckExact(module_name) ||
      PyUnicode_Compare(module_name, expected_name) != 0) {
    return false;
  }
  Ref qual = pyext::steal_optional(PyType_GetQualName(type));  // a heap type's own name: no code runs
  if (!qual) {
    PyErr_Clear();
    return false;
  }
  return text_is(qual, qualname);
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
// Each is captured when the module executes, from the library modules
// themselves; whatever is not the library's own then (a wrapper installed
// before the import) leaves that guard uncaptured: the general path, until
// json is reloaded into functions that are again its own.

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
// Read from the dict itself: PyImport_GetModule would also read the
// module's __spec__._initializing, which a spec's class can compute.
inline Ref imported_module(const char* name) {
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr || !PyDict_CheckExact(modules) || !str_keys_only(modules)) return Ref();
  PyObject* module = PyDict_GetItemString(modules, name);
  return module == nullptr ? Ref() : pyext::borrow(module);
}

// Captures methods as a class finds them, each its module's own function
// with that qualified name; the class then watches the method's name and
// every name its code holds, which it can read on the instance it runs with.
struct Method {
  FunctionPin* pin;
  const char* qualname;
  const char* declared_as;
};
inline bool capture_methods(Guard& guard, ClassPin& cls, PyObject* module, std::initializer_list<Method> methods) {
  for (const Method& m : methods) {
    const char* dot = std::strrchr(m.qualname, '.');
    const char* name = dot == nullptr ? m.qualname : dot + 1;
    cls.extend(guard, names_of({name}));
    Ref f = class_function(cls, name);
    if (!f || !own_function(f, module, m.qualname) || !m.pin->capture(guard, m.declared_as, f)) return false;
    cls.extend(guard, m.pin->names());
  }
  return true;
}

// Our own module's globals that a shortcut stands in for: `json` (the save
// and the load reach json.dumps and json.loads through it) and `Peer` (the
// load calls Peer.from_dict).
struct OwnGlobals {
  Guard guard;
  NamespacePin names;
  PyObject* dict = nullptr;  // the namespace our functions hold
  void capture(PyObject* globals) {
    dict = globals;
    names.capture(guard, "own/globals", globals, {"json", "Peer"});
    guard.set_captured(true);
  }
  bool holds(PyObject* globals) {
    return globals == dict && guard.holds();
  }
};
inline OwnGlobals& own_globals = *new OwnGlobals;  // process lifetime: no destructor after finalisation

// The text layer that io.open puts over a file opened with
// encoding="utf-8": the codec registry's answer for "utf-8" (looked up as
// open looks it up), that CodecInfo's attributes, and the incremental
// decoder and encoder classes with the methods the layer would call. While
// all is as captured, reading the file's bytes and decoding them strictly
// as UTF-8, or writing UTF-8 bytes in binary mode, is what the layer does.
struct Utf8Guard {
  Guard guard;
  std::uint64_t tried_at = ~std::uint64_t{0};
  void capture_like(const Utf8Guard&) { capture(); }
  // Set where the capture failed on what no watcher reports (sys.modules,
  // the registry): tried again at the next use, not left off for good.
  bool failed_unwatched = false;
  Ref lookup;               // _codecs.lookup, which the layer's own lookup is
  Ref info;                 // codecs.lookup("utf-8")
  Ref info_dict;            // its attributes' dict
  NamespacePin info_names;  // name (the layer encodes natively only for "utf-8"), the two
                            // incremental classes, _is_text_encoding
  ClassPin info_class;      // codecs.CodecInfo: nothing in front of those attributes (a name
                            // other than utf-8 only has the layer call that standard encoder)
  ClassPin decoder_class;   // encodings.utf_8.IncrementalDecoder
  FunctionPin decode;       // codecs.BufferedIncrementalDecoder.decode
  FunctionPin decoder_init, decoder_base_init;  // the __init__ of both, which set errors and buffer
  Ref buffer_decode;        // what decode calls: codecs.utf_8_decode
  ClassPin encoder_class;   // encodings.utf_8.IncrementalEncoder, which open makes for writing
  FunctionPin encoder_init;  // codecs.IncrementalEncoder.__init__
  Check registry;             // the registry's answer is that CodecInfo, with that dict
  Ref base_class;             // codecs.IncrementalDecoder, whose __init__ is read on the class:
  Ref base_mro;               // its MRO, and in each class of it down to the one that has it,
  std::deque<NamespacePin> base_levels;   // the __init__ entry (watched; registered with the guard)

  void capture() {
    Ref c_codecs = imported_module("_codecs");
    Ref codecs = imported_module("codecs");
    Ref utf_8 = imported_module("encodings.utf_8");
    if (!c_codecs || !codecs || !utf_8) {
      failed_unwatched = true;
      return;
    }
    if (!Py_IS_TYPE(codecs.get(), &PyModule_Type)) return;
    PyObject* found_lookup = module_entry(c_codecs, "lookup");
    PyObject* found_decode = module_entry(c_codecs, "utf_8_decode");
    // The registry's own lookup, which open asks: any other C function
    // put there could do anything with the name it is called with.
    if (found_lookup == nullptr || !PyCFunction_Check(found_lookup) ||
        PyCFunction_GET_SELF(found_lookup) != c_codecs.get() ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(found_lookup)->m_ml->ml_name, "lookup") != 0 ||
        !text_is(module_entry(c_codecs, "__name__"), "_codecs") || found_decode == nullptr ||
        !PyCFunction_Check(found_decode)) {
      return;
    }
    lookup = pyext::borrow(found_lookup);
    buffer_decode = pyext::borrow(found_decode);
    // The lookup the text-mode open makes, made in its place: where it
    // fails, its error is left for the caller to raise as open would.
    Ref answer = pyext::steal_optional(PyObject_CallOneArg(lookup, Ref(pyext::str("utf-8"))));
    if (!answer) {
      failed_unwatched = true;
      return;
    }
    // The class of the registry's answer (a reloaded codecs has a new
    // CodecInfo; the answer cached before is of the one it had).
    PyObject* info_type = reinterpret_cast<PyObject*>(Py_TYPE(answer.get()));
    if (!own_class(info_type, codecs, "CodecInfo")) return;
    info = answer;
    info_dict = pyext::steal_optional(PyObject_GenericGetDict(info, nullptr));
    if (!info_dict || !PyDict_CheckExact(info_dict.get()) || !str_keys_only(info_dict)) {
      PyErr_Clear();
      return;
    }
    info_names.capture(guard, "utf8/info-attributes", info_dict, {"name", "incrementaldecoder", "incrementalencoder", "_is_text_encoding"});
    // _is_text_encoding is the class's True unless the codec set its own.
    // The text layer reads those attributes on the instance: nothing on its
    // class may stand in front of them.
    if (!text_is(info_names.value(0), "utf-8") || (info_names.value(3) != nullptr && info_names.value(3) != Py_True) ||
        !info_class.capture(guard, "utf8/info-class", info_type, info_names.names())) {
      return;
    }
    PyObject* decoder_type = info_names.value(1);
    PyObject* encoder_type = info_names.value(2);
    if (decoder_type == nullptr || encoder_type == nullptr || !own_class(decoder_type, utf_8, "IncrementalDecoder") ||
        !own_class(encoder_type, utf_8, "IncrementalEncoder") ||
        !decoder_class.capture(guard, "utf8/decoder-class", decoder_type) ||
        !encoder_class.capture(guard, "utf8/encoder-class", encoder_type)) {
      return;
    }
    // (decode reads _buffer_decode on its instance: its name is pinned with decode's.)
    if (!capture_methods(guard, decoder_class, codecs,
                         {{&decode, "BufferedIncrementalDecoder.decode", "utf8/decode"},
                          {&decoder_init, "BufferedIncrementalDecoder.__init__", "utf8/decoder-init"}}) ||
        decoder_class.attribute("_buffer_decode") != buffer_decode.get() ||
        !capture_methods(guard, encoder_class, codecs,
                         {{&encoder_init, "IncrementalEncoder.__init__", "utf8/encoder-init"}})) {
      return;
    }
    // BufferedIncrementalDecoder.__init__ calls IncrementalDecoder.__init__
    // as codecs names it (after a reload of codecs, a class the decoder
    // does not derive from): found as type's lookup finds it, in the MRO's
    // dicts, for a class of type itself.
    PyObject* base = module_entry(codecs, "IncrementalDecoder");
    if (base == nullptr || !PyType_Check(base) || !Py_IS_TYPE(base, &PyType_Type)) return;
    base_class = pyext::borrow(base);
    base_mro = pyext::borrow(reinterpret_cast<PyTypeObject*>(base)->tp_mro);
    Ref base_init = base_entry("__init__");
    if (!base_init || !own_function(base_init, codecs, "IncrementalDecoder.__init__") ||
        !decoder_base_init.capture(guard, "utf8/decoder-base-init", base_init)) {
      return;
    }
    // (It runs with the decoder the layer makes, and stores only errors,
    // which decode reads too: the class watches it already.)
    registry.capture(guard, "utf8/registry", [this] { return registry_answer_holds(); });
    guard.set_captured(true);
  }

  // The decoder open made while the guard held: of the captured class,
  // with what its two __init__ set (errors, then buffer), made without
  // running them again.
  Ref decoder_as_made() const {
    Ref none = pyext::steal(PyTuple_New(0));
    Ref made = pyext::steal(PyBaseObject_Type.tp_new(decoder_class.type(), none, nullptr));
    Ref attributes = pyext::steal(PyObject_GenericGetDict(made, nullptr));
    pyext::check(PyDict_SetItem(attributes, n_errors_name, n_strict));
    Ref empty = pyext::steal(PyBytes_FromStringAndSize("", 0));
    pyext::check(PyDict_SetItem(attributes, n_buffer_name, empty));
    return made;
  }
  static inline Name n_errors_name{"errors"}, n_strict{"strict"}, n_buffer_name{"buffer"};

  // Asked only once the file is open: open has looked the codec up then,
  // and the registry answers from its cache, as it answered open (the
  // registry is a check: checks run once every pin holds).
  bool holds() { return guard.holds() && base_holds(); }

 private:
  // The base class is still of type itself, with its MRO as captured
  // (assigning __bases__ changes no dict).
  bool base_holds() const {
    return Py_IS_TYPE(base_class.get(), &PyType_Type) &&
           reinterpret_cast<PyTypeObject*>(base_class.get())->tp_mro == base_mro.get();
  }
  // What type's lookup of `name` on the base class finds (its metaclass
  // being type itself), with that name pinned in each class of its MRO
  // that can change, down to the one that has it; none where a class has
  // keys other than str.
  Ref base_entry(const char* name) {
    PyObject* mro = base_mro.get();
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return Ref();
    const std::vector<Ref> names = names_of({name});
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* level = PyTuple_GET_ITEM(mro, i);
      if (!PyType_Check(level)) return Ref();
      Ref dict = pyext::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(level)));
      if (!str_keys_only(dict)) return Ref();
      if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(level), Py_TPFLAGS_IMMUTABLETYPE)) {
        base_levels.emplace_back().capture_derived(guard, dict, names);
        guard.add(&base_levels.back());
      }
      if (PyObject* found = PyDict_GetItemWithError(dict, names[0])) return pyext::borrow(found);
      if (PyErr_Occurred()) pyext::raise_pending();
    }
    return Ref();
  }

  // The registry answers from its cache (no code runs) with the captured
  // CodecInfo, which still has its captured attributes' dict. An emptied
  // cache has the search functions asked, once, as open asks them: where
  // the lookup fails, its error is left for the caller to raise.
  bool registry_answer_holds() const {
    PyObject* answer = PyObject_CallOneArg(lookup, n_utf_8_name);
    if (answer == nullptr) return false;
    Ref hold = pyext::steal(answer);
    if (answer != info.get() || !Py_IS_TYPE(answer, info_class.type())) return false;
    PyObject* attributes = PyObject_GenericGetDict(answer, nullptr);  // exists: no new dict
    if (attributes == nullptr) {
      PyErr_Clear();
      return false;
    }
    Ref hold_attributes = pyext::steal(attributes);
    return attributes == info_dict.get();
  }
  static inline Name n_utf_8_name{"utf-8"};
};

// ---- captured again ------------------------------------------------------------
//
// A guard can be captured again: a reloaded module (json, json.encoder,
// codecs, pathlib) makes new objects of the same code, which the guard in
// use no longer finds. Each guard is reached through a pointer; where it
// fails after a change the watcher reported since its last try, one
// captured afresh replaces it if it holds (its digests must be the
// recorded ones, as at import). A guard replaced is kept: a caller may
// still be inside it. Without the watcher nothing is captured again.
inline constexpr std::uint64_t kNeverTried = ~std::uint64_t{0};  // a guard's tried_at as made

template <class G, class... Args>
bool holds_or_recaptured(G*& current, Args... args) {
  if (current == nullptr) return false;
  if (current->holds(args...)) return true;
  if (PyErr_Occurred()) return false;  // the statement's own step failed: raised as it raises it
  // (A guard made uncaptured, to be captured at its first use, is tried
  // once without the watcher as well.)
  const bool first = current->tried_at == kNeverTried && !current->guard.captured();
  if (!first && (!watching || current->tried_at == changes)) return false;
  const std::uint64_t tried_before = current->tried_at;
  current->tried_at = changes;
  auto* fresh = new G;
  fresh->capture_like(*current, args...);
  if (fresh->guard.captured() && fresh->holds(args...)) {
    unwatch(&current->guard);
    static std::vector<G*>& retired = *new std::vector<G*>;  // kept, never destroyed: see above
    retired.push_back(current);
    current = fresh;
    return true;
  }
  if constexpr (requires { fresh->failed_unwatched; }) {
    if (fresh->failed_unwatched) current->tried_at = tried_before;
  }
  fresh->tried_at = changes;
  unwatch(&fresh->guard);
  delete fresh;
  return false;
}

inline Utf8Guard* utf8_guard_now = nullptr;  // process lifetime: no destructor after finalisation
inline bool utf8_holds() { return holds_or_recaptured(utf8_guard_now); }
inline Ref utf8_decoder_as_made() { return utf8_guard_now->decoder_as_made(); }

// json.dumps(document, indent=2, ensure_ascii=False), as the save calls it.
struct DumpsGuard {
  Guard guard;
  std::uint64_t tried_at = ~std::uint64_t{0};
  Ref json;                    // the module: a plain module, so json.dumps is its namespace's entry
  Ref encoder_module;          // json.encoder
  NamespacePin json_names;     // json's dumps, the entry
  FunctionPin dumps;           // code; keyword defaults skipkeys, check_circular, allow_nan, cls,
                               // separators, default, sort_keys
  ClassPin encoder;            // JSONEncoder: its methods, item_separator and key_separator, and
                               // nothing in front of what __init__ stores on the instance that
                               // the writer honours (skipkeys and check_circular matter only for
                               // values it declines, which json.dumps then writes)
  FunctionPin init;            // JSONEncoder.__init__, which dumps calls with every keyword
  FunctionPin encode;          // JSONEncoder.encode
  FunctionPin iterencode;      // JSONEncoder.iterencode (with _one_shot=True)
  Check plain_json;            // json is a plain module
  ClassPin c_encoder_class;    // what c_make_encoder names: _json.Encoder, a heap type whose
                               // __new__ or __call__ could be replaced

  // `json_module` is none where the guard it replaces was never captured.
  void capture(PyObject* json_module, PyObject* encoder_module_found) {
    if (json_module == nullptr || !Py_IS_TYPE(json_module, &PyModule_Type) || encoder_module_found == nullptr) return;
    json = pyext::borrow(json_module);
    encoder_module = pyext::borrow(encoder_module_found);
    plain_json.capture(guard, "save/json-module", [this] { return Py_IS_TYPE(json.get(), &PyModule_Type); });
    PyObject* d = module_entry(json_module, "dumps");
    PyObject* cls = module_entry(json_module, "JSONEncoder");
    // The default hook is not pinned: the native writer gives way to
    // json.dumps on every value that would reach it.
    if (d == nullptr || cls == nullptr || !own_function(d, json_module, "dumps") ||
        !own_class(cls, encoder_module, "JSONEncoder") || !dumps.capture(guard, "save/dumps", d) ||
        !encoder.capture(guard, "save/encoder-class", cls)) {
      return;
    }
    // (dumps makes the encoder and calls its encode: a method captured below,
    // whose name and code names the class watches; dumps reads nothing else
    // on it.)
    json_names.capture(guard, "save/json-names", PyModule_GetDict(json_module), {"dumps"});
    if (!capture_methods(guard, encoder, encoder_module,
                         {{&init, "JSONEncoder.__init__", "save/encoder-init"},
                          {&encode, "JSONEncoder.encode", "save/encode"},
                          {&iterencode, "JSONEncoder.iterencode", "save/iterencode"}})) {
      return;
    }
    PyObject* c_encoder = module_entry(encoder_module, "c_make_encoder");
    if (c_encoder == nullptr ||
        !c_encoder_class.capture(guard, "save/c-encoder-class", c_encoder)) {
      return;
    }
    guard.set_captured(true);
  }

  bool holds(PyObject* globals) { return own_globals.holds(globals) && guard.holds(); }

  void capture_like(const DumpsGuard& old, PyObject*) { capture(old.json, imported_module("json.encoder").get()); }
};

// json.loads(text), as the load calls it.
struct LoadsGuard {
  Guard guard;
  std::uint64_t tried_at = ~std::uint64_t{0};
  Ref json;                 // the module: a plain module, so json.loads is its namespace's entry
  Ref decoder_module;       // json.decoder
  FunctionPin loads;        // code; keyword defaults cls, object_hook, parse_float, parse_int,
                            // parse_constant, object_pairs_hook
  ClassPin decoder_class;   // JSONDecoder: decode, raw_decode, nothing in front of scan_once
  FunctionPin decode;       // JSONDecoder.decode, with its default WHITESPACE.match
  FunctionPin raw_decode;   // JSONDecoder.raw_decode
  Ref decoder;              // json._default_decoder, of that class (compared on every use), with
  Ref decoder_dict;         // this attributes' dict, where
  NamespacePin decoder_attributes;  // scan_once is this C scanner, made with the default settings,
                                    // and no decode or raw_decode of its own
  ClassPin scanner_class;   // _json.Scanner: a heap type whose __call__ could be replaced (its
                            // settings are its C members, read once: the class digest holds them)
  NamespacePin constants;   // json.decoder._CONSTANTS, which that scanner's parse_constant reads
  Check decoder_instance;   // the default decoder's class and attributes' dict
  // (Neither json's entry nor the module's class is pinned: the load
  // compares the loads it looked up with the captured one.)

  void capture(PyObject* json_module, PyObject* decoder_module_found) {
    decoder_instance.capture(guard, "load/decoder-instance", [this] { return decoder_is_as_captured(); });
    // (None where the guard it replaces was never captured.)
    if (json_module == nullptr || !Py_IS_TYPE(json_module, &PyModule_Type) || decoder_module_found == nullptr) return;
    json = pyext::borrow(json_module);
    decoder_module = pyext::borrow(decoder_module_found);
    PyObject* l = module_entry(json_module, "loads");
    PyObject* object = module_entry(json_module, "_default_decoder");
    // The default decoder's class (a reloaded json.decoder has a new
    // JSONDecoder; the default decoder made before is of the one it had).
    PyObject* cls = object == nullptr ? nullptr : reinterpret_cast<PyObject*>(Py_TYPE(object));
    if (l == nullptr || object == nullptr || !own_function(l, json_module, "loads") ||
        !own_class(cls, decoder_module, "JSONDecoder") ||
        !loads.capture(guard, "load/loads", l) || !decoder_class.capture(guard, "load/decoder-class", cls)) {
      return;
    }
    // (loads calls the default decoder's decode, a method captured below;
    // it reads nothing else on it.)
    if (!capture_methods(guard, decoder_class, decoder_module,
                         {{&decode, "JSONDecoder.decode", "load/decode"},
                          {&raw_decode, "JSONDecoder.raw_decode", "load/raw-decode"}})) {
      return;
    }
    decoder = pyext::borrow(object);
    // The dict is made here, once; every use compares it.
    decoder_dict = pyext::steal_optional(PyObject_GenericGetDict(object, nullptr));
    if (!decoder_dict || !PyDict_CheckExact(decoder_dict.get()) || !str_keys_only(decoder_dict)) {
      PyErr_Clear();
      return;
    }
    decoder_attributes.capture(guard, "load/decoder-attributes", decoder_dict, {"scan_once", "decode", "raw_decode"});
    PyObject* scanner = decoder_attributes.value(0);
    if (scanner == nullptr || decoder_attributes.value(1) != nullptr || decoder_attributes.value(2) != nullptr ||
        !scanner_class.capture(guard, "load/scanner-class", reinterpret_cast<PyObject*>(Py_TYPE(scanner)))) {
      return;
    }
    // The table the scanner was made with: json.decoder's _CONSTANTS then
    // (a reloaded json.decoder has a new one; the default decoder made
    // before has the old).
    PyObject* table = scanner_table(scanner);
    if (table == nullptr || !str_keys_only(table) || !default_scanner(scanner, table)) return;
    constants.capture(guard, "load/constants", table, {"NaN", "Infinity", "-Infinity"});
    // The native reader hands out these very objects, which must be what
    // the words mean.
    const double expected[] = {0.0, Py_HUGE_VAL, -Py_HUGE_VAL};
    for (std::size_t i = 0; i < 3; ++i) {
      PyObject* v = constants.value(i);
      if (v == nullptr || !PyFloat_CheckExact(v)) return;
      const double d = PyFloat_AS_DOUBLE(v);
      if (i == 0 ? !std::isnan(d) : d != expected[i]) return;
    }
    guard.set_captured(true);
  }

  bool holds(PyObject* globals) { return own_globals.holds(globals) && guard.holds(); }

  void capture_like(const LoadsGuard& old, PyObject*) { capture(old.json, imported_module("json.decoder").get()); }

 private:
  // The C scanner copies its settings when it is made and cannot be
  // changed: these are json's defaults. (Its class is pinned: the reads
  // below are its own members.)
  static bool default_scanner(PyObject* scanner, PyObject* table) {
    if (!generic_members(scanner)) return false;
    auto member = [&](const char* name) { return pyext::steal_optional(PyObject_GetAttrString(scanner, name)); };
    Ref strict = member("strict"), object_hook = member("object_hook"), pairs_hook = member("object_pairs_hook");
    Ref parse_float = member("parse_float"), parse_int = member("parse_int"), parse_constant = member("parse_constant");
#if PY_VERSION_HEX >= 0x030F0000
    // 3.15's JSONArray hands each array to array_hook: the reader makes lists.
    Ref array_hook = member("array_hook");
    if (array_hook && array_hook.get() != Py_None) return false;
#endif
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return strict.get() == Py_True && object_hook.get() == Py_None && pairs_hook.get() == Py_None &&
           parse_float.get() == reinterpret_cast<PyObject*>(&PyFloat_Type) &&
           parse_int.get() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyCFunction_Check(parse_constant.get()) &&
           PyCFunction_GET_SELF(parse_constant.get()) == table;
  }

  // An attribute read on the scanner is its class's member descriptor (the
  // class is pinned, and its digest names each member) read by the generic
  // lookup: no instance dict, no code of the program's.
  static bool generic_members(PyObject* scanner) {
    PyTypeObject* type = Py_TYPE(scanner);
    return !PyFunction_Check(scanner) && type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
           !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
  }

  // The dict whose __getitem__ the C scanner's parse_constant is (its own
  // member: its class is pinned before it is used), or none.
  static PyObject* scanner_table(PyObject* scanner) {
    if (scanner == nullptr || !generic_members(scanner)) return nullptr;
    Ref parse_constant = pyext::steal_optional(PyObject_GetAttrString(scanner, "parse_constant"));
    if (!parse_constant) {
      PyErr_Clear();
      return nullptr;
    }
    if (!PyCFunction_Check(parse_constant.get()) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(parse_constant.get())->m_ml->ml_name, "__getitem__") != 0) {
      return nullptr;
    }
    PyObject* self = PyCFunction_GET_SELF(parse_constant.get());
    // (3.15: a frozendict.)
    return self != nullptr && exact_dict_or_frozendict(self) ? self : nullptr;  // held by the scanner
  }

  // Its class is still JSONDecoder (an assignment to __class__ changes no
  // dict) and its attributes are still that dict.
  bool decoder_is_as_captured() const {
    if (!Py_IS_TYPE(decoder.get(), decoder_class.type())) return false;
    PyObject* attributes = PyObject_GenericGetDict(decoder.get(), nullptr);  // exists: no new dict
    if (attributes == nullptr) {
      PyErr_Clear();
      return false;
    }
    Ref hold = pyext::steal(attributes);
    return attributes == decoder_dict.get();
  }
};

// path.read_text(encoding="utf-8") on the kind of path that Path(...) makes.
struct ReadTextGuard {
  Guard guard;
  std::uint64_t tried_at = ~std::uint64_t{0};
  // From the path at hand: a reloaded pathlib makes paths of its new classes.
  void capture_like(const ReadTextGuard&, PyObject* path) { capture(path); }
  PyTypeObject* path_type = nullptr;  // instances have no dict: nothing stands in front of a method
  ClassPin path_class;                // open and read_text as the MRO finds them
  FunctionPin read_text;              // code; defaults errors=None, newline=None
  FunctionPin open;                   // Path.open: code; default buffering=-1
  Ref io;                             // the `io` both read in pathlib's globals
  Ref io_open;                        // its open, which the load calls as Path.open would

  void capture(PyObject* path) {
    PyTypeObject* type = Py_TYPE(path);
    if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return;
    Ref pathlib_ref = imported_module("pathlib");
    if (!pathlib_ref || !path_class.capture(guard, "read/path-class", reinterpret_cast<PyObject*>(type))) return;
    PyObject* pathlib = pathlib_ref.get();
    if (!capture_methods(guard, path_class, pathlib,
                         {{&read_text, "Path.read_text", "read/read-text"}, {&open, "Path.open", "read/open"}})) {
      return;
    }
    Ref rt = pyext::borrow(read_text.function());
    Ref op = pyext::borrow(open.function());
    if (PyFunction_GET_GLOBALS(rt.get()) != PyModule_GetDict(pathlib) ||
        PyFunction_GET_GLOBALS(op.get()) != PyModule_GetDict(pathlib)) {
      return;
    }
    PyObject* io_module = module_entry(pathlib, "io");
    if (io_module == nullptr || !Py_IS_TYPE(io_module, &PyModule_Type)) return;
    PyObject* found_open = module_entry(io_module, "open");
    if (found_open == nullptr || !PyCFunction_Check(found_open)) return;
    io = pyext::borrow(io_module);
    io_open = pyext::borrow(found_open);
    path_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    guard.set_captured(true);
  }

  // (The text layer open puts over the file is the load's to check, once
  // the file is open.)
  bool holds(PyObject* path) {
    if (path_type == nullptr || !Py_IS_TYPE(path, path_type)) return false;
    return guard.holds();
  }
};
inline ReadTextGuard* read_text_guard_now = nullptr;  // process lifetime: no destructor after finalisation
inline bool read_text_holds(PyObject* path) { return holds_or_recaptured(read_text_guard_now, path); }
inline PyObject* read_text_open() { return read_text_guard_now->io_open.get(); }

// The data class Peer and its generated __init__, which a shortcut stands
// for when it makes a record from all seven fields.
struct PeerGuard {
  Guard guard;
  ClassPin peer;     // the class: its __init__, no __new__ or __setattr__ of its own, nothing in
                     // front of the fields, and its from_dict (which the load does not look up)
  FunctionPin init;  // its __init__: code, defaults, and the closure cells it reads
  PyTypeObject* record_class = nullptr;  // the module's Peer (it holds it)
  PyObject* no_permissions = nullptr;  // the default-factory sentinel, which __init__ replaces by
  PyObject* permissions_factory = nullptr;  // a call of this factory

  // `fields`: the record's field names, from the module's one field table.
  void capture(PyObject* cls, const std::vector<PyObject*>& fields) {
    record_class = reinterpret_cast<PyTypeObject*>(cls);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // Besides what making a record consults and what __init__ stores:
    // nothing (a data descriptor) in front of any field the module's own
    // code reads, and from_dict, which its load calls (both are ours, in
    // no code object to read them from).
    std::vector<Ref> names = names_of({"from_dict"});
    for (PyObject* field : fields) names.push_back(pyext::borrow(field));
    // The record is made by object.__new__ and plain attribute stores.
    if (!PyType_Check(cls) || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_new != PyBaseObject_Type.tp_new || !peer.capture(guard, "record/peer-class", cls, names)) {
      return;
    }
    // (__init__ stores the fields: the table's names.)
    Ref init_function = class_function(peer, "__init__");
    if (!init_function || !init.capture(guard, "record/init", init_function)) return;
    no_permissions = init.cell("__dataclass_HAS_DEFAULT_FACTORY__");
    permissions_factory = init.cell("__dataclass_dflt_permissions__");
    guard.set_captured(true);
  }
  // The module's own class, whether or not its shortcut was captured.
  PyTypeObject* type() const { return record_class; }

  // `cls` is Peer itself, as captured.
  bool holds(PyObject* cls) {
    if (!guard.captured() || cls != reinterpret_cast<PyObject*>(peer.type())) return false;
    return guard.holds();
  }
  // The module's `Peer` is that class, as captured.
  bool global_holds(PyObject* globals) {
    return own_globals.holds(globals) && holds(reinterpret_cast<PyObject*>(peer.type()));
  }
};
inline PeerGuard& peer_guard = *new PeerGuard;  // process lifetime: no destructor after finalisation

inline DumpsGuard* dumps_guard_now = nullptr;  // process lifetime, as the guards they replace
inline LoadsGuard* loads_guard_now = nullptr;
inline bool dumps_holds(PyObject* globals) { return holds_or_recaptured(dumps_guard_now, globals); }
inline bool loads_holds(PyObject* globals) { return holds_or_recaptured(loads_guard_now, globals); }
inline LoadsGuard& loads_guard() { return *loads_guard_now; }

// Everything, once, when the module executes (the watcher first, so that
// the dicts captured below are watched).
inline void capture_all(PyObject* globals, PyObject* json_module, PyObject* peer_class, PyObject* path_probe,
                        const std::vector<PyObject*>& fields) {
  start_watching();
  own_globals.capture(globals);
  dumps_guard_now = new DumpsGuard;
  dumps_guard_now->capture(json_module, imported_module("json.encoder").get());
  loads_guard_now = new LoadsGuard;
  loads_guard_now->capture(json_module, imported_module("json.decoder").get());
  // The text layer is captured at its first use, once a file is open: the
  // capture asks the codec registry, which nothing may ask sooner.
  utf8_guard_now = new Utf8Guard;
  read_text_guard_now = new ReadTextGuard;
  read_text_guard_now->capture(path_probe);
  peer_guard.capture(peer_class, fields);
}

}  // namespace fast_path_guard
