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

#include "communication/fast_path_guard.hpp"
#include "communication/json_reader.hpp"
#include "communication/json_writer.hpp"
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
    n_loads{"loads"}, n_dumps{"dumps"}, n_get{"get"}, n_peers{"peers"}, n_updated_at{"updated_at"},
    n_JSONDecodeError{"JSONDecodeError"}, n_JSONEncoder{"JSONEncoder"}, n_to_dict{"to_dict"}, n_values{"values"},
    n_indent{"indent"}, n_ensure_ascii{"ensure_ascii"}, n_parent{"parent"}, n_mkdir{"mkdir"}, n_parents{"parents"},
    n_exist_ok{"exist_ok"}, n_peers_json{"peers.json"}, n_default_factory{"default_factory"};
Name n_is_symlink{"is_symlink"}, n_is_file{"is_file"}, n_resolve{"resolve"}, n_name{"name"}, n_with_name{"with_name"},
    n_write{"write"}, n_flush{"flush"}, n_fileno{"fileno"}, n_fsync{"fsync"}, n_replace{"replace"},
    n_unlink{"unlink"}, n_stat{"stat"}, n_st_mode{"st_mode"}, n_chmod{"chmod"},
    n_urandom{"urandom"}, n_hex{"hex"}, n_close{"close"}, n_x{"x"}, n_os{"os"}, n_open{"open"},
    n_from_dict{"from_dict"}, n_IOError{"IOError"}, n_xb{"xb"}, n___slotnames__{"__slotnames__"};
Name n_sys{"sys"}, n_platform{"platform"}, n_listdir{"listdir"}, n_lstat{"lstat"}, n_st_mtime{"st_mtime"},
    n_link{"link"}, n_read_bytes{"read_bytes"}, n_sleep{"sleep"}, n_dot_tmp{".tmp"};
Name n_io{"io"}, n_r{"r"}, n_buffer{"buffer"}, n_read{"read"}, n_text_encoding{"text_encoding"};

// The seven fields, in their order.
Name* const fields[] = {&n_agent_id,    &n_public_key, &n_display_name, &n_added_at,
                        &n_permissions, &n_last_seen,  &n_online};

// Constants of the hot paths, made once (process lifetime, like the names).
PyObject* k_empty = nullptr;
PyObject* k_zero = nullptr;
PyObject* k_empty_tuple = nullptr;
PyObject* k_field_kwnames = nullptr;
PyObject* k_record_template = nullptr;  // the seven field names, each mapped to None
PyObject* k_permissions_template = nullptr;  // the default permissions, never handed out

// The guards of the fast paths are in fast_path_guard.hpp.
namespace fpg = fast_path_guard;

PyObject* own_to_dict = nullptr;  // Peer.to_dict, the native function (process lifetime)

PyObject* peer_class() { return reinterpret_cast<PyObject*>(fpg::peer_guard.type()); }

Ref module_name() { return str("communication.peer"); }

Ref time_now(const Globals& globals) { return call(attr(globals.load(n_time), n_time)); }

// A fresh dict each time: a copy of one made once, already at its size.
Ref default_permissions() { return steal(PyDict_Copy(k_permissions_template)); }

// ---- Peer ------------------------------------------------------------------

Ref peer_default_permissions(const Args&) { return default_permissions(); }

// The seven attributes, read as attribute reads give them (the record is
// left as it was: no instance dict is made). A copy of a dict that already
// holds the seven keys in order is made at its final size; each store below
// then only replaces a value.
Ref record_to_dict(PyObject* self) {
  Ref d = steal(PyDict_Copy(k_record_template));
  for (Name* f : fields) check(PyDict_SetItem(d, *f, attr(self, *f)));
  return d;
}

Ref peer_to_dict(const Args& a) { return record_to_dict(a[0]); }

// Whether the first entries of the dict `data` are the seven field names
// themselves, in field order (as to_dict, or a saved file, gives them), and
// every key is exactly a str; their values are then those lookups of the
// names would give, read in one pass (a lookup would compare no key with
// code of its own). Larger dicts are looked up: the scan would cost more.
constexpr Py_ssize_t kScannedDictSize = 16;

