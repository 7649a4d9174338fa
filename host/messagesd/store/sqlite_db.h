// SQLiteDB: the one door to the databases zelk-messages reads. A connection is opened strictly
// read-only ("file:<percent-encoded path>?mode=ro", query_only on); every statement is checked
// with sqlite3_stmt_readonly before it runs. Where the normal read-only open cannot read a
// write-ahead-logged database, the connection falls back to an immutable snapshot. Only a
// regular file is opened: anything else at the path (a FIFO, a folder, a device) is "not_found",
// and no file SQLite opens in this process (a journal included) can block the opening thread or
// be a device, SQLite's own /dev/urandom and /dev/null aside.
// Every failure is a HelperError ("not_found", "no_access", "db", "wal"). A value too long to
// load whole can be read in part (`prefix`).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/helper_error.h"

namespace messagesd {

// The first bytes of a value and the length of the whole value.
struct ValuePrefix {
  std::string bytes;
  size_t size = 0;
  // True when the value goes on beyond `bytes`.
  bool cut() const { return bytes.size() < size; }
};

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
  // The first `max` bytes of what blob() gives and its whole length; none where blob() gives none.
  std::optional<ValuePrefix> bytes(int i, size_t max) const;

 private:
  // The column's bytes as blob() gives them, valid until the row moves on.
  std::optional<std::string_view> rawBytes(int i) const;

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
  // The first `max` bytes of the value in `column` of row `rowId` of `table`, as Row::blob gives
  // the whole value (a text in UTF-8), without loading the rest of it: a text or blob of a UTF-8
  // database is read through SQLite's incremental I/O, anything else (a number, a text of a
  // UTF-16 database) through a statement. Nothing for NULL, an empty value or no such row.
  // Within a statement's row handler, the incremental reader is kept for the next row until the
  // outermost statement ends.
  std::optional<ValuePrefix> prefix(const std::string& table, const std::string& column, int64_t rowId, size_t max);

  const std::string& path() const { return path_; }
  // True when the connection had to be opened as an immutable snapshot.
  bool snapshot() const { return snapshot_; }

  // "file:" + percent-encoded path + "?mode=ro" [+ "&immutable=1"].
  static std::string uri(const std::string& path, bool immutable);

 private:
  void open();
  // An incremental reader of `table`.`column` at `rowId`, kept for reuse; null when the value
  // cannot be read that way.
  sqlite3_blob* blobAt(const std::string& table, const std::string& column, int64_t rowId);
  void closeBlobs();

  struct BlobClose {
    void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
  };
  struct OpenBlob {
    std::string table;
    std::string column;
    std::unique_ptr<sqlite3_blob, BlobClose> blob;
  };

  std::string path_;
  sqlite3* handle_ = nullptr;
  bool snapshot_ = false;
  std::optional<bool> utf8_;
  int depth_ = 0;  // statements running (a row handler may run another)
  std::vector<OpenBlob> blobs_;
};

}  // namespace messagesd
