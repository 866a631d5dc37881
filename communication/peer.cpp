// communication.peer: the peer registry.
//
// `Peer` is a data class built with the interpreter's own dataclasses, and
// `PeerStore` a plain class whose methods are native functions; both are
// made when the module executes. Module globals (json, time, Path, Peer) are
// looked up at the moment of use, in the namespace each function holds
// (`a.globals()`), as the equivalent Python module would.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "communication/atomic_save.hpp"
#include "communication/fast_path_guard.hpp"
#include "communication/json_reader.hpp"
#include "pyext/function.hpp"
#include "pyext/module.hpp"
#include "pyext/names.hpp"

namespace {

using namespace pyext;

constexpr const char* kModuleDoc =
    "\n"
    "communication/peer.cpp - Peer Management\n"
    "========================================\n"
    "Manages known peers (other agents) with persistent JSON storage.\n";

ModuleGuard guard{"peer"};

// ---- names -----------------------------------------------------------------

Name n_json{"json"}, n_time{"time"}, n_dataclass{"dataclass"}, n_field{"field"}, n_asdict{"asdict"}, n_Path{"Path"},
    n_Optional{"Optional"}, n_List{"List"}, n_Dict{"Dict"}, n_Peer{"Peer"}, n_PeerStore{"PeerStore"};
Name n_agent_id{"agent_id"}, n_public_key{"public_key"}, n_display_name{"display_name"}, n_added_at{"added_at"},
    n_permissions{"permissions"}, n_last_seen{"last_seen"}, n_online{"online"};
Name n_send_messages{"send_messages"}, n_receive_messages{"receive_messages"};
Name n__path{"_path"}, n__file_path{"_file_path"}, n__peers{"_peers"}, n__load{"_load"}, n__save{"_save"},
    n__load_failed{"_load_failed"};
Name n_suffix{"suffix"}, n_exists{"exists"}, n_read_text{"read_text"}, n_encoding{"encoding"}, n_utf_8{"utf-8"},
    n_loads{"loads"}, n_get{"get"}, n_peers{"peers"}, n_updated_at{"updated_at"},
    n_JSONDecodeError{"JSONDecodeError"}, n_to_dict{"to_dict"}, n_values{"values"}, n_parent{"parent"},
    n_mkdir{"mkdir"}, n_parents{"parents"}, n_exist_ok{"exist_ok"}, n_peers_json{"peers.json"},
    n_default_factory{"default_factory"}, n_from_dict{"from_dict"}, n_IOError{"IOError"};

// What a field holds where it is not given.
enum class Default {
  text,         // ""
  zero,         // 0.0
  permissions,  // a fresh default permissions dict
  off,          // False
};

// The record's fields, in their order: everything made of them (the class
// body, the keywords of a call, to_dict, from_dict, the reader's keys, the
// writer's member names) is made from this table. A field `required` has
// no default in the class; from_dict still takes `value` for its absent key.
struct Field {
  Name* name;
  const char* annotation;
  bool required;
  Default value;
};

constexpr Field fields[] = {
    {&n_agent_id, "str", true, Default::text},
    {&n_public_key, "str", true, Default::text},
    {&n_display_name, "str", false, Default::text},
    {&n_added_at, "float", false, Default::zero},
    {&n_permissions, "Dict[str, bool]", false, Default::permissions},
    {&n_last_seen, "float", false, Default::zero},
    {&n_online, "bool", false, Default::off},
};
constexpr std::size_t kFieldCount = std::size(fields);
using FieldValues = std::array<Ref, kFieldCount>;

constexpr std::size_t field_index(const Name* name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (fields[i].name == name) return i;
  }
  return kFieldCount;
}
constexpr std::size_t kPermissions = field_index(&n_permissions);
constexpr std::size_t kAgentId = field_index(&n_agent_id);
static_assert(kPermissions < kFieldCount && kAgentId < kFieldCount);

// The field names as objects, in field order (filled when the module executes).
std::array<PyObject*, kFieldCount> field_names{};

// Constants of the hot paths, made once (process lifetime, like the names).
PyObject* k_empty = nullptr;
PyObject* k_zero = nullptr;
PyObject* k_empty_tuple = nullptr;
PyObject* k_field_kwnames = nullptr;
PyObject* k_record_template = nullptr;  // the field names, each mapped to None
PyObject* k_permissions_template = nullptr;  // the default permissions, never handed out

