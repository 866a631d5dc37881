// The atomic save of the peers file; see atomic_save.hpp.
#include "communication/atomic_save.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <string>
#include <string_view>

#include <sys/stat.h>

#include "communication/json_writer.hpp"
#include "communication/large_pages.hpp"
#include "pyext/boundary.hpp"
#include "pyext/objects.hpp"

namespace atomic_save {

namespace {

using namespace pyext;

Name n_sys{"sys"}, n_platform{"platform"}, n_os{"os"}, n_time{"time"}, n_open{"open"}, n_x{"x"}, n_xb{"xb"},
    n_encoding{"encoding"}, n_utf_8{"utf-8"}, n_parent{"parent"}, n_name{"name"}, n_with_name{"with_name"},
    n_resolve{"resolve"}, n_read_bytes{"read_bytes"}, n_stat{"stat"}, n_st_mode{"st_mode"}, n_lstat{"lstat"},
    n_st_mtime{"st_mtime"}, n_listdir{"listdir"}, n_dot_tmp{".tmp"}, n_urandom{"urandom"}, n_hex{"hex"};
Name n_write{"write"}, n_flush{"flush"}, n_fileno{"fileno"}, n_fsync{"fsync"}, n_close{"close"},
    n_replace{"replace"}, n_unlink{"unlink"}, n_chmod{"chmod"}, n_link{"link"}, n_sleep{"sleep"},
    n_O_RDONLY{"O_RDONLY"}, n_O_RDWR{"O_RDWR"}, n_errno{"errno"}, n_monotonic{"monotonic"}, n__swept_at{"_swept_at"};
Name n_fcntl{"fcntl"}, n_flock{"flock"}, n_LOCK_EX{"LOCK_EX"}, n_LOCK_NB{"LOCK_NB"}, n_fstat{"fstat"},
    n_st_ino{"st_ino"}, n_st_dev{"st_dev"}, n_st_nlink{"st_nlink"}, n_st_uid{"st_uid"}, n_st_gid{"st_gid"}, n_chown{"chown"}, n_O_NOFOLLOW{"O_NOFOLLOW"}, n_O_NONBLOCK{"O_NONBLOCK"}, n_w{"w"},
    n_wb{"wb"}, n__load_failed{"_load_failed"}, n_TextIOWrapper{"TextIOWrapper"}, n_isatty{"isatty"}, n_mode{"mode"}, n_decode{"decode"};
Name n_r{"r"}, n_buffer{"buffer"}, n_read{"read"}, n_readinto{"readinto"},
    n_release{"release"}, n_json{"json"}, n_dumps{"dumps"}, n_indent{"indent"},
    n_ensure_ascii{"ensure_ascii"}, n_peers{"peers"}, n_updated_at{"updated_at"};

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
// writing left behind, once they are ten minutes old and no live save holds
// them. Age alone cannot tell: a writer may be paused. Where locks exist,
// every save holds one on its own temporary file for as long as the file
// lives, so a file is removed only while the sweep holds that lock itself.
// Windows refuses to remove a file that is open, which keeps a live save's
// file there. Where no lock can be had at all (no flock, or a file system
// that refuses it), only a file a day old goes: no save lasts that long.
// Ages are taken by the file system's clock (the time it gave the save's
// own new temporary file), as another machine sharing the folder stamps its
// files by that clock too. Cleaning never fails the save.
constexpr double kStaleSeconds = 600.0;
constexpr double kLocklessStaleSeconds = 24 * 3600.0;

// The path still names the file open as `fd`: not removed, nor replaced by
// another file, since the file was opened.
bool still_named(PyObject* os, PyObject* path, PyObject* fd) {
  Ref named;
  try {
    named = call(attr(os, n_stat), {path});
  } catch (const PyErrorSet&) {
    if (clear_if(PyExc_FileNotFoundError)) return false;
    throw;
  }
  Ref opened = call(attr(os, n_fstat), {fd});
  for (PyObject* key : {n_st_ino.get(), n_st_dev.get()}) {
    if (check(PyObject_RichCompareBool(attr(named, key), attr(opened, key), Py_EQ)) != 1) return false;
  }
  return true;
}

// The file open as `fd` still has a name: only a sweep removes a temporary
// file's name, and only while it holds the file's lock. `st` is what the
// look found.
bool still_linked(PyObject* os, PyObject* fd, Ref& st) {
  st = call(attr(os, n_fstat), {fd});
  long long links = PyLong_AsLongLong(attr(st, n_st_nlink));
  if (links == -1 && PyErr_Occurred()) raise_pending();
  return links > 0;
}

enum class Lock { taken, held_elsewhere, none_here };

// flock(fd, LOCK_EX | LOCK_NB): taken, held by another open file, or no
// lock to be had here (no flock, or the file system refuses it).
Lock try_lock(PyObject* fcntl, PyObject* fd) {
  Ref flock = attr_or(fcntl, n_flock, Py_None);
  if (flock.get() == Py_None) return Lock::none_here;
  Ref flags = steal(PyNumber_Or(attr(fcntl, n_LOCK_EX), attr(fcntl, n_LOCK_NB)));
  try {
    call(flock, {fd, flags});
  } catch (const PyErrorSet&) {
    if (clear_if(PyExc_BlockingIOError)) return Lock::held_elsewhere;
    if (clear_if(PyExc_OSError)) return Lock::none_here;
    throw;
  }
  return Lock::taken;
}

// Opens a stale file so that its lock can be taken: for writing where we
// may (NFS takes flock as a byte-range lock, which needs a descriptor open
// for writing), else for reading. Never follows a link, and never waits on
// a FIFO put under such a name.
Ref open_to_lock(PyObject* os, PyObject* path) {
  Ref extra = integer(0);
  for (Name* bit_name : {&n_O_NOFOLLOW, &n_O_NONBLOCK}) {
    Ref bit = attr_or(os, *bit_name, Py_None);
    if (bit.get() != Py_None) extra = steal(PyNumber_Or(extra, bit));
  }
  try {
    return call(attr(os, n_open), {path, steal(PyNumber_Or(attr(os, n_O_RDWR), extra))});
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_OSError)) throw;  // a read-only file, or one on a read-only mount
  }
  return call(attr(os, n_open), {path, steal(PyNumber_Or(attr(os, n_O_RDONLY), extra))});
}

