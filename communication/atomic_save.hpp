// The peers file's atomic save: the text goes to a temporary file beside the
// file, is synced, and replaces the file in one step; then the folder is
// synced, so that the new name survives a power loss. Temporary names, the
// locks that keep a live save's temporary file, backups of an unreadable
// file, the clean-up of temporary files that killed saves left behind, and
// the Windows retry live here too.
#pragma once

#include "pyext/names.hpp"

namespace atomic_save {

// Writes `text` (bytes written as they are; a str in text mode, encoded as
// UTF-8), made whole beforehand, to the peers file `file_path` of `store`.
// Where the final path is a regular file or nothing, it is replaced in one
// step (a link keeps its link, and its target is replaced); on any failure
// before the replace the temporary file is removed, the file is left as it
// was and the error is raised. Anything else at the path (a device, a FIFO,
// a socket) is written into as write_text writes. The first save after a
// failed load (the store's `_load_failed`) keeps the old file's bytes
// beside it first, and clears the mark once the file is replaced. `store`
// also remembers when its folder was last cleaned of stale temporary files.
void save(const pyext::Globals& globals, PyObject* store, PyObject* file_path, PyObject* text);

}  // namespace atomic_save