// The guards of the fast paths are in fast_path_guard.hpp.
namespace fpg = fast_path_guard;

PyObject* own_to_dict = nullptr;  // Peer.to_dict, the native function (process lifetime)
PyObject* own_permissions_factory = nullptr;  // the default factory of permissions (process lifetime)

PyObject* peer_class() { return reinterpret_cast<PyObject*>(fpg::peer_guard.type()); }

Ref module_name() { return str("communication.peer"); }

Ref time_now(const Globals& globals) { return call(attr(globals.load(n_time), n_time)); }

// A fresh dict each time: a copy of one made once, already at its size.
Ref default_permissions() { return steal(PyDict_Copy(k_permissions_template)); }

// What from_dict takes for a field whose key is absent.
Ref absent_value(const Field& f) {
  switch (f.value) {
    case Default::text:
      return borrow(k_empty);
    case Default::zero:
      return borrow(k_zero);
    case Default::permissions:
      return default_permissions();
    case Default::off:
      break;
  }
  return borrow(Py_False);
}

// ---- Peer ------------------------------------------------------------------

Ref peer_default_permissions(const Args&) { return default_permissions(); }

// obj.name: the generic read itself where that is what the class does (what
// getattr() would call), without the dispatch.
Ref read_attr(PyObject* obj, PyObject* name) {
  if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) return steal(PyObject_GenericGetAttr(obj, name));
  return attr(obj, name);
}

// The fields' attributes, read as attribute reads give them (the record is
// left as it was: no instance dict is made). A copy of a dict that already
// holds every key in order is made at its final size; each store below
// then only replaces a value.
Ref record_to_dict(PyObject* self) {
  Ref d = steal(PyDict_Copy(k_record_template));
  for (PyObject* name : field_names) check(PyDict_SetItem(d, name, read_attr(self, name)));
  return d;
}

Ref peer_to_dict(const Args& a) { return record_to_dict(a[0]); }

// Whether the first entries of the dict `data` are the field names
// themselves, in field order (as to_dict, or a saved file, gives them), and
// every key is exactly a str; their values are then those lookups of the
// names would give, read in one pass (a lookup would compare no key with
// code of its own). Larger dicts are looked up: the pass would cost more.
constexpr Py_ssize_t kScannedDictSize = 16;

bool fields_in_front(PyObject* data, FieldValues& values) {
  const Py_ssize_t size = PyDict_GET_SIZE(data);
  if (size < static_cast<Py_ssize_t>(kFieldCount) || size > kScannedDictSize) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!PyDict_Next(data, &pos, &key, &value) || key != field_names[i]) return false;
    values[i] = borrow(value);
  }
  // The names are exact str themselves; the keys after them must be too.
  while (PyDict_Next(data, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// A record of class `cls` from its fields' values as from_dict reads them.
// `made_here` tells whether it was made here with one plain store a field
// (else the class was called).
[[gnu::always_inline]] inline Ref record_from_values(PyObject* cls, FieldValues& values, bool* made_here = nullptr) {
  // Checked after the reads: a key's __eq__ could have changed the class.
  // The default-factory sentinel is replaced by a fresh default, as the
  // generated __init__ replaces it; a factory other than our own is left to it.
  const bool sentinel = values[kPermissions].get() == fpg::peer_guard.no_permissions;
  if (fpg::peer_guard.holds(cls) && (!sentinel || fpg::peer_guard.permissions_factory == own_permissions_factory)) {
    // What the generated __init__ does, given every field: object.__new__,
    // then one plain store per field in field order (the same instance
    // attribute order), without the keyword call.
    if (sentinel) values[kPermissions] = default_permissions();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref record = steal(type->tp_new(type, k_empty_tuple, nullptr));
    for (std::size_t i = 0; i < kFieldCount; ++i) check(PyObject_GenericSetAttr(record, field_names[i], values[i]));
    if (made_here != nullptr) *made_here = true;
    return record;
  }
  std::array<PyObject*, kFieldCount> args{};
  for (std::size_t i = 0; i < kFieldCount; ++i) args[i] = values[i].get();
  return call_kwnames(cls, args, k_field_kwnames);
}

// A record of class `cls` from the dict `data` (exactly a dict).
Ref record_from_dict(PyObject* cls, PyObject* data) {
  FieldValues values;
  if (!fields_in_front(data, values)) {
    for (Ref& v : values) v = Ref();
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (values[i]) continue;
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(data, field_names[i], &found)) == 1) {
      values[i] = steal(found);
    } else {
      // A fresh permissions mapping only when the key is absent.
      values[i] = absent_value(fields[i]);
    }
  }
  return record_from_values(cls, values);
}