// Removes `path`, `age` seconds old, where this process can take its lock,
// or where no lock can be had and it is a day old; a file that another
// save holds (or that cannot be opened at all) stays.
void remove_unheld(PyObject* os, PyObject* fcntl, PyObject* path, double age) {
  Ref fd = open_to_lock(os, path);
  try {
    Lock lock = try_lock(fcntl, fd);
    bool removable = lock == Lock::taken || (lock == Lock::none_here && age >= kLocklessStaleSeconds);
    if (removable && still_named(os, path, fd)) call(attr(os, n_unlink), {path});
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call(attr(os, n_close), {fd}); });
    throw;
  }
  call(attr(os, n_close), {fd});
}

// The file system's time now: the modification time it gave the save's
// temporary file `file`, just made (`made`, where it was looked at).
double file_system_now(PyObject* os, PyObject* file, PyObject* made) {
  Ref st;
  if (made != nullptr) {
    st = borrow(made);
  } else {
    Ref fd = call_method(file, n_fileno);
    st = call(attr(os, n_fstat), {fd});
  }
  double now = PyFloat_AsDouble(attr(st, n_st_mtime));
  if (now == -1.0 && PyErr_Occurred()) raise_pending();
  return now;
}

void remove_stale_temporaries(PyObject* os, PyObject* fcntl, PyObject* directory, PyObject* prefix,
                              bool windows, PyObject* file, PyObject* made) {
  try {
    const double now = file_system_now(os, file, made);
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
        const double age = now - mtime;
        if ((mode & 0170000) != 0100000 || !(age >= kStaleSeconds)) return;  // regular files only
        if (windows) {
          remove_file(os, path, windows);
        } else if (fcntl != nullptr) {
          remove_unheld(os, fcntl, path, age);
        } else if (age >= kLocklessStaleSeconds) {
          call(attr(os, n_unlink), {path});
        }
      } catch (const PyErrorSet&) {
        if (!clear_if(PyExc_Exception)) throw;  // KeyboardInterrupt and the like still end the save
      }
    });
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_Exception)) throw;
  }
}

// Whether the save of `store` looks for stale temporary files: at its first
// save, then once ten minutes (the age at which one counts as stale) have
// passed since it last looked, so that a save does not list the folder and
// its cost does not grow with the folder's other files. The time it looked
// is kept in the store, on the interpreter's monotonic clock; where the
// clock cannot be read, it looks every time.
bool sweep_due(const Globals& globals, PyObject* store, Ref& now) {
  try {
    Ref monotonic = attr(globals.import(n_time), n_monotonic);
    now = call(monotonic);
    Ref last = attr_or(store, n__swept_at, Py_None);
    if (last.get() == Py_None) return true;
    Ref elapsed = steal(PyNumber_Subtract(now, last));
    double seconds = PyFloat_AsDouble(elapsed);
    if (seconds == -1.0 && PyErr_Occurred()) raise_pending();
    return !(seconds >= 0.0 && seconds < kStaleSeconds);
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_Exception)) throw;
    now = Ref();
    return true;
  }
}

