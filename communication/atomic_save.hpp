// The peers file's atomic save: the text goes to a temporary file beside the
// file, is synced, and replaces the file in one step; then the folder is
// synced, so that the new name survives a power loss. Temporary names,
// backups of an unreadable file, the clean-up of temporary files that killed
// saves left behind, and the Windows retry live here too.
#pragma once

#include "pyext/names.hpp"

namespace atomic_save {

// A text handed over piece by piece (bytes objects), for a writer that
// makes the next piece only when the last one has been written.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // The next piece, or an empty Ref after the last one or when the writer
  // gave way (then gave_way() is true). Sets no Python exception.
  virtual pyext::Ref next() = 0;
  virtual bool gave_way() const = 0;
};

// Replaces `target` with `text` (bytes written as they are; a str in text
// mode, encoded as UTF-8), or with the pieces of `pieces` (binary) when
// `text` is NULL. On any failure the temporary file is removed, `target` is
// left as it was and the error is raised. False, with nothing changed but
// the clean-up, when the pieces' writer gave way: the caller then saves the
// text of the general path. With `backup`, the old file's bytes are kept
// beside it first. `store` is the saving PeerStore, which remembers when its
// folder was last cleaned of stale temporary files.
bool save(const pyext::Globals& globals, PyObject* store, PyObject* target, PyObject* text, PieceSource* pieces,
          bool backup);

}  // namespace atomic_save
