// The declared pins of the fast paths, and the dict watcher that tells a
// guard when one of the keys it pins has changed.
#include "communication/fast_path_guard.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace fast_path_guard {

// ---- what each shortcut pins -------------------------------------------------
//
// One line a pin, grouped by shortcut: the name the guard captures it
// under, its kind, for a class what the skipped code does with its
// instances, where a program reaches it, and what the skipped code reads
// there. A pin missing here is never captured, and its shortcut is not
// taken. What a captured function reads through its globals (and the
// functions and modules it reaches there), and the names a class pin
// watches, are derived from the code, not listed.
namespace {
constexpr Kind N = Kind::namespace_entries, F = Kind::function, C = Kind::class_, X = Kind::check;

// clang-format off
constexpr Declaration kPins[] = {
    {"own/globals", N, 0, "vars(m)", "our module's json and Peer, through which the save and the load reach them"},

    {"save/json-module", X, 0, "json", "json is a plain module: json.dumps is its namespace's entry"},
    {"save/json-names", N, 0, "vars(json)", "json's dumps, where the save finds it"},
    {"save/dumps", F, 0, "json.dumps", "json.dumps: code, defaults and keyword defaults"},
    {"save/encoder-class", C, kCreate | kGet | kSet, "json.JSONEncoder", "JSONEncoder, which dumps makes and its methods run with"},
    {"save/encoder-init", F, 0, "json.JSONEncoder.__init__", "JSONEncoder.__init__, called with every keyword"},
    {"save/encode", F, 0, "json.JSONEncoder.encode", "JSONEncoder.encode"},
    {"save/iterencode", F, 0, "json.JSONEncoder.iterencode", "JSONEncoder.iterencode, with _one_shot=True"},
    {"save/c-encoder-class", C, kCreate | kCall, "json.encoder.c_make_encoder", "the C encoder's class, which iterencode makes and calls"},

    {"load/loads", F, 0, "json.loads", "json.loads: code, defaults and keyword defaults"},
    {"load/decoder-class", C, kGet, "json.JSONDecoder", "JSONDecoder, whose default instance loads reads"},
    {"load/decode", F, 0, "json.JSONDecoder.decode", "JSONDecoder.decode, with its default WHITESPACE.match"},
    {"load/raw-decode", F, 0, "json.JSONDecoder.raw_decode", "JSONDecoder.raw_decode"},
    {"load/decoder-instance", X, 0, "json._default_decoder", "the default decoder's class and attributes' dict"},
    {"load/decoder-attributes", N, 0, "vars(json._default_decoder)", "its scan_once, and no decode or raw_decode of its own"},
    {"load/scanner-class", C, kCall, "type(json._default_decoder.scan_once)", "the C scanner's class, which raw_decode calls"},
    {"load/constants", N, 0, "json.decoder._CONSTANTS", "json.decoder._CONSTANTS: NaN, Infinity, -Infinity"},

    {"read/path-class", C, kGet, "type(Path())", "the path's class, whose read_text and open run with it"},
    {"read/read-text", F, 0, "Path.read_text", "Path.read_text: code and defaults"},
    {"read/open", F, 0, "Path.open", "Path.open: code and defaults"},

    {"utf8/registry", X, 0, "codecs.lookup('utf-8')", "the codec registry's answer for utf-8, with its attributes' dict"},
    {"utf8/info-attributes", N, 0, "vars(codecs.lookup('utf-8'))", "that CodecInfo's name, incremental decoder and encoder, _is_text_encoding"},
    {"utf8/info-class", C, kGet, "codecs.CodecInfo", "CodecInfo: nothing in front of those attributes"},
    {"utf8/decoder-class", C, kCreate | kGet | kSet, "codecs.lookup('utf-8').incrementaldecoder", "the incremental decoder's class, which the text layer makes and calls"},
    {"utf8/decode", F, 0, "codecs.BufferedIncrementalDecoder.decode", "BufferedIncrementalDecoder.decode"},
    {"utf8/decoder-init", F, 0, "codecs.BufferedIncrementalDecoder.__init__", "BufferedIncrementalDecoder.__init__"},
    {"utf8/decoder-base-init", F, 0, "codecs.IncrementalDecoder.__init__", "IncrementalDecoder.__init__, which sets errors"},
    {"utf8/encoder-class", C, kCreate | kSet, "codecs.lookup('utf-8').incrementalencoder", "the incremental encoder's class, which open makes for writing"},
    {"utf8/encoder-init", F, 0, "codecs.IncrementalEncoder.__init__", "IncrementalEncoder.__init__, which open runs for writing"},

    {"record/peer-class", C, kCreate | kSet, "m.Peer", "Peer: what making a record consults, the fields, from_dict"},
    {"record/init", F, 0, "m.Peer.__init__", "Peer.__init__: code, defaults, closure cells"},
};

// What the interpreter itself looks up on an instance's type for each
// operation, whatever code performs it: one line a name. (Deleting an
// attribute is left out: no skipped code deletes one.)
struct InterpreterRead {
  unsigned operation;
  const char* name;
};
constexpr InterpreterRead kInterpreterReads[] = {
    {kGet, "__getattribute__"},  // every attribute read goes through it
    {kGet, "__getattr__"},       // a read that finds nothing calls it
    {kSet, "__setattr__"},       // every attribute store goes through it
    {kCreate, "__new__"},        // calling the class makes the instance with it,
    {kCreate, "__init__"},       // then runs it on the instance,
    {kCreate, "__abstractmethods__"},  // unless setting this marked the class abstract
    {kCall, "__call__"},         // calling an instance runs it
};
// clang-format on
}  // namespace

