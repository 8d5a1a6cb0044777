// Opening a LevelDB database; see leveldb_open.h for the contract.
#include "distribution/leveldb_open.h"

#include <leveldb/db.h>
#include <leveldb/options.h>

namespace voltarine::distribution {

Result<std::unique_ptr<leveldb::DB>> OpenLevelDb(const std::string& path, const LevelDbSettings& settings) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.compression = settings.compress ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  options.write_buffer_size = settings.writeBufferBytes;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return Fail(s.ToString());
  return std::unique_ptr<leveldb::DB>(raw);
}

}  // namespace voltarine::distribution