// `file` is the save's own temporary file, open (`made`, its look where it
// was taken): its time is the file system's, and it is too new to be swept.
void sweep(const Globals& globals, PyObject* store, PyObject* os, PyObject* fcntl, PyObject* directory,
           PyObject* prefix, bool windows, PyObject* file, PyObject* made) {
  Ref now;
  if (!sweep_due(globals, store, now)) return;
  remove_stale_temporaries(os, fcntl, directory, prefix, windows, file, made);
  if (!now) return;
  try {
    setattr(store, n__swept_at, now);
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_Exception)) throw;  // then the next save looks again
  }
}

// Writes the whole text to an open file, flushes and syncs it; the file
// stays open (and so, where locks exist, locked).
void write_synced(PyObject* os, PyObject* file, PyObject* text) {
  call_method(file, n_write, {text});
  call_method(file, n_flush);
  Ref fsync = attr(os, n_fsync);
  Ref fd = call_method(file, n_fileno);
  call(fsync, {fd});
}

// The pending error is an OSError whose errno is one of `codes`.
bool pending_errno_in(std::initializer_list<int> codes) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject* raised = PyErr_GetRaisedException();
  PyObject* code = PyObject_GetAttr(raised, n_errno);
  int value = code != nullptr && PyLong_Check(code) ? PyLong_AsInt(code) : -1;
  Py_XDECREF(code);
  PyErr_Clear();
  PyErr_SetRaisedException(raised);
  return std::find(codes.begin(), codes.end(), value) != codes.end();
}

// After the rename, the folder is synced too: until its entry is on disk, a
// power loss can bring back the old file (the file's own sync covers its
// bytes, not its name). A file system that cannot open or sync a folder
// refuses with one of these; the save has happened all the same.
//
// Windows has no folder sync through the interpreter: os.open cannot open
// a folder there, and NTFS logs the rename's metadata itself.
void sync_folder(PyObject* os, PyObject* directory, bool windows) {
  if (windows) return;
  Ref fd;
  try {
    Ref open = attr(os, n_open);
    Ref flags = attr(os, n_O_RDONLY);
    fd = call(open, {directory, flags});
    Ref fsync = attr(os, n_fsync);
    call(fsync, {fd});
  } catch (const PyErrorSet&) {
    const bool refused = pending_errno_in({EINVAL, ENOTSUP, EOPNOTSUPP, EBADF, EACCES});
    if (fd) cleanup_keeping_error([&] { call(attr(os, n_close), {fd}); });
    if (refused) {
      PyErr_Clear();
      return;
    }
    throw;
  }
  call(attr(os, n_close), {fd});
}

// Copies `source` to a new file `copy` with the permission bits `mode`;
// false when `copy` exists already. Used where the file system makes no
// hard links. The error of a `source` that cannot be read is raised.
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
    call_method(file, n_close);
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
// hard links. The file itself never leaves its path. Whether there is a
// file to keep is what the link (or the copy's read) finds, not a separate
// look that could fail on its own: only "no such file" means nothing to
// keep, and any other error stops the save. Returns the backup, or an empty
// Ref when there was no file.
Ref keep_backup(const Globals& globals, PyObject* os, PyObject* target, PyObject* mode, bool windows) {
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
      if (clear_if(PyExc_FileNotFoundError)) return Ref();
      if (!clear_if(PyExc_OSError)) throw;
    }
    try {
      if (copy_new(globals, os, target, candidate, mode, windows)) return candidate;
    } catch (const PyErrorSet&) {
      if (clear_if(PyExc_FileNotFoundError)) return Ref();
      throw;
    }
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

// The lock module where saves lock their temporary files: none on Windows
// (an open file cannot be removed there), nor where the interpreter has none.
Ref lock_module(const Globals& globals, bool windows) {
  if (windows) return Ref();
  try {
    return globals.import(n_fcntl);
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_ImportError)) throw;
    return Ref();
  }
}

// The text layer type that io.open itself puts over a binary file, where
// `open` is io.open (the C function of the io module), else null: only then
// is a binary open with that type over it what the text-mode open makes.
// Read without running code: the module's dict is read only while its keys
// are all exact str, and the type must be that module's own.
Ref text_layer_type_of(PyObject* open) {
  if (!PyCFunction_Check(open) || std::strcmp(reinterpret_cast<PyCFunctionObject*>(open)->m_ml->ml_name, "open") != 0) {
    return Ref();
  }
  PyObject* io = PyCFunction_GET_SELF(open);
  if (io == nullptr || !PyModule_CheckExact(io)) return Ref();
  PyModuleDef* def = PyModule_GetDef(io);
  if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "io") != 0) return Ref();
  PyObject* dict = PyModule_GetDict(io);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t at = 0; PyDict_Next(dict, &at, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return Ref();
  }
  PyObject* type = PyDict_GetItemWithError(dict, n_TextIOWrapper);  // borrowed, checked at once
  if (type == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  if (!PyType_Check(type) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(type), Py_TPFLAGS_IMMUTABLETYPE) ||
      std::strcmp(reinterpret_cast<PyTypeObject*>(type)->tp_name, "_io.TextIOWrapper") != 0) {
    return Ref();
  }
  PyObject* owner = PyType_GetModule(reinterpret_cast<PyTypeObject*>(type));
  if (owner == nullptr) PyErr_Clear();
  return owner == io ? borrow(type) : Ref();
}