bool fields_in_front(PyObject* data, Ref (&values)[7]) {
  if (PyDict_GET_SIZE(data) < 7 || PyDict_GET_SIZE(data) > kScannedDictSize || !fpg::str_keys_only(data)) {
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (std::size_t i = 0; i < 7; ++i) {
    if (!PyDict_Next(data, &pos, &key, &value) || key != *fields[i]) return false;
    values[i] = borrow(value);
  }
  return true;
}

// A record of class `cls` from the dict `data` (exactly a dict).
Ref record_from_dict(PyObject* cls, PyObject* data) {
  PyObject* const defaults[7] = {k_empty, k_empty, k_empty, k_zero, nullptr, k_zero, Py_False};
  Ref values[7];
  if (!fields_in_front(data, values)) {
    for (Ref& v : values) v = Ref();
  }
  for (std::size_t i = 0; i < 7; ++i) {
    if (values[i]) continue;
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(data, *fields[i], &found)) == 1) {
      values[i] = steal(found);
    } else {
      // A fresh permissions mapping only when the key is absent.
      values[i] = defaults[i] ? borrow(defaults[i]) : default_permissions();
    }
  }
  // Checked after the reads: a key's __eq__ could have changed the class.
  if (fpg::peer_guard.holds(cls)) {
    // What the generated __init__ does, given every field: object.__new__,
    // then one plain store per field in field order (the same instance
    // attribute order), without the keyword call.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref record = steal(type->tp_new(type, k_empty_tuple, nullptr));
    for (std::size_t i = 0; i < 7; ++i) check(PyObject_GenericSetAttr(record, *fields[i], values[i]));
    return record;
  }
  return call_kwnames(cls, {values[0], values[1], values[2], values[3], values[4], values[5], values[6]},
                      k_field_kwnames);
}

Ref peer_from_dict(const Args& a) {
  require_exact(a[1], &PyDict_Type, "data");
  return record_from_dict(a[0], a[1]);
}

const FunctionDef def_permissions_factory{"<lambda>", "Peer.<lambda>", nullptr, {{}, 0}, peer_default_permissions, {}};
const FunctionDef def_to_dict{"to_dict",     "Peer.to_dict", "Peer.to_dict(self) -> dict",
                              {{"self"}, 1}, peer_to_dict,   {{"return", "dict"}}};
const FunctionDef def_from_dict{"from_dict",          "Peer.from_dict", "Peer.from_dict(cls, data: dict) -> 'Peer'",
                                {{"cls", "data"}, 2}, peer_from_dict,   {{"data", "dict"}, {"return", "'Peer'"}}};

Ref build_peer_class(const Globals& globals) {
  // The decorator is evaluated before the class body runs.
  Ref dataclass = globals.load(n_dataclass);
  Ref mod = module_name();
  Ref ns = class_body(mod, "Peer", "Represents a known remote/local agent peer.");
  Ref annotations = new_dict();
  const char* annotation_text[] = {"str", "str", "str", "float", "Dict[str, bool]", "float", "bool"};
  for (std::size_t i = 0; i < 7; ++i) setitem(annotations, *fields[i], str(annotation_text[i]));
  setitem(ns, interned("__annotations__"), annotations);

  setitem(ns, n_display_name, str(""));
  setitem(ns, n_added_at, real(0.0));
  Ref field = globals.load(n_field);
  Ref factory = make_function(def_permissions_factory, globals);
  setitem(ns, n_permissions, call(field, {}, {{n_default_factory, factory}}));
  setitem(ns, n_last_seen, real(0.0));
  setitem(ns, n_online, boolean(false));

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
std::array<PyObject*, 11> document_keys() {
  return {*fields[0], *fields[1], *fields[2], *fields[3], *fields[4], *fields[5],
          *fields[6], n_peers,    n_updated_at, n_send_messages, n_receive_messages};
}

// `loads` (looked up before the file was read, as Python evaluates the
// call) is json's own and nothing it reads was replaced: checked after the
// read, which may have run audit hooks.
bool loads_is_original(const Globals& globals, PyObject* loads) {
  return loads == fpg::loads_guard.loads.function() && fpg::loads_guard.holds(globals.dict());
}

// loads(text), read natively where loads is the original and the text is
// ordinary; anything else goes to loads for its value or error.
Ref parse(const Globals& globals, PyObject* loads, PyObject* text) {
  if (loads_is_original(globals, loads)) {
    if (Ref data = json_reader::load(text, document_keys())) return data;
  }
  return call(loads, {text});
}

// data.get(key, []) on exactly a dict.
Ref dict_get_or_new_list(PyObject* data, PyObject* key) {
  PyObject* found = nullptr;
  return check(PyDict_GetItemRef(data, key, &found)) == 1 ? steal(found) : new_list();
}

// What path.read_text(encoding="utf-8") reads, as the bytes in the file:
// the same open call (and so the same audit event and errors), the file read
// once through its buffer, as the text file's read() reads it, then closed
// as the with statement closes it.
Ref read_undecoded(PyObject* path) {
  Ref file = call(fpg::read_text_guard.io_open, {path, n_r, integer(-1), n_utf_8, Py_None, Py_None});
  Ref raw;
  try {
    raw = call_method(attr(file, n_buffer), n_read);
    if (!PyBytes_CheckExact(raw.get())) {
      raise_format(PyExc_TypeError, "underlying read() should have returned a bytes object, not '%.200s'",
                   Py_TYPE(raw.get())->tp_name);
    }
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call_method(file, n_close); });
    throw;
  }
  call_method(file, n_close);
  return raw;
}

