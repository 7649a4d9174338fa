// SQLiteDB: the one door to the databases zelk-messages reads. A connection is opened strictly
// read-only ("file:<percent-encoded path>?mode=ro", query_only on); every statement is checked
// with sqlite3_stmt_readonly before it runs. Where the normal read-only open cannot read a
// write-ahead-logged database, the connection falls back to an immutable snapshot. Only a
// regular file is opened: anything else at the path (a FIFO, a folder, a device) is "not_found",
// and no file SQLite opens in this process (a journal included) can block the opening thread or
// be a device, SQLite's own /dev/urandom and /dev/null aside.
// Every failure is a HelperError ("not_found", "no_access", "db", "wal").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/helper_error.h"

namespace messagesd {

// One result row; valid only during the row handler's call. Column indexes are 0-based.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // None for NULL; invalid UTF-8 is replaced by U+FFFD.
  std::optional<std::string> text(int i) const;
  double real(int i) const;
  int64_t integer(int i) const;
  bool isNull(int i) const;
  // None when the column holds no bytes.
  std::optional<std::vector<uint8_t>> blob(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

// A bound parameter. Raw bytes are not bindable and are refused ("unsupported bind type").
using Bytes = std::vector<uint8_t>;
using SqlArg = std::variant<std::monostate, int64_t, double, std::string, Bytes>;
using SqlArgs = std::vector<SqlArg>;

class SQLiteDB {
 public:
  // Opens `path` read-only; throws HelperError.
  explicit SQLiteDB(std::string path);
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // Runs one read-only statement; `row` is called for each result row and may throw, which
  // stops the statement and reaches the caller unchanged.
  void query(const std::string& sql, const SqlArgs& args, const std::function<void(const Row&)>& row);
  // Runs a statement without reading rows (sqlite3_exec).
  void exec(const std::string& sql);
  // Column names of `table`; failures give what was read so far.
  std::set<std::string> columns(const std::string& table);

  const std::string& path() const { return path_; }
  // True when the connection had to be opened as an immutable snapshot.
  bool snapshot() const { return snapshot_; }

  // "file:" + percent-encoded path + "?mode=ro" [+ "&immutable=1"].
  static std::string uri(const std::string& path, bool immutable);

 private:
  void open();

  std::string path_;
  sqlite3* handle_ = nullptr;
  bool snapshot_ = false;
};

}  // namespace messagesd