// The native bytes made text again (they are its UTF-8).
Ref bytes_as_text(PyObject* bytes) {
  Ref decoded = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict"));
#ifdef _WIN32
  // The bytes hold this platform's line breaks, which the text layer makes
  // of each "\n" again (the JSON text has no other "\r\n": it escapes both).
  decoded = steal(PyUnicode_Replace(decoded, Ref(str("\r\n")), Ref(str("\n")), -1));
#endif
  return decoded;
}

// Opening a file can run Python code (an audit hook, a path's __fspath__),
// which can change the text layer that the native bytes stand for. Where it
// no longer holds, the bytes become the text again and the binary file gets
// the text layer that io.open itself would have put over it (`layer`, its
// C type, as text_layer_type_of found it): the codec is looked up now, as
// that open looks it up, and the file's mode is set as open sets it.
void as_text_unless(PyObject* layer, PyObject* mode, TextLayerHolds holds, Ref& file, Ref& text) {
  if (holds == nullptr || !PyBytes_Check(text.get()) || holds()) return;
  if (PyErr_Occurred()) raise_pending();  // the codec's lookup, failed as open's fails
  Ref decoded = bytes_as_text(text);
  // io.open asks a binary file's raw stream whether it is a terminal either
  // way; a text layer over one is line-buffered.
  Ref tty = call_method(file, n_isatty);
  const int line_buffered = PyObject_IsTrue(tty);
  if (line_buffered < 0) raise_pending();
  file = call(layer, {file, n_utf_8, Py_None, Py_None, line_buffered ? Py_True : Py_False});
  check(PyObject_SetAttr(file, n_mode, mode));
  text = decoded;
}

// A new temporary file beside `target`, created by us alone ("x", with the
// permissions any new file gets) and, where locks exist, locked and still
// named: a sweep may have taken it between its creation and the lock, and
// then another name is tried. Returns the path; `file` is the open file,
// and `made` its fstat where the lock's check took one. Native bytes in
// `text` are asked about the text layer as soon as the file is open, where
// a text-mode open makes its layer (and they become text where it does not
// hold).
Ref open_temporary(const Globals& globals, PyObject* os, PyObject* fcntl, PyObject* target, PyObject* prefix,
                   Ref& text, TextLayerHolds holds, Ref& file, Ref& made) {
  Ref open = globals.load(n_open);
  Ref layer = PyBytes_Check(text.get()) ? text_layer_type_of(open) : Ref();
  if (!layer && PyBytes_Check(text.get())) text = bytes_as_text(text);
  for (int attempt = 0;; ++attempt) {
    Ref token = call_method(call(attr(os, n_urandom), {integer(kTokenLength / 2)}), n_hex);
    Ref with_name = attr(target, n_with_name);
    Ref tmp = call(with_name, {steal(PyUnicode_FromFormat("%U%U.tmp", prefix, token.get()))});
    try {
      file = PyBytes_Check(text.get()) ? call(open, {tmp, n_xb}) : call(open, {tmp, n_x}, {{n_encoding, n_utf_8}});
    } catch (const PyErrorSet&) {
      if (attempt < 16 && clear_if(PyExc_FileExistsError)) continue;
      throw;
    }
    try {
      as_text_unless(layer, n_x, holds, file, text);
    } catch (const PyErrorSet&) {
      // What fails here is the text-mode open's own making of its layer,
      // which leaves the file it created, closed (a sweep takes it later).
      cleanup_keeping_error([&] { call_method(file, n_close); });
      throw;
    }
    if (fcntl == nullptr) return tmp;
    bool held = false;
    try {
      Ref fd = call_method(file, n_fileno);
      // Where no lock can be had, the save goes on as a plain write would,
      // and a sweep takes no file that young.
      switch (try_lock(fcntl, fd)) {
        case Lock::none_here: held = true; break;
        case Lock::held_elsewhere: held = false; break;
        case Lock::taken:
          try {
            held = still_linked(os, fd, made);
          } catch (const PyErrorSet&) {
            if (!clear_if(PyExc_OSError)) throw;
            made = Ref();
            held = true;
          }
          break;
      }
    } catch (const PyErrorSet&) {
      cleanup_keeping_error([&] { remove_file(os, tmp, false); });
      cleanup_keeping_error([&] { call_method(file, n_close); });
      throw;
    }
    if (held) return tmp;
    // Taken by a sweep: the name is no longer ours to remove.
    call_method(file, n_close);
    file = Ref();
    made = Ref();
    if (attempt >= 16) raise(PyExc_FileExistsError, "no temporary file could be kept beside the peers file");
  }
}

