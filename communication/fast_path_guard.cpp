// The declared pins of the fast paths, and the dict watcher that tells a
// guard when one of the keys it pins has changed.
#include "communication/fast_path_guard.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <unordered_map>

namespace fast_path_guard {

// ---- what each shortcut pins -------------------------------------------------
//
// One line a pin: the name the guard captures it under, then what the
// skipped code reads there. A pin missing from this list checks nothing, so
// every line has a test row that the shortcut gets wrong without it.
namespace {
struct Declaration {
  const char* pin;
  const char* reads;
};

// clang-format off
constexpr Declaration kPins[] = {
    {"own/globals", "our module's json and Peer, through which the save and the load reach them"},
    {"save/json-module", "json is a plain module: json.dumps is its namespace's entry"},
    {"save/json-names", "json's dumps, and the JSONEncoder that dumps calls"},
    {"save/dumps", "json.dumps: code, defaults and keyword defaults"},
    {"save/encoder-class", "JSONEncoder: __init__, encode, iterencode, the separators, nothing in front"},
    {"save/encoder-init", "JSONEncoder.__init__, called with every keyword"},
    {"save/encode", "JSONEncoder.encode"},
    {"save/iterencode", "JSONEncoder.iterencode, with _one_shot=True"},
    {"save/encoder-names", "json.encoder's c_make_encoder, encode_basestring(_ascii), _make_iterencode, INFINITY"},
    {"save/c-encoder-class", "the C encoder's class: __new__, __init__, __call__"},
    {"save/builtins", "isinstance, str, list, tuple, float as encode and iterencode find them"},
    {"load/json-names", "json's loads and _default_decoder"},
    {"load/loads", "json.loads: code, defaults and keyword defaults"},
    {"load/decoder-class", "JSONDecoder: decode, raw_decode, nothing in front of scan_once"},
    {"load/decode", "JSONDecoder.decode, with its default WHITESPACE.match"},
    {"load/raw-decode", "JSONDecoder.raw_decode"},
    {"load/decoder-instance", "the default decoder's class and attributes' dict"},
    {"load/decoder-attributes", "its scan_once, and no decode or raw_decode of its own"},
    {"load/scanner-class", "the C scanner's class: __call__ and the settings it reports"},
    {"load/constants", "json.decoder._CONSTANTS: NaN, Infinity, -Infinity"},
    {"load/builtins", "isinstance, str, len as loads and decode find them"},
    {"read/path-class", "read_text and open as a path's MRO finds them, nothing in front"},
    {"read/read-text", "Path.read_text: code and defaults"},
    {"read/open", "Path.open: code and defaults"},
    {"read/pathlib-names", "the io that both read in pathlib's globals"},
    {"read/io-module", "io is a plain module"},
    {"read/io-names", "io.open and io.text_encoding"},
    {"utf8/registry", "the codec registry's answer for utf-8, with its attributes' dict"},
    {"utf8/info-attributes", "that CodecInfo's name, incremental decoder and encoder, _is_text_encoding"},
    {"utf8/info-class", "CodecInfo: nothing in front of those attributes"},
    {"utf8/decoder-class", "the incremental decoder's class: __init__, decode, _buffer_decode, errors, buffer"},
    {"utf8/decode", "BufferedIncrementalDecoder.decode"},
    {"utf8/decoder-init", "BufferedIncrementalDecoder.__init__"},
    {"utf8/decoder-base-init", "IncrementalDecoder.__init__, which sets errors"},
    {"utf8/encoder-class", "the incremental encoder's class: __new__, __init__, errors, buffer"},
    {"utf8/encoder-init", "IncrementalEncoder.__init__, which open runs for writing"},
    {"utf8/codecs-names", "codecs' IncrementalDecoder, which BufferedIncrementalDecoder.__init__ reads"},
    {"record/peer-class", "Peer: __init__, from_dict, the fields, no __new__ or __setattr__ of its own"},
    {"record/init", "Peer.__init__: code, defaults, closure cells"},
};
// clang-format on
}  // namespace

bool declared(const char* pin) {
  for (const Declaration& d : kPins) {
    if (std::strcmp(d.pin, pin) == 0) return true;
  }
  return false;
}

// ---- the code each shortcut was written against ------------------------------
//
// A digest of each captured function's code (bytecode, constants, names,
// argument counts, flags) and of each captured class (for each class of its
// MRO: its name and every entry of its namespace, methods by their code), as
// the library of each CPython release the project runs on has them:
// Debian testing's 3.14.8 and unstable's 3.14.10, whose json, pathlib,
// codecs and encodings.utf_8 sources are the same, testing's 3.15.0 and
// unstable's 3.15.2.
// Anything else is code nobody has read: its shortcut is not taken.
namespace {
// clang-format off
constexpr struct {
  const char* pin;
  std::uint64_t digest;
} kWrittenAgainst[] = {
    {"save/dumps", 0xb357d027d7c62c60ull},
    {"load/loads", 0xdc604748db483e7full},
    {"utf8/info-class", 0xcc62f3410365ce62ull},
    {"read/path-class", 0x54f101f61c465770ull},
    {"record/peer-class", 0xa21be0755d7c60ffull},
    {"save/encoder-class", 0x09cff721ed666073ull},
    {"load/decoder-class", 0x65afda3eb7114bb9ull},
    {"utf8/decoder-class", 0xff2b8636a4b7236cull},
    {"read/read-text", 0x82d02c0816e1bb34ull},
    {"record/init", 0x5f67ee8aa0ed584bull},
    {"save/encoder-init", 0x8b9510dbf5620a16ull},
    {"load/decode", 0xfd94940592724183ull},
    {"utf8/encoder-class", 0xd2f5c5629b774953ull},
    {"read/open", 0xaf098f4b29c6731aull},
    {"save/encode", 0x12a33f68113a66efull},
    {"load/raw-decode", 0xab6e11b237b66698ull},
    {"utf8/decode", 0x0838d933435d485aull},
    {"save/iterencode", 0x9b416403a68f2a41ull},
    {"load/scanner-class", 0x158aba1bae67df6bull},
    {"utf8/decoder-init", 0x591886de8a549254ull},
    {"save/c-encoder-class", 0x2ddf5a14e439df1eull},
    {"utf8/encoder-init", 0xdf96c37beeeb6d6eull},
    {"utf8/decoder-base-init", 0x4396ca1d37e2b01bull},
    // CPython 3.15.0 (Debian testing), read against 3.14: json's decoder
    // has array_hook (the reader requires the scanner's to be None) and a
    // frozendict _CONSTANTS; the encoder's Python iterencode, which the C
    // encoder stands in for, changed, encode and iterencode did not;
    // Path.read_text and open, codecs and encodings.utf_8 have the same
    // source; the data class's generated __init__ reads the same names.
    // Every digest but the C encoder class's (the same) differs, by the new
    // bytecode.
    {"load/decode", 0x3cdb82be4c70891bull},
    {"load/decoder-class", 0x39c6297b553134a2ull},
    {"load/loads", 0xf023fd5ccdcb05e1ull},
    {"load/raw-decode", 0xb0bd29d2c86879d7ull},
    {"load/scanner-class", 0xb7c47502505bcbe7ull},
    {"read/open", 0xcade5ba5cc73f82aull},
    {"read/path-class", 0xf096419f6488d105ull},
    {"read/read-text", 0xe3b1ddd497a7f293ull},
    {"record/init", 0xdb45f54050bc774full},
    {"record/peer-class", 0xbc10b4a369a2b001ull},
    {"save/dumps", 0x728152a98a980a46ull},
    {"save/encode", 0x0860423a58f3324eull},
    {"save/encoder-class", 0x7061b462be35e20aull},
    {"save/encoder-init", 0xf03565607a0ef1c2ull},
    {"save/iterencode", 0xdbdfc04afef1d7e6ull},
    {"utf8/decode", 0xe2677c16ed50327eull},
    {"utf8/decoder-base-init", 0x7a47fffe54383012ull},
    {"utf8/decoder-class", 0xb6692235937e4870ull},
    {"utf8/decoder-init", 0x762661f963043259ull},
    {"utf8/encoder-class", 0x1ea40a48c0629ac6ull},
    {"utf8/encoder-init", 0xd3cd8cfb3bbe4315ull},
    {"utf8/info-class", 0xd7d166e55694228cull},
    // CPython 3.15.2 (Debian unstable), read against 3.15.0: a typo mended
    // in JSONDecoder.__init__'s docstring (that class's digest), and in
    // dataclasses a lookup of string annotations at class creation, which
    // no generated __init__ reads; the rest as in 3.15.0.
    {"load/decoder-class", 0x3389d6d8bb812798ull},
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
  void tag(const char* text) { bytes(text, std::strlen(text)); }
  void number(std::uint64_t n) { bytes(&n, sizeof n); }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

void add_value(Digest& d, PyObject* v);

void add_text(Digest& d, PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    d.tag("?");
    return;
  }
  d.tag("s");
  d.number(static_cast<std::uint64_t>(size));
  d.bytes(utf8, static_cast<std::size_t>(size));
}

void add_repr(Digest& d, const char* kind, PyObject* v) {
  d.tag(kind);
  PyObject* r = PyObject_Repr(v);  // of an int or a float: no code of its own
  if (r == nullptr) {
    PyErr_Clear();
    return;
  }
  add_text(d, r);
  Py_DECREF(r);
}

void add_code(Digest& d, PyObject* object) {
  auto* code = reinterpret_cast<PyCodeObject*>(object);
  d.tag("code");
  d.number(static_cast<std::uint64_t>(code->co_argcount));
  d.number(static_cast<std::uint64_t>(code->co_posonlyargcount));
  d.number(static_cast<std::uint64_t>(code->co_kwonlyargcount));
  d.number(static_cast<std::uint64_t>(code->co_flags));
  PyObject* bytecode = PyCode_GetCode(code);
  if (bytecode == nullptr) {
    PyErr_Clear();
    d.tag("?");
  } else {
    d.bytes(PyBytes_AS_STRING(bytecode), static_cast<std::size_t>(PyBytes_GET_SIZE(bytecode)));
    Py_DECREF(bytecode);
  }
  add_value(d, code->co_names);
  add_value(d, code->co_consts);
  for (PyObject* names : {PyCode_GetVarnames(code), PyCode_GetFreevars(code)}) {
    if (names == nullptr) {
      PyErr_Clear();
      continue;
    }
    add_value(d, names);
    Py_DECREF(names);
  }
}

void add_value(Digest& d, PyObject* v) {
  if (v == Py_None) return d.tag("N");
  if (v == Py_True) return d.tag("T");
  if (v == Py_False) return d.tag("F");
  if (v == Py_Ellipsis) return d.tag("E");
  if (PyUnicode_CheckExact(v)) return add_text(d, v);
  if (PyLong_CheckExact(v)) return add_repr(d, "i", v);
  if (PyFloat_CheckExact(v)) return add_repr(d, "f", v);
  if (PyBytes_CheckExact(v)) {
    d.tag("b");
    d.number(static_cast<std::uint64_t>(PyBytes_GET_SIZE(v)));
    return d.bytes(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
  }
  if (PyTuple_CheckExact(v)) {
    d.tag("t");
    d.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(v)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) add_value(d, PyTuple_GET_ITEM(v, i));
    return;
  }
  if (PyFrozenSet_CheckExact(v)) {
    // Its order follows the hash seed: the elements' digests are summed.
    std::uint64_t sum = 0;
    PyObject* items = PyObject_GetIter(v);  // a frozenset's own iterator
    while (PyObject* item = items != nullptr ? PyIter_Next(items) : nullptr) {
      Digest one;
      add_value(one, item);
      sum += one.value();
      Py_DECREF(item);
    }
    Py_XDECREF(items);
    PyErr_Clear();
    d.tag("z");
    d.number(static_cast<std::uint64_t>(PySet_GET_SIZE(v)));
    return d.number(sum);
  }
  if (PyCode_Check(v)) return add_code(d, v);
  if (PyFunction_Check(v)) {
    d.tag("fn");
    return add_code(d, PyFunction_GET_CODE(v));
  }
  if (Py_IS_TYPE(v, &PyClassMethod_Type) || Py_IS_TYPE(v, &PyStaticMethod_Type)) {
    d.tag(Py_IS_TYPE(v, &PyClassMethod_Type) ? "cm" : "sm");
    PyObject* inner = PyObject_GetAttrString(v, "__func__");
    if (inner == nullptr) {
      PyErr_Clear();
      return;
    }
    add_value(d, inner);
    Py_DECREF(inner);
    return;
  }
  d.tag("?");
  d.tag(Py_TYPE(v)->tp_name);
}
}  // namespace

std::uint64_t code_digest(PyObject* code) {
  Digest d;
  add_code(d, code);
  return d.value();
}

std::uint64_t class_digest(PyObject* cls) {
  Digest d;
  PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (type == &PyBaseObject_Type) continue;
    d.tag("class");
    d.tag(type->tp_name);
    PyObject* dict = PyType_GetDict(type);
    std::vector<std::pair<std::string, PyObject*>> entries;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (text == nullptr) {
        PyErr_Clear();
        text = "?";
      }
      // Caches the interpreter and the copy module add are not the code.
      if (std::strcmp(text, "__slotnames__") == 0 || std::strcmp(text, "_abc_impl") == 0) continue;
      entries.emplace_back(text, value);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, entry] : entries) {
      d.bytes(name.data(), name.size());
      add_value(d, entry);
    }
    Py_DECREF(dict);
  }
  return d.value();
}