Ref peer_from_dict(const Args& a) {
  require_exact(a[1], &PyDict_Type, "data");
  return record_from_dict(a[0], a[1]);
}

const FunctionDef def_permissions_factory{"<lambda>", "Peer.<lambda>", nullptr, {{}}, peer_default_permissions, {}};
const FunctionDef def_to_dict{"to_dict",     "Peer.to_dict", "Peer.to_dict(self) -> dict",
                              {{"self"}}, peer_to_dict,   {{"return", "dict"}}};
const FunctionDef def_from_dict{"from_dict",          "Peer.from_dict", "Peer.from_dict(cls, data: dict) -> 'Peer'",
                                {{"cls", "data"}}, peer_from_dict,   {{"data", "dict"}, {"return", "'Peer'"}}};

Ref build_peer_class(const Globals& globals) {
  // The decorator is evaluated before the class body runs.
  Ref dataclass = globals.load(n_dataclass);
  Ref mod = module_name();
  Ref ns = class_body(mod, "Peer", "Represents a known remote/local agent peer.");
  Ref annotations = new_dict();
  for (const Field& f : fields) setitem(annotations, *f.name, str(f.annotation));
  setitem(ns, interned("__annotations__"), annotations);

  // The defaults, each made where the class body states it.
  for (const Field& f : fields) {
    if (f.required) continue;
    Ref value;
    switch (f.value) {
      case Default::text:
        value = str("");
        break;
      case Default::zero:
        value = real(0.0);
        break;
      case Default::permissions: {
        Ref field = globals.load(n_field);
        Ref factory = make_function(def_permissions_factory, globals);
        if (own_permissions_factory == nullptr) own_permissions_factory = Ref(factory).release();
        value = call(field, {}, {{n_default_factory, factory}});
        break;
      }
      case Default::off:
        value = boolean(false);
        break;
    }
    setitem(ns, *f.name, value);
  }

  setitem(ns, n_to_dict, make_function(def_to_dict, globals));
  Ref from_dict = make_function(def_from_dict, globals);
  setitem(ns, n_from_dict, call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), {from_dict}));

  Ref cls = make_class("Peer", ns);
  return call(dataclass, {cls});
}

// ---- PeerStore: persistence --------------------------------------------------

Ref store_init(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  Ref path = call(globals.load(n_Path), {a[1]});
  setattr(self, n__path, path);
  // self._path if self._path.suffix else self._path / "peers.json": the
  // attribute is read again for the value.
  bool has_suffix = truth(attr(attr(self, n__path), n_suffix));
  Ref again = attr(self, n__path);
  Ref file_path = has_suffix ? again : steal(PyNumber_TrueDivide(again, n_peers_json));
  setattr(self, n__file_path, file_path);
  setattr(self, n__peers, new_dict());
  call_method(self, n__load);
  return none();
}

// The keys of a peers file, as the reader should give them: these very
// objects, so that from_dict finds the field names by identity.
std::array<PyObject*, kFieldCount + 4> document_keys() {
  std::array<PyObject*, kFieldCount + 4> keys{};
  std::copy(field_names.begin(), field_names.end(), keys.begin());
  keys[kFieldCount] = n_peers;
  keys[kFieldCount + 1] = n_updated_at;
  keys[kFieldCount + 2] = n_send_messages;
  keys[kFieldCount + 3] = n_receive_messages;
  return keys;
}

// A record of a peers-file element's values, made as record_from_values
// makes one where the guard holds: object.__new__, then one plain store a
// field in field order. NULL on an error (the reader then refuses the
// document and clears it).
PyObject* record_while_read(PyObject* const* values) {
  PyTypeObject* type = fpg::peer_guard.type();
  PyObject* record = type->tp_new(type, k_empty_tuple, nullptr);
  if (record == nullptr) return nullptr;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (PyObject_GenericSetAttr(record, field_names[i], values[i]) < 0) {
      Py_DECREF(record);
      return nullptr;
    }
  }
  return record;
}