// What write_text does: open the file for writing (creating it, or emptying
// it), write the text, close it. For a peers file that is no regular file:
// a device, a FIFO or a socket is written into (or refuses) and stays as it
// was, and every error names the peers file.
void write_in_place(const Globals& globals, PyObject* file_path, PyObject* given, TextLayerHolds holds) {
  Ref open = globals.load(n_open);
  Ref text = borrow(given);
  Ref layer = PyBytes_Check(given) ? text_layer_type_of(open) : Ref();
  if (!layer && PyBytes_Check(given)) text = bytes_as_text(given);
  Ref file = PyBytes_Check(text.get()) ? call(open, {file_path, n_wb})
                                       : call(open, {file_path, n_w}, {{n_encoding, n_utf_8}});
  try {
    as_text_unless(layer, n_w, holds, file, text);
    call_method(file, n_write, {text});
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call_method(file, n_close); });
    throw;
  }
  call_method(file, n_close);
}

long long file_type(PyObject* st) {
  long long mode = PyLong_AsLongLong(attr(st, n_st_mode));
  if (mode == -1 && PyErr_Occurred()) raise_pending();
  return mode & 0170000;
}
bool is_regular(PyObject* st) { return file_type(st) == 0100000; }
bool is_link(PyObject* st) { return file_type(st) == 0120000; }

// The new file `tmp` (open as `file`; `made`, its look where one was taken)
// has the owner and group of the file it replaces (`st`), as write_text,
// writing into that file, leaves them, or is given them; false where it
// may not be (only root gives a file away, and a group only to a member).
bool owner_kept(PyObject* os, PyObject* tmp, PyObject* file, PyObject* st, PyObject* made) {
  Ref mine;
  if (made != nullptr) {
    mine = borrow(made);
  } else {
    Ref fstat = attr(os, n_fstat);
    Ref fd = call_method(file, n_fileno);
    mine = call(fstat, {fd});
  }
  Ref uid = attr(st, n_st_uid);
  Ref gid = attr(st, n_st_gid);
  if (check(PyObject_RichCompareBool(attr(mine, n_st_uid), uid, Py_EQ)) == 1 &&
      check(PyObject_RichCompareBool(attr(mine, n_st_gid), gid, Py_EQ)) == 1) {
    return true;
  }
  Ref chown = attr_or(os, n_chown, Py_None);
  if (chown.get() == Py_None) return false;
  try {
    call(chown, {tmp, uid, gid});
  } catch (const PyErrorSet&) {
    if (!clear_if(PyExc_OSError)) throw;
    return false;
  }
  return true;
}

// The first save after a failed load keeps the unreadable file's bytes; a
// save that has replaced (or written) the file ends that.
bool load_failed(PyObject* store) { return truth(attr_or(store, n__load_failed, Py_False)); }
void saved(PyObject* store) { check(PyObject_DelAttr(store, n__load_failed)); }

}  // namespace

// ---- the load's read -------------------------------------------------------------