const Declaration* declared(const char* pin, Kind kind) {
  for (const Declaration& d : kPins) {
    if (std::strcmp(d.pin, pin) == 0) return d.kind == kind ? &d : nullptr;
  }
  return nullptr;
}
const Declaration* declarations_begin() { return std::begin(kPins); }
const Declaration* declarations_end() { return std::end(kPins); }

std::vector<Ref> interpreter_names(unsigned operations) {
  std::vector<Ref> names;
  for (const InterpreterRead& read : kInterpreterReads) {
    if ((read.operation & operations) != 0) names.push_back(pyext::interned(read.name));
  }
  return names;
}

// ---- the code each shortcut was written against ------------------------------
//
// A digest of each captured function (its code: bytecode, constants, names,
// argument counts, flags; its defaults, keyword defaults and closure cells)
// and of each captured class (for each class of its MRO: its name and every
// entry of its namespace, methods as functions), as the library of each
// interpreter the project runs on has them. The recorded digests are data,
// in fast_path_digests.inc; `make digests` prints the digests of the
// interpreter at hand beside them. Anything else is code nobody has read:
// its shortcut is not taken.
namespace {
struct Recorded {
  int major;
  int minor;
  const char* pin;
  std::uint64_t digest;
};
// clang-format off
constexpr Recorded kWrittenAgainst[] = {
#include "communication/fast_path_digests.inc"
};
// clang-format on

class Digest {
 public:
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= p[i];
      hash_ *= 0x100000001b3ull;
    }
  }
  void tag(const char* text) { bytes(text, std::strlen(text) + 1); }
  void number(std::uint64_t n) { bytes(&n, sizeof n); }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// Past either bound an object is not one the shortcuts were written for:
// its digest is none, and its shortcut is not taken.
constexpr std::size_t kDigestDepth = 64;
constexpr std::size_t kDigestItems = 100000;

// One digest, by an explicit stack (no recursion but one level a nested
// frozenset, itself bounded by the depth). Reads no attribute through
// Python code: every object is taken apart by its exact type. Objects are
// borrowed from their holders, which nothing here changes; what the walk
// makes itself (a code object's bytes) is held until it ends.
class Walk {
 public:
  explicit Walk(std::size_t depth = 0) : base_depth_(depth) {}