// Whether the records can be made while the file is read, each as soon as
// its values are (at 100,000 peers the loop found its tuples and values
// gone from the caches): where Peer's guard holds and the class has no
// finalizer. The reader runs no code, so neither changes before the loop
// reaches the records, and a record the loop does not keep (its id false,
// a later "peers" in the file, a document the reader refuses) goes without
// running any.
bool records_while_read(const Globals& globals) {
  return fpg::peer_guard.global_holds(globals.dict()) &&
         PyType_GetSlot(fpg::peer_guard.type(), Py_tp_finalize) == nullptr;
}

// The elements of "peers" that hold each field once, in field order (as a
// save writes them), come from the reader as records (`made`) or as tuples
// of their values: no dict is made for them unless the general path needs one.
json_reader::Records peer_records(bool made) { return {n_peers, field_names, made ? record_while_read : nullptr}; }

// A record made while the file was read is the reader's, which the loop
// meets in the document; only the loop tells it from a JSON value.
bool made_while_read(bool native, PyObject* element) {
  return native && Py_IS_TYPE(element, fpg::peer_guard.type());
}

// The dict json.loads gives for the element such a record was made of: its
// values, in field order, taken from the record's own storage (code the
// loop ran may have changed the class since, so that an attribute read
// would run code). The record is the reader's own and goes with the
// document (where that code also gave the class a finalizer, it runs then
// for this record, which the statement never makes).
Ref dict_of_made(PyObject* record) {
  Ref own = steal(PyObject_GenericGetDict(record, nullptr));
  Ref d = new_dict();
  for (PyObject* name : field_names) {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(own, name, &value)) == 1) check(PyDict_SetItem(d, name, steal(value)));
  }
  return d;
}

// The dict the reader makes of such an element where it is not taken as a
// record: its keys are the fields, in order.
Ref dict_of_values(PyObject* values) {
  Ref d = new_dict();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    check(PyDict_SetItem(d, field_names[i], PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(i))));
  }
  return d;
}

// The objects json.loads gives for NaN, Infinity and -Infinity.
json_reader::Constants json_constants() {
  const fpg::NamespacePin& table = fpg::loads_guard().constants;
  return {table.value(0), table.value(1), table.value(2)};
}

// `loads` (looked up before the file was read, as Python evaluates the
// call) is json's own and nothing it reads was replaced: checked after the
// read, which may have run audit hooks.
bool loads_is_original(const Globals& globals, PyObject* loads) {
  return fpg::loads_holds(globals.dict()) && loads == fpg::loads_guard().loads.function();
}

// loads(text), read natively where loads is the original and the text is
// ordinary; anything else goes to loads for its value or error.
// `native` tells whether the native reader gave the value.
Ref parse(const Globals& globals, PyObject* loads, PyObject* text, bool& native) {
  if (loads_is_original(globals, loads)) {
    const json_reader::Records records = peer_records(records_while_read(globals));
    if (Ref data = json_reader::load(text, document_keys(), json_constants(), records)) {
      native = true;
      return data;
    }
  }
  return call(loads, {text});
}

// data.get(key, []) on exactly a dict.
Ref dict_get_or_new_list(PyObject* data, PyObject* key) {
  PyObject* found = nullptr;
  return check(PyDict_GetItemRef(data, key, &found)) == 1 ? steal(found) : new_list();
}

// The UTF-8 text layer is as captured (asked once a file is open).
bool text_layer_holds() { return fpg::utf8_holds(); }

// json.loads(self._file_path.read_text(encoding="utf-8")), evaluated in
// Python's order: json.loads, then self._file_path, then the read. Where
// read_text is the original the file is read once, undecoded; its bytes go
// to the native reader where loads is the original, and are otherwise (or
// where the reader declines them) decoded as read_text decodes them and
// handed to loads, which gives the value or the exact error.
Ref read_document(const Globals& globals, PyObject* self, bool& native) {
  Ref loads = attr(globals.load(n_json), n_loads);
  Ref file_path = attr(self, n__file_path);
  if (fpg::read_text_holds(file_path)) {
    bool text = false;
    Ref raw = atomic_save::read_undecoded(fpg::read_text_open(), file_path, text_layer_holds, text,
                                          fpg::utf8_decoder_as_made);
    if (text) return parse(globals, loads, raw, native);
    if (loads_is_original(globals, loads)) {
      const std::string_view bytes(PyBytes_AS_STRING(raw.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get())));
      const json_reader::Records records = peer_records(records_while_read(globals));
      if (Ref data = json_reader::load(bytes, document_keys(), json_constants(), records)) {
        native = true;
        return data;
      }
    }
    return call(loads, {atomic_save::decoded_as_read_text(raw)});
  }
  Ref text = call(attr(file_path, n_read_text), {}, {{n_encoding, n_utf_8}});
  return parse(globals, loads, text, native);
}