// The text that read_text(encoding="utf-8") makes of those bytes: strict
// UTF-8 (so the same UnicodeDecodeError), then universal newlines.
Ref decoded_as_read_text(PyObject* raw) {
  Ref text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), "strict"));
  Py_ssize_t cr = PyUnicode_FindChar(text, '\r', 0, PyUnicode_GET_LENGTH(text.get()), 1);
  if (cr == -2) raise_pending();
  if (cr < 0) return text;
  Ref lf = str("\n");
  Ref once = steal(PyUnicode_Replace(text, Ref(str("\r\n")), lf, -1));
  return steal(PyUnicode_Replace(once, Ref(str("\r")), lf, -1));
}

// json.loads(self._file_path.read_text(encoding="utf-8")), evaluated in
// Python's order: json.loads, then self._file_path, then the read. Where
// read_text is the original the file is read once, undecoded; its bytes go
// to the native reader where loads is the original, and are otherwise (or
// where the reader declines them) decoded as read_text decodes them and
// handed to loads, which gives the value or the exact error.
Ref read_document(const Globals& globals, PyObject* self) {
  Ref loads = attr(globals.load(n_json), n_loads);
  Ref file_path = attr(self, n__file_path);
  if (fpg::read_text_guard.holds(file_path)) {
    Ref raw = read_undecoded(file_path);
    if (loads_is_original(globals, loads)) {
      const std::string_view bytes(PyBytes_AS_STRING(raw.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get())));
      if (Ref data = json_reader::load(bytes, document_keys())) return data;
    }
    return call(loads, {decoded_as_read_text(raw)});
  }
  Ref text = call(attr(file_path, n_read_text), {}, {{n_encoding, n_utf_8}});
  return parse(globals, loads, text);
}