  // The digest of `root`, or none past a bound.
  std::optional<std::uint64_t> of(PyObject* root) {
    push(root, base_depth_);
    while (!stack_.empty() && !failed_) {
      Frame f = stack_.back();
      stack_.pop_back();
      if (f.key) {
        text(f.object);
      } else {
        one(f.object, f.depth);
      }
    }
    if (failed_) return std::nullopt;
    return d_.value();
  }
  // A class: each class of its MRO but object, with its sorted namespace.
  std::optional<std::uint64_t> of_class(PyObject* cls) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return std::nullopt;
    d_.tag("class");
    d_.tag(Py_TYPE(cls)->tp_name);
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro) - 1; i >= 0; --i) {
      PyObject* base = PyTuple_GET_ITEM(mro, i);
      if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
      if (!PyType_Check(base)) return std::nullopt;
      Ref dict = pyext::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
      held_.push_back(dict);
      stack_.push_back({dict.get(), 1, false, true});
      stack_.push_back({base, 1, false, false});
    }
    while (!stack_.empty() && !failed_) {
      Frame f = stack_.back();
      stack_.pop_back();
      if (f.key) {
        text(f.object);
      } else if (f.members) {
        d_.tag("ns");
        dict(f.object, f.depth, true);
      } else if (f.depth == 1 && f.object != nullptr && PyType_Check(f.object)) {
        d_.tag("level");
        d_.tag(reinterpret_cast<PyTypeObject*>(f.object)->tp_name);
      } else {
        one(f.object, f.depth);
      }
    }
    if (failed_) return std::nullopt;
    return d_.value();
  }
  std::size_t items() const { return items_; }

 private:
  struct Frame {
    PyObject* object;
    std::size_t depth;
    bool key;      // a dict's key: its text
    bool members;  // a class's namespace
  };

  void push(PyObject* o, std::size_t depth) {
    if (depth > kDigestDepth || ++items_ > kDigestItems) {
      failed_ = true;
      return;
    }
    stack_.push_back({o, depth, false, false});
  }
  // Children pushed in reverse, so that they are digested in order.
  void push_all(std::initializer_list<PyObject*> children, std::size_t depth) {
    std::vector<PyObject*> v(children);
    for (auto it = v.rbegin(); it != v.rend(); ++it) push(*it, depth);
  }
  void hold_and_push(PyObject* made, std::size_t depth) {
    if (made == nullptr) {
      PyErr_Clear();
      failed_ = true;
      return;
    }
    held_.push_back(pyext::steal(made));
    push(made, depth);
  }

  // A module by its name (read from its namespace: only while a lookup
  // there compares nothing of the program's).
  void module(PyObject* m) {
    d_.tag("module");
    if (foreign_keys(PyModule_GetDict(m)) != 0) {
      failed_ = true;
      return;
    }
    const char* name = PyModule_GetName(m);
    if (name == nullptr) {
      PyErr_Clear();
      failed_ = true;
      return;
    }
    d_.tag(name);
  }
  void text(PyObject* s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      failed_ = true;
      return;
    }
    d_.tag("s");
    d_.number(static_cast<std::uint64_t>(size));
    d_.bytes(utf8, static_cast<std::size_t>(size));
  }
  void number_text(const char* kind, PyObject* v) {
    d_.tag(kind);
    PyObject* r = PyObject_Repr(v);  // of an exact int or float: no code of its own
    if (r == nullptr) {
      PyErr_Clear();
      failed_ = true;
      return;
    }
    text(r);
    Py_DECREF(r);
  }
  // The entries sorted by key; keys must be exact str.
  void dict(PyObject* v, std::size_t depth, bool skip_caches) {
    std::vector<std::pair<std::string_view, std::pair<PyObject*, PyObject*>>> entries;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(v, &pos, &key, &value)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_CheckExact(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (utf8 == nullptr) {
        PyErr_Clear();
        failed_ = true;
        return;
      }
      const std::string_view name(utf8, static_cast<std::size_t>(size));
      // Caches the interpreter and the copy and abc modules add are not the code.
      if (skip_caches && (name == "__slotnames__" || name == "_abc_impl")) continue;
      entries.push_back({name, {key, value}});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    d_.tag("d");
    d_.number(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      push(it->second.second, depth + 1);
      if (failed_) return;
      stack_.push_back({it->second.first, depth + 1, true, false});
    }
  }

  void one(PyObject* v, std::size_t depth) {
    const std::size_t next = depth + 1;
    if (v == nullptr) return d_.tag("0");
    if (v == Py_None) return d_.tag("N");
    if (v == Py_True) return d_.tag("T");
    if (v == Py_False) return d_.tag("F");
    if (v == Py_Ellipsis) return d_.tag("E");
    if (PyUnicode_CheckExact(v)) return text(v);
    if (PyLong_CheckExact(v)) return number_text("i", v);
    if (PyFloat_CheckExact(v)) return number_text("f", v);
    if (PyBytes_CheckExact(v)) {
      d_.tag("b");
      d_.number(static_cast<std::uint64_t>(PyBytes_GET_SIZE(v)));
      return d_.bytes(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    }
    if (PyTuple_CheckExact(v)) {
      d_.tag("t");
      d_.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(v)));
      for (Py_ssize_t i = PyTuple_GET_SIZE(v) - 1; i >= 0 && !failed_; --i) push(PyTuple_GET_ITEM(v, i), next);
      return;
    }
    if (PyDict_CheckExact(v)) return dict(v, depth, false);
    if (PyFrozenSet_CheckExact(v)) {
      // Its order follows the hash seed: the elements' digests are summed.
      std::uint64_t sum = 0;
      PyObject* items = PyObject_GetIter(v);  // a frozenset's own iterator
      if (items == nullptr) {
        PyErr_Clear();
        failed_ = true;
        return;
      }
      Ref hold = pyext::steal(items);
      while (PyObject* item = PyIter_Next(items)) {
        Ref held = pyext::steal(item);
        Walk inner(next);
        std::optional<std::uint64_t> one_digest = inner.of(item);
        items_ += inner.items();
        if (!one_digest || items_ > kDigestItems) {
          failed_ = true;
          return;
        }
        sum += *one_digest;
      }
      if (PyErr_Occurred()) {
        PyErr_Clear();
        failed_ = true;
        return;
      }
      d_.tag("z");
      d_.number(static_cast<std::uint64_t>(PySet_GET_SIZE(v)));
      return d_.number(sum);
    }
    if (PyCode_Check(v)) {
      auto* code = reinterpret_cast<PyCodeObject*>(v);
      d_.tag("code");
      d_.number(static_cast<std::uint64_t>(code->co_argcount));
      d_.number(static_cast<std::uint64_t>(code->co_posonlyargcount));
      d_.number(static_cast<std::uint64_t>(code->co_kwonlyargcount));
      d_.number(static_cast<std::uint64_t>(code->co_flags));
      PyObject* bytecode = PyCode_GetCode(code);
      if (bytecode == nullptr) {
        PyErr_Clear();
        failed_ = true;
        return;
      }
      d_.bytes(PyBytes_AS_STRING(bytecode), static_cast<std::size_t>(PyBytes_GET_SIZE(bytecode)));
      Py_DECREF(bytecode);
      hold_and_push(PyCode_GetFreevars(code), next);
      hold_and_push(PyCode_GetVarnames(code), next);
      push(code->co_consts, next);
      push(code->co_names, next);
      return;
    }
    if (PyFunction_Check(v)) {
      // What a call of it runs and starts from; its globals are compared
      // by identity where it is captured.
      d_.tag("fn");
      auto* f = reinterpret_cast<PyFunctionObject*>(v);
      PyObject* closure = PyFunction_GET_CLOSURE(v);
      if (closure != nullptr) {
        d_.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(closure)));
        for (Py_ssize_t i = PyTuple_GET_SIZE(closure) - 1; i >= 0 && !failed_; --i) {
          push(PyCell_GET(PyTuple_GET_ITEM(closure, i)), next);
        }
      }
      push(PyFunction_GET_KW_DEFAULTS(v), next);
      push(PyFunction_GET_DEFAULTS(v), next);
      push(PyFunction_GET_CODE(v), next);
      push(f->func_qualname, next);
      return;
    }
    if (Py_IS_TYPE(v, &PyClassMethod_Type) || Py_IS_TYPE(v, &PyStaticMethod_Type)) {
      d_.tag(Py_IS_TYPE(v, &PyClassMethod_Type) ? "cm" : "sm");
      return hold_and_push(PyObject_GetAttrString(v, "__func__"), next);  // the exact type's member
    }
    if (PyCFunction_Check(v)) {
      // A C function: its name as the interpreter gives it, and what it is
      // bound to (a module by its name, a type by its own, else its type).
      d_.tag("cfn");
      d_.tag(Py_TYPE(v)->tp_name);
      d_.tag(reinterpret_cast<PyCFunctionObject*>(v)->m_ml->ml_name);
      PyObject* self = PyCFunction_GET_SELF(v);
      if (self == nullptr) return d_.tag("-");
      if (PyModule_Check(self)) return module(self);
      if (PyType_Check(self)) return d_.tag(reinterpret_cast<PyTypeObject*>(self)->tp_name);
      return d_.tag(Py_TYPE(self)->tp_name);
    }
    if (Py_IS_TYPE(v, &PyMethodDescr_Type) || Py_IS_TYPE(v, &PyClassMethodDescr_Type) ||
        Py_IS_TYPE(v, &PyWrapperDescr_Type) || Py_IS_TYPE(v, &PyMemberDescr_Type) ||
        Py_IS_TYPE(v, &PyGetSetDescr_Type)) {
      // A descriptor of a C type: its kind, its name and its owner.
      d_.tag("descr");
      d_.tag(Py_TYPE(v)->tp_name);
      d_.tag(PyDescr_TYPE(v)->tp_name);
      return text(PyDescr_NAME(v));
    }
    if (PyType_Check(v)) {
      // A class as a value: by its name, and whether it is a static type.
      d_.tag("type");
      d_.tag(reinterpret_cast<PyTypeObject*>(v)->tp_name);
      return d_.number(PyType_HasFeature(reinterpret_cast<PyTypeObject*>(v), Py_TPFLAGS_HEAPTYPE) ? 1 : 0);
    }
    if (PyModule_CheckExact(v)) return module(v);
    // Another object (a property, a data class's field table): by its type.
    d_.tag("?");
    d_.tag(Py_TYPE(v)->tp_name);
  }

  Digest d_;
  std::vector<Frame> stack_;
  std::vector<Ref> held_;
  std::size_t base_depth_;
  std::size_t items_ = 0;
  bool failed_ = false;
};
}  // namespace