void load_records(const Globals& globals, PyObject* self) {
  bool native = false;  // the reader's document, whose records may come as their values
  Ref data = read_document(globals, self, native);
  Ref peers = PyDict_CheckExact(data.get()) ? dict_get_or_new_list(data, n_peers)
                                            : call_method(data, n_get, {n_peers, new_list()});
  for_each(peers, [&](PyObject* element) {
    // An element the reader gave as its fields' values (json gives no
    // tuple; a replaced loads may, and its tuples are elements like any).
    // Its size is looked at too: code the loop runs can reach the list
    // through the collector and put another tuple there.
    const bool values_only =
        native && PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == static_cast<Py_ssize_t>(kFieldCount);
    const bool made = made_while_read(native, element);
    if (fpg::peer_guard.global_holds(globals.dict())) {
      // Peer.from_dict's own code, without looking it up and binding it;
      // agent_id, for the truth test, is then the value just stored.
      Ref peer;
      Ref agent_id;
      if (made) {
        // Made as record_from_values makes one while the guard holds, as it
        // holds now: the same class, the same plain stores of the same values.
        peer = borrow(element);
      } else if (values_only) {
        FieldValues values;
        for (std::size_t i = 0; i < kFieldCount; ++i) {
          values[i] = borrow(PyTuple_GET_ITEM(element, static_cast<Py_ssize_t>(i)));
        }
        bool made_here = false;
        peer = record_from_values(peer_class(), values, &made_here);
        // Stored just now, with nothing run since, and read back by the
        // generic read: the record's agent_id is, for the truth test, the
        // value stored.
        if (made_here && Py_TYPE(peer.get())->tp_getattro == PyObject_GenericGetAttr) agent_id = values[kAgentId];
      } else {
        require_exact(element, &PyDict_Type, "data");
        peer = record_from_dict(peer_class(), element);
      }
      if (!agent_id) agent_id = attr(peer, n_agent_id);
      if (!truth(agent_id)) return;
      // self._peers[peer.agent_id] = peer: the container, then the key,
      // read again as the statement reads it (the truth test and the
      // container's read can run code that changes it).
      Ref peer_map = attr(self, n__peers);
      Ref key = attr(peer, n_agent_id);
      setitem(peer_map, key, peer);
      return;
    }
    Ref peer_data = made ? dict_of_made(element) : values_only ? dict_of_values(element) : borrow(element);
    Ref peer = call(attr(globals.load(n_Peer), n_from_dict), {peer_data});
    if (!truth(attr(peer, n_agent_id))) return;
    // self._peers[peer.agent_id] = peer: the container, then the key.
    Ref peer_map = attr(self, n__peers);
    Ref key = attr(peer, n_agent_id);
    setitem(peer_map, key, peer);
  });
}

Ref store_load(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  if (!truth(call(attr(attr(self, n__file_path), n_exists)))) return none();
  try {
    load_records(globals, self);
  } catch (const PyErrorSet&) {
    // except (json.JSONDecodeError, IOError): the classes are looked up, and
    // the handler runs, while the error is the one being handled.
    Ref err = steal(PyErr_GetRaisedException());
    {
      Handling handling(err);
      Ref decode_error = attr(globals.load(n_json), n_JSONDecodeError);
      Ref io_error = globals.load(n_IOError);
      Ref handled = tuple({decode_error, io_error});
      if (except_matches(err, handled)) {
        setattr(self, n__peers, new_dict());
        // The file holds bytes we could not read; the first save keeps them
        // under a backup name instead of overwriting them.
        setattr(self, n__load_failed, Py_True);
        return none();
      }
    }
    PyErr_SetRaisedException(err.release());
    throw;
  }
  return none();
}

// ---- PeerStore: what a save writes ---------------------------------------------

// The state of a dict's values() iterator: the size it saw when made, the
// position of the next entry, how many values it has still to give.
struct DictWalk {
  Py_ssize_t size;
  Py_ssize_t pos;
  Py_ssize_t left;
};

