// The peers file on disk: the load's read, the save's text (each of its
// roads beside the one it falls back to), and the atomic save: the text goes
// to a temporary file beside the file, is synced, and replaces the file in
// one step; then the folder is synced, so that the new name survives a
// power loss. Temporary names, the locks that keep a live save's temporary
// file, backups of an unreadable file, the clean-up of temporary files that
// killed saves left behind, and the Windows retry live here too.
#pragma once

#include <span>
#include <vector>

#include "pyext/names.hpp"

namespace atomic_save {

// ---- the load's read ---------------------------------------------------------

// What path.read_text(encoding="utf-8") reads, as the bytes in the file:
// the same open call through `io_open` (io.open, as read_text makes it),
// so the same audit event and errors; the file read once through its
// buffer, as the text file's read() reads it, then closed as the with
// statement closes it.
// Whether the text layer the native bytes stand for is still the one
// captured; asked again after each open, which can run Python code.
using TextLayerHolds = bool (*)();

// The text layer's decoder as open made it while the layer held.
using LayerDecoder = pyext::Ref (*)();

// Where `holds` says no once the file is open, the text file's read() is
// what is returned, as read_text returns it, and `text` is set; where it
// says no only once the bytes are read (the read lets other threads run),
// they are decoded by `decoder()` as the text file's read() decodes them.
pyext::Ref read_undecoded(PyObject* io_open, PyObject* path, TextLayerHolds holds, bool& text,
                          LayerDecoder decoder = nullptr);

// The text that read_text(encoding="utf-8") makes of those bytes: strict
// UTF-8 (so the same UnicodeDecodeError), then universal newlines.
pyext::Ref decoded_as_read_text(PyObject* raw);

// ---- the save's text -----------------------------------------------------------

// The field names of a record, in to_dict's order.
using Fields = std::span<PyObject* const>;
// Each record's to_dict made from one value a field, record after record.
using RecordsFrom = pyext::Ref (*)(const std::vector<pyext::Ref>& values);

// json.dumps({"peers": records, "updated_at": now}, indent=2,
// ensure_ascii=False), whole. The records are `values` (one a field,
// record after record, named by `fields`) while `records` is empty, else
// the list `records` of to_dict results. Where `native` (nothing that
// json.dumps runs was replaced), the native writer makes the bytes a
// text-mode file would write; where it declines a value, or where not `native`, json.dumps
// itself gives the text (a str) or the error. Runs no Python code of ours
// between the first value read and the last byte.
pyext::Ref text(const pyext::Globals& globals, std::vector<pyext::Ref>& values, PyObject* records, PyObject* now,
                bool native, const Fields& fields, RecordsFrom records_from);

// ---- the save --------------------------------------------------------------------

// Writes `text` (bytes written as they are; a str in text mode, encoded as
// UTF-8), made whole beforehand, to the peers file `file_path` of `store`.
// Where the final path is a regular file or nothing, it is replaced in one
// step (a link keeps its link, and its target is replaced); on any failure
// before the replace the temporary file is removed, the file is left as it
// was and the error is raised. Anything else at the path (a device, a FIFO,
// a socket) is written into as write_text writes, and so is a file whose
// folder refuses us a new file. The final target is looked at again just
// before the replace: where it has become anything but a regular file or
// nothing, the save starts over from its first look. The first save after a
// failed load (the store's `_load_failed`) keeps the old file's bytes
// beside it first, and clears the mark once the file is replaced. `store`
// also remembers when its folder was last cleaned of stale temporary files.
// Bytes stand for the text's UTF-8 through the text layer while `holds`
// says so once the file is open; else they go through the text layer then
// made, as the text they encode.
void save(const pyext::Globals& globals, PyObject* store, PyObject* file_path, PyObject* text,
          TextLayerHolds holds = nullptr);

}  // namespace atomic_save
