// Opening a LevelDB database; see leveldb_open.h for the contract.
#include "distribution/leveldb_open.h"

#include <leveldb/db.h>

namespace voltarine::distribution {

Result<std::unique_ptr<leveldb::DB>> OpenLevelDb(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return Fail(s.ToString());
  return std::unique_ptr<leveldb::DB>(raw);
}

}  // namespace voltarine::distribution