void load_records(const Globals& globals, PyObject* self) {
  Ref data = read_document(globals, self);
  Ref peers = PyDict_CheckExact(data.get()) ? dict_get_or_new_list(data, n_peers)
                                            : call_method(data, n_get, {n_peers, new_list()});
  for_each(peers, [&](PyObject* element) {
    if (fpg::peer_guard.global_holds(globals.dict())) {
      // Peer.from_dict's own code, without looking it up and binding it;
      // agent_id is then a plain instance attribute, read once.
      require_exact(element, &PyDict_Type, "data");
      Ref peer = record_from_dict(peer_class(), element);
      Ref agent_id = attr(peer, n_agent_id);
      if (!truth(agent_id)) return;
      Ref peer_map = attr(self, n__peers);
      setitem(peer_map, agent_id, peer);
      return;
    }
    Ref peer = call(attr(globals.load(n_Peer), n_from_dict), {element});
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

// ---- PeerStore: the atomic save ----------------------------------------------

// The one platform test, read at the moment of use (sys.platform), so that
// the Windows-only steps can be tested with a faked platform.
bool on_windows(const Globals& globals) {
  Ref platform = attr(globals.import(n_sys), n_platform);
  return PyUnicode_Check(platform.get()) && PyUnicode_CompareWithASCIIString(platform, "win32") == 0;
}

// The longest file name the file systems we meet take: 255 bytes of the
// encoded name on POSIX, 255 UTF-16 units on Windows.
constexpr Py_ssize_t kNameMax = 255;

Py_ssize_t name_cost(PyObject* name, bool windows) {
  if (!windows) {
    Ref encoded = steal(PyUnicode_EncodeFSDefault(name));
    return PyBytes_GET_SIZE(encoded.get());
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  Py_ssize_t units = length;
  for (Py_ssize_t i = 0; i < length; ++i) units += PyUnicode_READ_CHAR(name, i) > 0xFFFF ? 1 : 0;
  return units;
}

// `name` itself when `tail` more ASCII characters fit beside it; otherwise
// its longest prefix that leaves room for "~" and a hash of the whole name,
// so that the shortened names of two long names stay apart.
Ref fitted_name(PyObject* name, Py_ssize_t tail, bool windows) {
  if (name_cost(name, windows) + tail <= kNameMax) return borrow(name);
  std::uint32_t hash = 2166136261u;  // FNV-1a over the code points: the same in every process
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(name, i);
    for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((ch >> shift) & 0xFFu)) * 16777619u;
  }
  std::array<char, 16> mark{};
  std::snprintf(mark.data(), mark.size(), "~%08x", static_cast<unsigned>(hash));
  Py_ssize_t room = kNameMax - tail - static_cast<Py_ssize_t>(std::strlen(mark.data()));
  Py_ssize_t keep = 0;
  for (Py_ssize_t used = 0; keep < length; ++keep) {
    Py_ssize_t cost = name_cost(steal(PyUnicode_Substring(name, keep, keep + 1)), windows);
    if (used + cost > room) break;
    used += cost;
  }
  Ref prefix = steal(PyUnicode_Substring(name, 0, keep));
  return steal(PyUnicode_FromFormat("%U%s", prefix.get(), mark.data()));
}

// A temporary file is ".<stem>.<12 hex digits>.tmp" beside the peers file.
constexpr Py_ssize_t kTokenLength = 12;
constexpr Py_ssize_t kTemporaryTail = 1 + 1 + kTokenLength + 4;  // ".", "." before the token, token, ".tmp"

bool is_temporary_of(PyObject* entry, PyObject* prefix) {
  if (!PyUnicode_Check(entry)) return false;
  Py_ssize_t length = PyUnicode_GET_LENGTH(entry);
  Py_ssize_t start = PyUnicode_GET_LENGTH(prefix);
  if (length != start + kTokenLength + 4) return false;
  if (check(static_cast<int>(PyUnicode_Tailmatch(entry, prefix, 0, start, -1))) != 1) return false;
  for (Py_ssize_t i = start; i < start + kTokenLength; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(entry, i);
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return check(static_cast<int>(PyUnicode_Tailmatch(entry, n_dot_tmp, start, length, 1))) == 1;
}

// Deletes a file of our own. Windows refuses to delete a read-only file, and
// a temporary file carries the peers file's mode: clear the bit and retry.
void remove_file(PyObject* os, PyObject* path, bool windows) {
  try {
    call(attr(os, n_unlink), {path});
  } catch (const PyErrorSet&) {
    if (!windows || !clear_if(PyExc_PermissionError)) throw;
    Ref chmod = attr(os, n_chmod);
    Ref writable = integer(0600);  // clears the read-only attribute
    call(chmod, {path, writable});
    call(attr(os, n_unlink), {path});
  }
}

// Removes the temporary files of this peers file that saves killed while
// writing left behind, once they are ten minutes old: a newer one may belong
// to a save still running in another process. Cleaning never fails the save.
constexpr double kStaleSeconds = 600.0;

void remove_stale_temporaries(PyObject* os, PyObject* directory, PyObject* prefix, bool windows) {
  try {
    PyTime_t now_ticks = 0;
    check(PyTime_Time(&now_ticks));
    double now = PyTime_AsSecondsDouble(now_ticks);
    Ref names = call(attr(os, n_listdir), {directory});
    for_each(names, [&](PyObject* entry) {
      if (!is_temporary_of(entry, prefix)) return;
      try {
        Ref path = steal(PyNumber_TrueDivide(directory, entry));
        Ref st = call(attr(os, n_lstat), {path});
        Ref mode_value = attr(st, n_st_mode);
        Ref mtime_value = attr(st, n_st_mtime);
        long long mode = PyLong_AsLongLong(mode_value);
        double mtime = PyFloat_AsDouble(mtime_value);
        if (PyErr_Occurred()) raise_pending();
        if ((mode & 0170000) != 0100000 || now - mtime < kStaleSeconds) return;  // regular files only
        remove_file(os, path, windows);
      } catch (const PyErrorSet&) {
        if (!clear_if(PyExc_Exception)) throw;  // KeyboardInterrupt and the like still end the save
      }
    });
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_Exception)) throw;
  }
}

// Writes the whole payload to an open file, flushes and syncs it, and closes it.
void write_synced(PyObject* os, PyObject* file, PyObject* payload) {
  try {
    call_method(file, n_write, {payload});
    call_method(file, n_flush);
    Ref fsync = attr(os, n_fsync);
    Ref fd = call_method(file, n_fileno);
    call(fsync, {fd});
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call_method(file, n_close); });
    throw;
  }
  call_method(file, n_close);
}