namespace {

// What buffer.read() gives on a buffered reader just opened: a long
// regular file is read into storage made at its size, in large pages where
// the system gives them (otherwise a 100,000-peer file costs 9,000 page
// faults, a tenth of its load); a file that grew meanwhile gets the rest as
// read() gives it. Anything else, and every short file, is read()'s own.
constexpr Py_ssize_t kSizedRead = Py_ssize_t{8} << 20;

// The size of the regular file open as `fd` (what FileIO's own read of the
// whole file asks for), or -1 for anything else or where it cannot tell.
// Asked of the descriptor: no Python function is called for it.
Py_ssize_t regular_file_size(int fd) {
#ifdef _WIN32
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
#else
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
#endif
  return st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(PY_SSIZE_T_MAX)
             ? static_cast<Py_ssize_t>(st.st_size)
             : -1;
}

Ref read_all(PyObject* buffer) {
  if (std::strcmp(Py_TYPE(buffer)->tp_name, "_io.BufferedReader") != 0) return call_method(buffer, n_read);
  // fileno() of the reader's own type: its raw file's descriptor.
  const int fd = PyObject_AsFileDescriptor(buffer);
  if (fd < 0) raise_pending();
  const Py_ssize_t size = regular_file_size(fd);
  if (size < kSizedRead) return call_method(buffer, n_read);
  // One byte more than the size: a read that fills it has not met the end.
  const Py_ssize_t room = size + 1;
  Ref bytes = steal(PyBytes_FromStringAndSize(nullptr, room));
  large_pages::advise(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(room));
  Py_ssize_t got = 0;
  {
    Ref view = steal(PyMemoryView_FromMemory(PyBytes_AS_STRING(bytes.get()), room, PyBUF_WRITE));
    Ref n;
    try {
      n = call_method(buffer, n_readinto, {view});
    } catch (const PyErrorSet&) {
      cleanup_keeping_error([&] { call_method(view, n_release); });
      throw;
    }
    call_method(view, n_release);
    // (None: a stream that had nothing yet, which read() then answers.)
    if (!PyLong_CheckExact(n.get())) return call_method(buffer, n_read);
    got = PyLong_AsSsize_t(n);
    if (got == -1 && PyErr_Occurred()) raise_pending();
  }
  PyObject* b = bytes.release();
  if (_PyBytes_Resize(&b, got) < 0) raise_pending();  // b is gone and NULL on failure
  bytes = steal(b);
  if (got < room) return bytes;
  Ref rest = call_method(buffer, n_read);
  if (!PyBytes_CheckExact(rest.get())) return rest;  // the caller's check names it
  PyObject* joined = bytes.release();
  PyBytes_Concat(&joined, rest);
  if (joined == nullptr) raise_pending();
  return steal(joined);
}


// Line breaks as a newline decoder that translates makes them: "\r\n" and
// "\r" become "\n".
Ref newlines_translated(Ref text) {
  Py_ssize_t cr = PyUnicode_FindChar(text, '\r', 0, PyUnicode_GET_LENGTH(text.get()), 1);
  if (cr == -2) raise_pending();
  if (cr < 0) return text;
  Ref lf = str("\n");
  Ref once = steal(PyUnicode_Replace(text, Ref(str("\r\n")), lf, -1));
  return steal(PyUnicode_Replace(once, Ref(str("\r")), lf, -1));
}

// What the text file's read() gives for the bytes it read: its decoder's
// decode(bytes, True), which must give text, with the line breaks made "\n".
Ref decoded_by(PyObject* decoder, PyObject* raw) {
  Ref decode = attr(decoder, n_decode);
  Ref text = call(decode, {raw, Py_True});
  if (!PyUnicode_Check(text.get())) {
    raise_format(PyExc_TypeError, "decoder should return a string result, not '%.200s'", Py_TYPE(text.get())->tp_name);
  }
  return newlines_translated(text);
}

}  // namespace

Ref read_undecoded(PyObject* io_open, PyObject* path, TextLayerHolds holds, bool& text, LayerDecoder decoder) {
  text = false;
  Ref file = call(io_open, {path, n_r, integer(-1), n_utf_8, Py_None, Py_None});
  Ref raw;
  try {
    // Opening ran code of the program's (audit hooks, __fspath__): where
    // the text layer it made may not be the one captured, it reads.
    if (holds != nullptr && !holds()) {
      if (PyErr_Occurred()) raise_pending();
      raw = call_method(file, n_read);
      text = true;
    } else {
      raw = read_all(attr(file, n_buffer));
    }
    if (!text && !PyBytes_CheckExact(raw.get())) {
      raise_format(PyExc_TypeError, "underlying read() should have returned a bytes object, not '%.200s'",
                   Py_TYPE(raw.get())->tp_name);
    }
    if (!text && holds != nullptr && decoder != nullptr && !holds()) {
      if (PyErr_Occurred()) raise_pending();
      raw = decoded_by(Ref(decoder()), raw);
      text = true;
    }
  } catch (const PyErrorSet&) {
    cleanup_keeping_error([&] { call_method(file, n_close); });
    throw;
  }
  call_method(file, n_close);
  return raw;
}

Ref decoded_as_read_text(PyObject* raw) {
  return newlines_translated(steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), "strict")));
}

// ---- the save's text -------------------------------------------------------------

