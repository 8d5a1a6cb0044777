// Opening a LevelDB database, the one way the message store and the
// sub-queue store both open theirs.
//
// OpenLevelDb opens the database in the folder at path, creating it when it
// is missing (the folder's parent must exist), with LevelDB's default
// options: Snappy-compressed blocks, no paranoid checks. The caller owns the
// handle; closing it (destroying it) releases the folder's lock file. A
// failure (the folder is locked by another handle, the files are corrupt)
// comes back as an error carrying LevelDB's text. Callable from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace leveldb {
class DB;
}

namespace voltarine::distribution {

[[nodiscard]] Result<std::unique_ptr<leveldb::DB>> OpenLevelDb(const std::string& path);

}  // namespace voltarine::distribution