// Copies `source` to a new file `copy` with its permission bits; false when
// `copy` exists already. Used where the file system makes no hard links.
bool copy_new(const Globals& globals, PyObject* os, PyObject* source, PyObject* copy, PyObject* mode,
              bool windows) {
  Ref data = call_method(source, n_read_bytes);
  Ref file;
  try {
    file = call(globals.load(n_open), {copy, n_xb});
  } catch (const PyErrorSet&) {
    if (clear_if(PyExc_FileExistsError)) return false;
    throw;
  }
  try {
    call(attr(os, n_chmod), {copy, mode});
    write_synced(os, file, data);
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call_method(file, n_close); });
    cleanup_keeping_error([&] { remove_file(os, copy, windows); });
    throw;
  }
  return true;
}

// Keeps the bytes of an unreadable peers file as NAME.bak (or NAME.bak.N,
// the first free one; a shortened NAME where the whole would be too long),
// by a second hard link to the file, or a copy where the file system has no
// hard links. The file itself never leaves its path. Returns the backup.
Ref keep_backup(const Globals& globals, PyObject* os, PyObject* target, PyObject* mode, bool windows) {
  if (!truth(call(attr(target, n_is_file)))) return Ref();
  Ref name = attr(target, n_name);
  for (long n = 0;; ++n) {
    Ref suffix = n == 0 ? str(".bak") : steal(PyUnicode_FromFormat(".bak.%ld", n));
    Ref stem = fitted_name(name, PyUnicode_GET_LENGTH(suffix), windows);
    Ref with_name = attr(target, n_with_name);
    Ref candidate = call(with_name, {steal(PyUnicode_Concat(stem, suffix))});
    try {
      call(attr(os, n_link), {target, candidate});
      return candidate;
    } catch (const PyErrorSet&) {
      if (clear_if(PyExc_FileExistsError)) continue;
      if (!clear_if(PyExc_OSError)) throw;
    }
    if (copy_new(globals, os, target, candidate, mode, windows)) return candidate;
  }
}

// os.replace; on Windows retried for about a second in all while another
// handle (a reader, an editor, a virus scanner) holds the file open without
// delete sharing, then the error is raised as before.
constexpr long kReplaceRetryMilliseconds = 1000;

void replace_file(const Globals& globals, PyObject* os, PyObject* source, PyObject* target, bool windows) {
  long waited = 0;
  for (long pause = 10;; pause *= 2) {
    try {
      call(attr(os, n_replace), {source, target});
      return;
    } catch (const PyErrorSet&) {
      if (!windows || waited >= kReplaceRetryMilliseconds || !clear_if(PyExc_PermissionError)) throw;
    }
    long step = std::min(pause, kReplaceRetryMilliseconds - waited);
    Ref sleep = attr(globals.import(n_time), n_sleep);
    call(sleep, {real(static_cast<double>(step) / 1000.0)});
    waited += step;
  }
}