std::optional<std::uint64_t> function_digest(PyObject* function) { return Walk().of(function); }

std::optional<std::uint64_t> class_digest(PyObject* cls) { return Walk().of_class(cls); }

std::optional<std::uint64_t> value_digest(PyObject* value) { return Walk().of(value); }

std::vector<Surveyed>* survey = nullptr;

bool written_against(const char* pin, std::optional<std::uint64_t> digest) {
  if (survey != nullptr) {
    survey->push_back({pin, digest, recorded(pin, digest)});
    return digest.has_value();
  }
  return recorded(pin, digest);
}

bool recorded(const char* pin, std::optional<std::uint64_t> digest) {
  if (!digest) return false;
  for (const Recorded& known : kWrittenAgainst) {
    if (known.major == PY_MAJOR_VERSION && known.minor == PY_MINOR_VERSION && std::strcmp(known.pin, pin) == 0 &&
        known.digest == *digest) {
      return true;
    }
  }
  return false;
}

// ---- the watcher -------------------------------------------------------------

bool watching = false;
std::uint64_t changes = 0;

namespace {
int dict_watcher = -1;

// Process lifetime, as the guards that point into it.
std::unordered_map<PyObject*, Watched>& watched = *new std::unordered_map<PyObject*, Watched>;

// The same dicts, found by address in a few instructions: every event of
// every watched dict comes through here, most of them on keys no guard pins.
class Finder {
 public:
  Watched* find(PyObject* dict) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot(dict);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].first == dict) return slots_[i].second;
      if (slots_[i].first == nullptr) return nullptr;
    }
  }
  void add(PyObject* dict, Watched* w) {
    if (2 * (count_ + 1) > slots_.size()) {
      std::vector<std::pair<PyObject*, Watched*>> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : 2 * old.size(), {nullptr, nullptr});
      count_ = 0;
      for (const auto& [d, entry] : old) {
        if (d != nullptr) add(d, entry);
      }
    }
    std::size_t i = slot(dict);
    while (slots_[i].first != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = {dict, w};
    ++count_;
  }

 private:
  std::size_t slot(PyObject* dict) const {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dict)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(bits >> 32) & (slots_.size() - 1);
  }
  std::vector<std::pair<PyObject*, Watched*>> slots_;
  std::size_t count_ = 0;
};
Finder& finder = *new Finder;