namespace {

// Line breaks as a file opened in text mode writes them on this platform.
#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

using ByteStream = json_writer::BasicStream<json_writer::Bytes>;

// The native writer on the document itself (a dict): NULL where it does
// not take a value.
Ref written(PyObject* document) {
  json_writer::Bytes out;
  if (!json_writer::dump(document, out, kNewline)) return Ref();
  return out.take();
}

// The native writer on the records' values, one a field, record after
// record: the same bytes as on the document those values make, without
// making it; NULL where it does not take a value. The writer runs no Python
// code, so no other thread runs while it reads the values.
Ref written_from(std::vector<Ref>& values, PyObject* now, const Fields& fields) {
  // The field names as the writer writes each member's name, made once
  // (the names are interned for the process's life).
  static const std::vector<std::string> names = [&] {
    std::vector<std::string> made;
    for (PyObject* field : fields) made.push_back(ByteStream::member_text(field));
    return made;
  }();
  json_writer::Bytes out;
  if (!json_writer::dump_records(out, kNewline, n_peers, names, values, n_updated_at, now)) return Ref();
  return out.take();
}

}  // namespace

Ref text(const Globals& globals, std::vector<Ref>& values, PyObject* records, PyObject* now, bool native,
         const Fields& fields, RecordsFrom records_from) {
  // The native writer on the values; it falls back to the document's road.
  if (native && records == nullptr) {
    if (Ref bytes = written_from(values, now, fields)) return bytes;
  }
  Ref list = records != nullptr ? borrow(records) : records_from(values);
  values.clear();  // held by the records now
  Ref document = new_dict();
  check(PyDict_SetItem(document, n_peers, list));
  check(PyDict_SetItem(document, n_updated_at, now));
  // The native writer on the document (not tried again where it declined
  // the same values); it falls back to json.dumps, which gives the exact
  // text or error.
  if (native && records != nullptr) {
    if (Ref bytes = written(document)) return bytes;
  }
  Ref dumps = attr(globals.load(n_json), n_dumps);
  return call(dumps, {document}, {{n_indent, integer(2)}, {n_ensure_ascii, Py_False}});
}

// ---- the save ----------------------------------------------------------------------

