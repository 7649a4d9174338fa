#include "app/store.h"

#include "core/sqlite_db.h"

namespace messagesd {

OpenedStore openStore(const std::string& dbPath) {
  SQLiteDB db(dbPath);
  return {db.snapshot()};
}

}  // namespace messagesd