// Runs before the change: the guards it marks look again at their next use.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
  Watched* found = finder.find(dict);
  if (found == nullptr) return 0;
  Watched& w = *found;
  auto all = [&] {
    ++changes;
    for (Guard* g : w.readers) g->mark_stale();
  };
  switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
      if (!PyUnicode_CheckExact(key)) {
        // An added key is stored as given; otherwise the stored key may be
        // another object than the one given.
        if (event == PyDict_EVENT_ADDED) {
          ++w.foreign;
        } else {
          w.recount = true;
        }
        all();
        return 0;
      }
      // A deleted exact str may have stood for a stored key that was not one.
      if (event == PyDict_EVENT_DELETED && w.foreign > 0) {
        w.recount = true;
        all();
      }
      {
        // Exact str: hashing and comparing run nothing user-defined.
        const Py_hash_t hash = PyObject_Hash(key);
        if (!w.maybe_pinned(hash)) return 0;
        for (Watched::Name& pinned : w.names) {
          if (pinned.name.get() == key ||
              (pinned.hash == hash && PyUnicode_Compare(pinned.name.get(), key) == 0)) {
            pinned.guard->mark_stale();
            ++changes;
          }
        }
      }
      return 0;
    case PyDict_EVENT_CLEARED:
      w.foreign = 0;
      all();
      return 0;
    default:  // cloned into, or going away
      w.recount = true;
      all();
      return 0;
  }
}
}  // namespace