// Writes `payload` next to `target` and renames it over `target` in one step;
// on any failure the temporary file is removed and `target` is left as it
// was. Bytes are written as they are; a str in text mode, encoded as UTF-8.
// With `backup`, the old file's bytes are kept beside it first.
void replace_atomically(const Globals& globals, PyObject* target, PyObject* payload, bool backup) {
  Ref os = globals.import(n_os);
  bool windows = on_windows(globals);
  Ref directory = attr(target, n_parent);
  Ref name = attr(target, n_name);
  Ref stem = fitted_name(name, kTemporaryTail, windows);
  Ref prefix = steal(PyUnicode_FromFormat(".%U.", stem.get()));
  remove_stale_temporaries(os, directory, prefix, windows);

  Ref open = globals.load(n_open);
  Ref tmp;
  Ref file;
  for (int attempt = 0; !file; ++attempt) {
    Ref token = call_method(call(attr(os, n_urandom), {integer(kTokenLength / 2)}), n_hex);
    Ref with_name = attr(target, n_with_name);
    tmp = call(with_name, {steal(PyUnicode_FromFormat("%U%U.tmp", prefix.get(), token.get()))});
    try {
      // "x": created by us alone, with the permissions any new file gets.
      file = PyBytes_Check(payload) ? call(open, {tmp, n_xb}) : call(open, {tmp, n_x}, {{n_encoding, n_utf_8}});
    } catch (const PyErrorSet&) {
      if (attempt < 16 && clear_if(PyExc_FileExistsError)) continue;
      throw;
    }
  }
  try {
    write_synced(os, file, payload);
    // Keep the permission bits of the file being replaced.
    Ref mode;
    try {
      Ref st = call_method(target, n_stat);
      mode = steal(PyNumber_And(attr(st, n_st_mode), integer(07777)));
      Ref chmod = attr(os, n_chmod);
      call(chmod, {tmp, mode});
    } catch (const PyErrorSet&) {
      if (!clear_if(PyExc_FileNotFoundError)) throw;
    }
    // Made just before the replace, so that a crash in between leaves at
    // most a second name of the old file beside it.
    Ref kept = backup && mode ? keep_backup(globals, os, target, mode, windows) : Ref();
    try {
      replace_file(globals, os, tmp, target, windows);
    } catch (const PyErrorSet&) {
      if (kept) cleanup_keeping_error([&] { remove_file(os, kept, windows); });
      throw;
    }
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { remove_file(os, tmp, windows); });
    throw;
  }
}

// Line breaks as a file opened in text mode writes them on this platform.
#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

// The UTF-8 bytes of json.dumps(document, indent=2, ensure_ascii=False) as a
// text-mode file would write them, or NULL where the writer does not take a
// value (json.dumps then gives the text or the error).
Ref written(PyObject* document) {
  json_writer::Bytes out;
  if (!json_writer::dump(document, out, kNewline)) return Ref();
  return out.take();
}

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

// The i-th value of the dict is its i-th entry (no deleted entries among
// the first ones): a place in PyDict_Values is then the iterator's position.
bool values_in_place(PyObject* dict) {
  Py_ssize_t pos = PyDict_GET_SIZE(dict);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  return PyDict_Next(dict, &pos, &key, &value) == 0;
}

// The same walk, faster: over a copy of the values while the map stays as
// it was (its watcher says so after each body, which is where user code may
// have run), going on from the iterator's position as soon as it changed.
template <class F>
void for_each_value_fast(PyObject* map, F&& body) {
  if (!PyDict_CheckExact(map) || !fpg::watch_map(map) || !values_in_place(map)) {
    for_each_value(map, body);
    return;
  }
  const std::uint64_t seen = fpg::map_epoch;
  Ref values = steal(PyDict_Values(map));
  const Py_ssize_t size = PyList_GET_SIZE(values.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(values.get(), i);  // held by the copy
    body(item);
    if (fpg::map_epoch != seen) {
      Ref current = borrow(item);
      values = Ref();  // the values taken ahead are let go, as the map let them go
      walk_values(map, DictWalk{size, i + 1, size - i - 1}, std::move(current), body);
      return;
    }
  }
}

// [p.to_dict() for p in self._peers.values()], taken as that comprehension
// takes it: the map's values as its iterator gives them (a map changed while
// it is read fails as it would), and for each record the lookup of to_dict
// that the call makes. Where that finds our own to_dict bound to the record,
// the seven attribute reads it would make are made here, in its order, and
// only the values are kept (the dict it would build is never seen); any
// other to_dict is called and its result kept. Every record and value is
// held while later reads run.
struct Snapshot {
  std::vector<Ref> values;  // seven a record, while every to_dict was our own
  Ref records;              // the list of to_dict results, from the first that was not
};

// The dicts our to_dict would have made of the values taken so far.
Ref dicts_of(const std::vector<Ref>& values) {
  Ref records = new_list();
  for (std::size_t i = 0; i < values.size(); i += 7) {
    Ref d = steal(PyDict_Copy(k_record_template));
    for (std::size_t j = 0; j < 7; ++j) check(PyDict_SetItem(d, *fields[j], values[i + j]));
    check(PyList_Append(records, d));
  }
  return records;
}

