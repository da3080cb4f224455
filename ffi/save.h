// Writing a database out on request: in its own file, or under a new path that the database
// then continues at. Neither ever destroys a database: the same file under another name is a
// plain save, a destination another open holds is refused before it is touched, and a failed
// rewrite hands everything back.
#pragma once

#include <memory>
#include <string>

#include "engine/database.h"
#include "storage/vfs.h"

namespace quorlix {

// Makes the database durable in its own file (a pager commit). Refuses with the Execution
// error "cannot save while a transaction is open": part of a transaction would become durable.
Result<void> save_in_place(Database& db);

// Writes the database to `path` and puts the database found there in `db`'s place.
// - An in-memory database is rewritten into a new page file (which must not exist): its
//   tables, secondary indexes and merge policies all go into the new catalog. On failure the
//   tables and indexes are back in `db`, and the half-made file is removed.
// - A page-file database is checkpointed and copied (copy_file_range, else sendfile, else
//   read and write), under the destination's lock taken first ("database '{}' is locked by
//   another process" leaves the destination untouched); a log left beside the destination is
//   removed before the copy. Copy failures: "copy failed: {}". On failure `db` keeps its old
//   database. A `path` naming the database's own file (by device and inode, links followed)
//   is a plain save.
// Refuses, changing nothing, while a transaction is open. `vfs` is where a new page file is
// made; the copy branch reuses the database's own.
// Both refuse with the database's write refusal when it has one (`Database::refuse_writes`).
Result<void> save_as(Database& db, const std::string& path, std::shared_ptr<Vfs> vfs = real_vfs());

}  // namespace quorlix