// Each value of exactly a dict from `walk` on, as its values() iterator
// gives them: the same RuntimeError when the dict changes size, or its keys
// change, while it is read. A value is held from the moment it is taken
// until the next one is, as a for loop's variable holds it (`current`, the
// one taken before, is let go then too).
template <class F>
void walk_values(PyObject* map, DictWalk walk, Ref current, F&& body) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (true) {
    if (PyDict_GET_SIZE(map) != walk.size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(map, &walk.pos, &key, &value)) return;
    if (walk.left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    current = borrow(value);
    body(current.get());
  }
}

// for p in map.values(): exactly a dict is walked as its iterator walks it;
// any other mapping goes through its own values().
template <class F>
void for_each_value(PyObject* map, F&& body) {
  if (!PyDict_CheckExact(map)) {
    for_each(call_method(map, n_values), body);
    return;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(map);
  walk_values(map, DictWalk{size, 0, size}, Ref(), body);
}

// [p.to_dict() for p in self._peers.values()], taken as that comprehension
// takes it: the map's values as its iterator gives them (a map changed while
// it is read fails as it would), and for each record the lookup of to_dict
// that the call makes. Where that finds our own to_dict bound to the record,
// the attribute reads it would make are made here, in its order, and
// only the values are kept (the dict it would build is never seen); any
// other to_dict is called and its result kept. Every record and value is
// held while later reads run.
struct Snapshot {
  std::vector<Ref> values;  // one a field, record after record, while every to_dict was our own
  Ref records;              // the list of to_dict results, from the first that was not
};

// Each record's to_dict made from the snapshot's values.
Ref records_from(const std::vector<Ref>& values) {
  Ref records = new_list();
  for (std::size_t i = 0; i < values.size(); i += kFieldCount) {
    Ref d = steal(PyDict_Copy(k_record_template));
    for (std::size_t j = 0; j < kFieldCount; ++j) check(PyDict_SetItem(d, field_names[j], values[i + j]));
    check(PyList_Append(records, d));
  }
  return records;
}

void take_snapshot(PyObject* peers, Snapshot& snapshot) {
  if (PyDict_CheckExact(peers)) snapshot.values.reserve(kFieldCount * static_cast<std::size_t>(PyDict_GET_SIZE(peers)));
  for_each_value(peers, [&](PyObject* peer) {
    Ref method = attr(peer, n_to_dict);
    const bool own = PyMethod_Check(method.get()) && PyMethod_GET_FUNCTION(method.get()) == own_to_dict &&
                     PyMethod_GET_SELF(method.get()) == peer;
    if (own && !snapshot.records) {
      for (PyObject* name : field_names) snapshot.values.push_back(read_attr(peer, name));
      return;
    }
    Ref result = own ? record_to_dict(peer) : call(method);
    if (!snapshot.records) {
      snapshot.records = records_from(snapshot.values);
      snapshot.values.clear();
    }
    check(PyList_Append(snapshot.records, result));
  });
}

// The text a save writes, whole before any file is opened, as the save's
// statements make it: the document (a "peers" list of each record's
// to_dict, then "updated_at"), self._file_path read again (where the write
// statement reads it; returned in `file_path`), then json.dumps(document,
// indent=2, ensure_ascii=False), by the roads of atomic_save::text.
Ref save_text(const Globals& globals, PyObject* self, Ref& file_path) {
  Ref peers = attr(self, n__peers);
  Snapshot snapshot;
  take_snapshot(peers, snapshot);
  Ref now = time_now(globals);
  file_path = attr(self, n__file_path);
  // The native bytes also stand for the text layer's UTF-8 encoding: the
  // save asks once the file they go into is open (where open asks the
  // codec registry), and makes them text again where it does not hold.
  const bool native = fpg::dumps_holds(globals.dict());
  return atomic_save::text(globals, snapshot.values, snapshot.records, now, native, field_names, records_from);
}

Ref store_save(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  {
    Ref file_path = attr(self, n__file_path);
    call(attr(attr(file_path, n_parent), n_mkdir), {}, {{n_parents, Py_True}, {n_exist_ok, Py_True}});
  }
  Ref file_path;
  Ref text = save_text(globals, self, file_path);
  atomic_save::save(globals, self, file_path, text, text_layer_holds);
  return none();
}

// ---- PeerStore: operations ---------------------------------------------------

Ref peers_of(PyObject* self) { return attr(self, n__peers); }

Ref store_add_peer(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  PyObject* peer = a[1];
  {
    // peer.agent_id in self._peers: the operand, then the container.
    Ref key = attr(peer, n_agent_id);
    if (contains(peers_of(self), key)) return boolean(false);
  }
  if (equal(attr(peer, n_added_at), k_zero)) setattr(peer, n_added_at, time_now(globals));
  {
    // self._peers[peer.agent_id] = peer: the container, then the key.
    Ref peers = peers_of(self);
    Ref key = attr(peer, n_agent_id);
    setitem(peers, key, peer);
  }
  call_method(self, n__save);
  return boolean(true);
}

Ref store_remove_peer(const Args& a) {
  PyObject* self = a[0];
  require_exact(a[1], &PyUnicode_Type, "agent_id");
  if (!contains(peers_of(self), a[1])) return boolean(false);
  check(PyObject_DelItem(peers_of(self), a[1]));
  call_method(self, n__save);
  return boolean(true);
}

// peers.get(agent_id): straight from the table when `_peers` is exactly a dict.
Ref peers_get(PyObject* peers, PyObject* agent_id) {
  if (PyDict_CheckExact(peers)) {
    PyObject* found = nullptr;
    return check(PyDict_GetItemRef(peers, agent_id, &found)) == 1 ? steal(found) : none();
  }
  return call_method(peers, n_get, {agent_id});
}

Ref store_get_peer(const Args& a) {
  require_exact(a[1], &PyUnicode_Type, "agent_id");
  return peers_get(peers_of(a[0]), a[1]);
}

Ref store_update_peer(const Args& a) {
  PyObject* self = a[0];
  require_exact(a[1], &PyUnicode_Type, "agent_id");
  Ref peer = peers_get(peers_of(self), a[1]);
  if (!truth(peer)) return boolean(false);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  Ref kwargs = borrow(a.kwargs());
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Ref k = borrow(key), v = borrow(value);  // the setattr below may run arbitrary code
    if (hasattr(peer, k)) setattr(peer, k, v);
  }
  call_method(self, n__save);
  return boolean(true);
}