void take_snapshot(PyObject* peers, Snapshot& snapshot) {
  if (PyDict_CheckExact(peers)) snapshot.values.reserve(7 * static_cast<std::size_t>(PyDict_GET_SIZE(peers)));
  for_each_value(peers, [&](PyObject* peer) {
    Ref method = attr(peer, n_to_dict);
    const bool own = PyMethod_Check(method.get()) && PyMethod_GET_FUNCTION(method.get()) == own_to_dict &&
                     PyMethod_GET_SELF(method.get()) == peer;
    if (own && !snapshot.records) {
      for (Name* f : fields) snapshot.values.push_back(attr(peer, *f));
      return;
    }
    Ref result = own ? record_to_dict(peer) : call(method);
    if (!snapshot.records) {
      snapshot.records = dicts_of(snapshot.values);
      snapshot.values.clear();
    }
    check(PyList_Append(snapshot.records, result));
  });
}

// The bytes of json.dumps({"peers": [each to_dict], "updated_at": now},
// indent=2, ensure_ascii=False) from the snapshot, as a text-mode file
// would write them; NULL where the writer does not take a value.
using SnapshotStream = json_writer::BasicStream<json_writer::Bytes>;

// The seven field names as the writer writes each member's name, made once.
const std::array<std::string, 7>& field_member_texts() {
  static const std::array<std::string, 7> texts = [] {
    std::array<std::string, 7> made;
    for (std::size_t j = 0; j < 7; ++j) made[j] = SnapshotStream::member_text(*fields[j]);
    return made;
  }();
  return texts;
}

// About how many bytes the snapshot's text takes (a hint: the writer grows
// as it needs): each record's names and layout, and each value's text.
std::size_t snapshot_size_hint(const std::vector<Ref>& values) {
  std::size_t n = 64 + values.size() / 7 * (std::size_t{12} + 7 * kNewline.size());
  for (std::size_t j = 0; j < 7; ++j) n += values.size() / 7 * (field_member_texts()[j].size() + 6);
  for (const Ref& v : values) {
    PyObject* o = v.get();
    if (PyUnicode_CheckExact(o)) {
      const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
      n += 2 + (PyUnicode_IS_ASCII(o) ? length : 3 * length);
    } else if (PyDict_CheckExact(o)) {
      n += 32 + 48 * static_cast<std::size_t>(PyDict_GET_SIZE(o));
    } else {
      n += 24;
    }
  }
  return n;
}

Ref written_snapshot(const std::vector<Ref>& values, PyObject* now) {
  const std::array<std::string, 7>& names = field_member_texts();
  json_writer::Bytes out;  // grown in place and handed over as it is
  SnapshotStream w(out, kNewline);
  w.reserve(snapshot_size_hint(values));
  w.begin_object();
  w.member(n_peers);
  w.begin_array();
  for (std::size_t i = 0; i < values.size(); i += 7) {
    w.element();
    w.begin_object();
    for (std::size_t j = 0; j < 7; ++j) {
      w.member(names[j]);
      w.value(values[i + j]);
    }
    w.end_object();
  }
  w.end_array();
  w.member(n_updated_at);
  w.value(now);
  w.end_object();
  if (!w.finish()) return Ref();
  return out.take();
}

// What the save writes, as its statements make it: the document (a "peers"
// list of each record's to_dict, then "updated_at"), self._file_path read
// again (where the write statement reads it; returned in `file_path`), then
// json.dumps(document, indent=2, ensure_ascii=False) as the native writer's
// bytes where nothing that call runs was replaced, else as its str (or error).
Ref save_payload(const Globals& globals, PyObject* self, Ref& file_path) {
  Ref peers = attr(self, n__peers);
  Snapshot snapshot;
  take_snapshot(peers, snapshot);
  Ref now = time_now(globals);
  file_path = attr(self, n__file_path);
  const bool native = fpg::dumps_guard.holds(globals.dict());
  if (native && !snapshot.records) {
    if (Ref bytes = written_snapshot(snapshot.values, now)) return bytes;
  }
  Ref records = snapshot.records ? snapshot.records : dicts_of(snapshot.values);
  Ref document = new_dict();
  check(PyDict_SetItem(document, n_peers, records));
  check(PyDict_SetItem(document, n_updated_at, now));
  if (native && snapshot.records) {
    if (Ref bytes = written(document)) return bytes;
  }
  return call(attr(globals.load(n_json), n_dumps), {document}, {{n_indent, integer(2)}, {n_ensure_ascii, Py_False}});
}