Py_ssize_t foreign_keys(PyObject* dict) {
  Py_ssize_t pos = 0, count = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) count += PyUnicode_CheckExact(key) ? 0 : 1;
  return count;
}

void start_watching() {
  if (dict_watcher >= 0) return;
  dict_watcher = PyDict_AddWatcher(on_dict_event);
  if (dict_watcher < 0) PyErr_Clear();
  watching = dict_watcher >= 0;
}

Watched& watch_dict(PyObject* dict, Guard* guard, const std::vector<Ref>& names) {
  auto [it, added] = watched.try_emplace(dict);
  Watched& w = it->second;
  if (added) {
    finder.add(dict, &w);
    w.dict = pyext::borrow(dict);
    w.foreign = foreign_keys(dict);
    if (dict_watcher >= 0 && PyDict_Watch(dict_watcher, dict) < 0) {
      // Refused (3.15's frozendict is no dict to the watcher): this one dict
      // goes unfollowed, the others stay watched. A frozendict cannot
      // change; the readers of any other look at everything on every use.
      PyErr_Clear();
#if PY_VERSION_HEX >= 0x030F0000
      w.followed = PyFrozenDict_CheckExact(dict);
#else
      w.followed = false;
#endif
    }
  }
  if (!w.followed) guard->reads_unfollowed();
  bool reader = false;
  for (Guard* g : w.readers) reader = reader || g == guard;
  if (!reader) w.readers.push_back(guard);
  for (const Ref& name : names) {
    const Py_hash_t hash = PyObject_Hash(name);
    w.names.push_back({name, hash, guard});
    w.add_pinned(hash);
  }
  return w;
}

std::pair<std::size_t, std::size_t> closure_size(const Guard* guard) {
  std::size_t names = 0, dicts = 0;
  for (const auto& [dict, w] : watched) {
    std::size_t here = 0;
    for (const Watched::Name& entry : w.names) here += entry.guard == guard ? 1 : 0;
    names += here;
    dicts += here > 0 ? 1 : 0;
  }
  return {names, dicts};
}

void unwatch(Guard* guard) {
  for (auto& [dict, w] : watched) {
    std::erase_if(w.names, [&](const Watched::Name& entry) { return entry.guard == guard; });
    std::erase(w.readers, guard);
  }
}

}  // namespace fast_path_guard