bool written_against(const char* pin, std::uint64_t digest) {
  for (const auto& known : kWrittenAgainst) {
    if (std::strcmp(known.pin, pin) == 0 && known.digest == digest) return true;
  }
  return false;
}

// ---- the watcher -------------------------------------------------------------

bool watching = false;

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

std::uint64_t hash_bit(Py_hash_t hash) { return 1ull << (static_cast<std::uint64_t>(hash) & 63u); }


// Runs before the change: the guards it marks look again at their next use.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
  Watched* found = finder.find(dict);
  if (found == nullptr) return 0;
  Watched& w = *found;
  auto all = [&] {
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
        if ((w.pinned_hashes & hash_bit(hash)) == 0) return 0;
        for (Watched::Name& pinned : w.names) {
          if (pinned.name.get() == key ||
              (pinned.hash == hash && PyUnicode_Compare(pinned.name.get(), key) == 0)) {
            pinned.guard->mark_stale();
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
    w.pinned_hashes |= hash_bit(hash);
  }
  return w;
}

void unwatch(Guard* guard) {
  for (auto& [dict, w] : watched) {
    std::erase_if(w.names, [&](const Watched::Name& entry) { return entry.guard == guard; });
    std::erase(w.readers, guard);
  }
}

}  // namespace fast_path_guard