Ref store_save(const Args& a) {
  const Globals globals = a.globals();
  PyObject* self = a[0];
  {
    Ref file_path = attr(self, n__file_path);
    call(attr(attr(file_path, n_parent), n_mkdir), {}, {{n_parents, Py_True}, {n_exist_ok, Py_True}});
  }
  Ref file_path;
  Ref text = save_payload(globals, self, file_path);

  // A peers file that is a symbolic link keeps its link: the target is replaced.
  Ref target = truth(call_method(file_path, n_is_symlink)) ? call_method(file_path, n_resolve) : file_path;
  // The first save after a failed load keeps the unreadable file's bytes.
  bool load_failed = truth(attr_or(self, n__load_failed, Py_False));
  replace_atomically(globals, target, text, load_failed);
  if (load_failed) check(PyObject_DelAttr(self, n__load_failed));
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
// attribute (no instance dict is made).
Ref store_get_online_peers(const Args& a) {
  Ref peers = peers_of(a[0]);
  Ref result = new_list();
  for_each_value_fast(peers, [&](PyObject* peer) {
    // The generic read itself where that is what the class does (a record).
    Ref online = Py_TYPE(peer)->tp_getattro == PyObject_GenericGetAttr
                     ? steal(PyObject_GenericGetAttr(peer, n_online))
                     : attr(peer, n_online);
    if (online.get() == Py_True || (online.get() != Py_False && truth(online))) check(PyList_Append(result, peer));
  });
  return result;
}

const Signature self_only{{"self"}, 1};
const Signature self_id{{"self", "agent_id"}, 2};

const FunctionDef store_methods[] = {
    {"__init__",
     "PeerStore.__init__",
     "PeerStore.__init__(self, store_path: str | Path)",
     {{"self", "store_path"}, 2},
     store_init,
     {{"store_path", "str | Path"}}},
    {"_load", "PeerStore._load", "PeerStore._load(self)\n\nLoad peers from disk.", self_only, store_load, {}},
    {"_save", "PeerStore._save", "PeerStore._save(self)\n\nSave peers to disk.", self_only, store_save, {}},
    {"add_peer",
     "PeerStore.add_peer",
     "PeerStore.add_peer(self, peer: Peer) -> bool\n\nAdd a peer. Returns False if already exists.",
     {{"self", "peer"}, 2},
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
     {{"self", "agent_id"}, 2, false, true},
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
     {{"self", "agent_id", "online"}, 3},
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

// `from module import a, b`: one import with the names as its from-list,
// then each name bound as soon as it is fetched.
void from_import(const Globals& globals, PyObject* module_name_text, std::initializer_list<Name*> names) {
  Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (Name* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name->get()));
  Ref module = globals.import(module_name_text, fromlist);
  for (Name* name : names) globals.set(*name, import_from(module, *name));
}

void exec_module(PyObject* module) {
  Name::intern_all();
  if (k_empty == nullptr) k_empty = str("").release();
  if (k_zero == nullptr) k_zero = real(0.0).release();
  if (k_empty_tuple == nullptr) k_empty_tuple = tuple({}).release();
  if (k_record_template == nullptr) {
    Ref d = new_dict();
    for (Name* f : fields) check(PyDict_SetItem(d, *f, Py_None));
    k_record_template = d.release();
  }
  if (k_permissions_template == nullptr) {
    Ref d = new_dict();
    check(PyDict_SetItem(d, n_send_messages, Py_True));
    check(PyDict_SetItem(d, n_receive_messages, Py_True));
    k_permissions_template = d.release();
  }
  if (k_field_kwnames == nullptr) {
    k_field_kwnames =
        tuple({n_agent_id, n_public_key, n_display_name, n_added_at, n_permissions, n_last_seen, n_online}).release();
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
  fpg::capture_all(globals.dict(), json, peer, path_probe);
}

}  // namespace

PyMODINIT_FUNC PyInit_peer() { return pyext::module_init<guard, exec_module>("peer", kModuleDoc); }