namespace {

// What the final target is just before the replace, looked at without
// following links, against the node the first look found (`st`, through
// any links): the same file by device and inode; another regular file or
// nothing (another save's replace, a removal: still a file's road); or
// anything else, a link among them, which the first look did not see.
enum class Relook { same, other_file, changed };

Relook look_again(PyObject* os, PyObject* target, PyObject* st, Ref& now) {
  try {
    now = call(attr(os, n_lstat), {target});
  } catch (const PyErrorSet&) {
    if (clear_if(PyExc_FileNotFoundError)) return st == nullptr ? Relook::same : Relook::other_file;
    if (clear_if(PyExc_OSError)) return Relook::changed;
    throw;
  }
  if (!is_regular(now)) return Relook::changed;
  if (st == nullptr) return Relook::other_file;
  for (PyObject* key : {n_st_ino.get(), n_st_dev.get()}) {
    if (check(PyObject_RichCompareBool(attr(now, key), attr(st, key), Py_EQ)) != 1) return Relook::other_file;
  }
  return Relook::same;
}

// A save whose path keeps changing under it at last writes as write_text
// writes, into whatever the path then leads to.
constexpr int kLooks = 8;

// What the write statement's open does to the peers file, for the node
// that is no regular file, for the folder that takes no new file, and for
// the path that would not hold still.
void save_in_place(const Globals& globals, PyObject* store, PyObject* file_path, PyObject* text, bool backup,
                   TextLayerHolds holds) {
  write_in_place(globals, file_path, text, holds);
  if (backup) saved(store);
}

// The atomic road, for a peers file whose first look found `st` (a regular
// file, or nothing where `st` is empty; not `known` where the look failed).
// Returns false, having left nothing behind, where the final target is no
// longer the node looked at just before the replace: then the save looks
// again and takes the road the new node calls for.
// `text` is what the text layer at the temporary file's open made of it,
// for the roads taken after.
bool save_replacing(const Globals& globals, PyObject* store, PyObject* os, PyObject* file_path, Ref& text,
                    TextLayerHolds holds, Ref st, bool known, bool link, bool backup, bool windows) {
  // A link keeps pointing at the new file: its target is what is replaced.
  Ref target = link ? call_method(file_path, n_resolve) : borrow(file_path);
  Ref directory = attr(target, n_parent);
  Ref name = attr(target, n_name);
  Ref stem = fitted_name(name, kTemporaryTail, windows);
  Ref prefix = steal(PyUnicode_FromFormat(".%U.", stem.get()));
  Ref fcntl = lock_module(globals, windows);

  Ref file;
  Ref made;
  Ref tmp;
  try {
    tmp = open_temporary(globals, os, fcntl.get(), target, prefix, text, holds, file, made);
  } catch (const PyErrorSet&) {
    // A link into a folder that is not there: write_text's own open says so,
    // naming the peers file (or, should the folder have come, writes it). A
    // folder that takes no new file from us may still let us write the
    // file: then the text goes into it, without the atomic replace.
    if (!clear_if(PyExc_FileNotFoundError) && !clear_if(PyExc_PermissionError)) throw;
    save_in_place(globals, store, file_path, text, backup, holds);
    return true;
  }
  bool refused = false;  // the replace, for want of permission (or of keeping the owner)
  // Removes the temporary file, and lets it go.
  auto discard = [&] {
    if (windows && file) {
      cleanup_keeping_error([&] { call_method(file, n_close); });
      file = Ref();
    }
    cleanup_keeping_error([&] { remove_file(os, tmp, windows); });
    if (file) cleanup_keeping_error([&] { call_method(file, n_close); });
  };
  try {
    sweep(globals, store, os, fcntl.get(), directory, prefix, windows, file, made);
    write_synced(os, file, text);
    if (!known) {
      try {
        st = call(attr(os, n_stat), {file_path});
      } catch (const PyErrorSet&) {
        if (!clear_if(PyExc_FileNotFoundError)) throw;
      }
      if (st && !is_regular(st)) {
        discard();
        save_in_place(globals, store, file_path, text, backup, holds);
        return true;
      }
    }
    // Windows renames no open file; elsewhere it stays open, and locked,
    // until it has its final name.
    if (windows) {
      Ref closing = std::move(file);
      call_method(closing, n_close);
    }
    // Keep the permission bits the file being replaced has now (a chmod
    // while we wrote is kept, as write_text keeps it), or the ones of the
    // file that took its place since; where it is gone, the new file keeps
    // the ordinary permissions it was made with.
    Ref now;
    Relook relook = look_again(os, target, st.get(), now);
    if (relook == Relook::changed) {
      discard();
      return false;
    }
    st = std::move(now);
    // (Before the bits: a change of owner clears set-id bits.)
    if (st && !windows && !owner_kept(os, tmp, file, st, made)) refused = true;
    Ref mode;
    if (st && !refused) {
      mode = steal(PyNumber_And(attr(st, n_st_mode), integer(07777)));
      // (Not where the new file was made with those bits already.)
      Ref made_mode = made ? steal(PyNumber_And(attr(made, n_st_mode), integer(07777))) : Ref();
      if (!made_mode || check(PyObject_RichCompareBool(made_mode, mode, Py_EQ)) != 1) {
        call(attr(os, n_chmod), {tmp, mode});
      }
    }
    // Made just before the replace, so that a crash in between leaves at
    // most a second name of the old file beside it.
    Ref kept = backup && !refused
                   ? keep_backup(globals, os, target, mode ? mode.get() : integer(0600).get(), windows)
                   : Ref();
    try {
      if (!refused) replace_file(globals, os, tmp, target, windows);
    } catch (const PyErrorSet&) {
      if (kept) cleanup_keeping_error([&] { remove_file(os, kept, windows); });
      // A folder that takes new files but none in this file's place (a
      // sticky folder, the file another user's) may still let us write the
      // file: as where no temporary file can be made.
      if (windows || !clear_if(PyExc_PermissionError)) throw;
      refused = true;
    }
  } catch (const PyErrorSet&) {
    discard();
    throw;
  }
  if (refused) {
    discard();
    save_in_place(globals, store, file_path, text, backup, holds);
    return true;
  }
  // The save has happened: nothing after this may make the next save take
  // the new file for an unreadable one.
  if (backup) saved(store);
  if (file) call_method(file, n_close);
  sync_folder(os, directory, windows);
  return true;
}

}  // namespace

void save(const Globals& globals, PyObject* store, PyObject* file_path, PyObject* given, TextLayerHolds holds) {
  Ref text = borrow(given);
  Ref os = globals.import(n_os);
  bool windows = on_windows(globals);
  const bool backup = load_failed(store);

  for (int look = 1;; ++look) {
    // The final path's kind decides: a regular file, or nothing, is
    // replaced in one step; anything else is no file of ours to replace.
    // The path itself is looked at first: only a link needs a second look,
    // through it. Where the look fails, it is taken again before the
    // replace, and its error raised.
    bool known = true;
    bool link = false;
    Ref st;
    for (Name* look_with : {&n_lstat, &n_stat}) {
      try {
        st = call(attr(os, *look_with), {file_path});
      } catch (const PyErrorSet&) {
        if (!clear_if(PyExc_FileNotFoundError)) {
          if (!clear_if(PyExc_OSError)) throw;
          known = false;
        }
      }
      if (!st || link || !is_link(st)) break;
      link = true;
      st = Ref();
    }
    if ((st && !is_regular(st)) || look > kLooks) {
      save_in_place(globals, store, file_path, text, backup, holds);
      return;
    }
    if (save_replacing(globals, store, os, file_path, text, holds, std::move(st), known, link, backup, windows)) return;
  }
}

}  // namespace atomic_save