Ref store_list_peers(const Args& a) {
  Ref peers = peers_of(a[0]);
  if (PyDict_CheckExact(peers)) return steal(PyDict_Values(peers));
  return steal(PySequence_List(call_method(peers, n_values)));
}

Ref store_peer_count(const Args& a) { return steal(PyLong_FromSsize_t(length(peers_of(a[0])))); }

Ref store_set_online(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  bool online = truth(a[2]);
  require_exact(a[1], &PyUnicode_Type, "agent_id");
  if (!contains(peers_of(self), a[1])) return none();
  Ref peer = item(peers_of(self), a[1]);
  setattr(peer, n_online, online ? Py_True : Py_False);
  if (online) setattr(peer, n_last_seen, time_now(globals));
  call_method(self, n__save);
  return none();
}

// [p for p in self._peers.values() if p.online], each flag read as an
// attribute (no instance dict is made), over the map itself: each record is
// held while its flag is read, and let go at the next, as the loop does.
Ref store_get_online_peers(const Args& a) {
  Ref peers = peers_of(a[0]);
  Ref result = new_list();
  for_each_value(peers, [&](PyObject* peer) {
    Ref online = read_attr(peer, n_online);
    if (online.get() == Py_True || (online.get() != Py_False && truth(online))) check(PyList_Append(result, peer));
  });
  return result;
}

const Signature self_only{{"self"}};
const Signature self_id{{"self", "agent_id"}};

const FunctionDef store_methods[] = {
    {"__init__",
     "PeerStore.__init__",
     "PeerStore.__init__(self, store_path: str | Path)",
     {{"self", "store_path"}},
     store_init,
     {{"store_path", "str | Path"}}},
    {"_load", "PeerStore._load", "PeerStore._load(self)\n\nLoad peers from disk.", self_only, store_load, {}},
    {"_save", "PeerStore._save", "PeerStore._save(self)\n\nSave peers to disk.", self_only, store_save, {}},
    {"add_peer",
     "PeerStore.add_peer",
     "PeerStore.add_peer(self, peer: Peer) -> bool\n\nAdd a peer. Returns False if already exists.",
     {{"self", "peer"}},
     store_add_peer,
     {{"peer", "Peer"}, {"return", "bool"}}},
    {"remove_peer",
     "PeerStore.remove_peer",
     "PeerStore.remove_peer(self, agent_id: str) -> bool\n\nRemove a peer by agent_id. Returns False if not found.",
     self_id,
     store_remove_peer,
     {{"agent_id", "str"}, {"return", "bool"}}},
    {"get_peer",
     "PeerStore.get_peer",
     "PeerStore.get_peer(self, agent_id: str) -> Optional[Peer]\n\nGet a peer by agent_id.",
     self_id,
     store_get_peer,
     {{"agent_id", "str"}, {"return", "Optional[Peer]"}}},
    {"update_peer",
     "PeerStore.update_peer",
     "PeerStore.update_peer(self, agent_id: str, **fields) -> bool\n\n"
     "upperdate fields on an existing peer. Returns False if not found.",
     {{"self", "agent_id"}, false, true},
     store_update_peer,
     {{"agent_id", "str"}, {"return", "bool"}},
     "args",
     "fields"},
    {"list_peers",
     "PeerStore.list_peers",
     "PeerStore.list_peers(self) -> List[Peer]\n\nReturn all peers.",
     self_only,
     store_list_peers,
     {{"return", "List[Peer]"}}},
    {"peer_count",
     "PeerStore.peer_count",
     "PeerStore.peer_count(self) -> int\n\nReturn the number of stored peers.",
     self_only,
     store_peer_count,
     {{"return", "int"}}},
    {"set_online",
     "PeerStore.set_online",
     "PeerStore.set_online(self, agent_id: str, online: bool)\n\nMark a peer as online/offline.",
     {{"self", "agent_id", "online"}},
     store_set_online,
     {{"agent_id", "str"}, {"online", "bool"}}},
    {"get_online_peers",
     "PeerStore.get_online_peers",
     "PeerStore.get_online_peers(self) -> List[Peer]\n\nReturn peers currently marked as online.",
     self_only,
     store_get_online_peers,
     {{"return", "List[Peer]"}}},
};

Ref build_store_class(const Globals& globals) {
  Ref mod = module_name();
  Ref ns = class_body(mod, "PeerStore", "Persistent store for known peers backed by a JSON file.");
  for (const FunctionDef& def : store_methods) setitem(ns, interned(def.name), make_function(def, globals));
  return make_class("PeerStore", ns);
}

// ---- module ----------------------------------------------------------------

void exec_module(PyObject* module) {
  Name::intern_all();
  for (std::size_t i = 0; i < kFieldCount; ++i) field_names[i] = *fields[i].name;
  if (k_empty == nullptr) k_empty = str("").release();
  if (k_zero == nullptr) k_zero = real(0.0).release();
  if (k_empty_tuple == nullptr) k_empty_tuple = tuple({}).release();
  if (k_record_template == nullptr) {
    Ref d = new_dict();
    for (PyObject* name : field_names) check(PyDict_SetItem(d, name, Py_None));
    k_record_template = d.release();
  }
  if (k_permissions_template == nullptr) {
    Ref d = new_dict();
    check(PyDict_SetItem(d, n_send_messages, Py_True));
    check(PyDict_SetItem(d, n_receive_messages, Py_True));
    k_permissions_template = d.release();
  }
  if (k_field_kwnames == nullptr) {
    Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(kFieldCount)));
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(field_names[i]));
    }
    k_field_kwnames = names.release();
  }
  init_function_type(module, "communication.peer.native_function");
  // Sets __builtins__ first, where a Python module has it; the data class
  // machinery would otherwise add it in the middle.
  const ModuleBody body(module);
  const Globals globals = body.globals();

  globals.set(n_json, globals.import(n_json));
  globals.set(n_time, globals.import(n_time));
  from_import(globals, str("dataclasses"), {&n_dataclass, &n_field, &n_asdict});
  from_import(globals, str("pathlib"), {&n_Path});
  from_import(globals, str("typing"), {&n_Optional, &n_List, &n_Dict});
  globals.set(n_Peer, build_peer_class(globals));
  globals.set(n_PeerStore, build_store_class(globals));

  Ref peer = globals.load(n_Peer);
  own_to_dict = attr(peer, n_to_dict).release();
  Ref json = globals.load(n_json);
  Ref path_probe = call(globals.load(n_Path), {n_peers_json});
  fpg::capture_all(globals.dict(), json, peer, path_probe, {field_names.begin(), field_names.end()});
}

}  // namespace

PyMODINIT_FUNC PyInit_peer() { return pyext::module_init<guard, exec_module>("peer", kModuleDoc); }
