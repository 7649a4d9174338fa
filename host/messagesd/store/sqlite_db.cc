#include "store/sqlite_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace messagesd {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

std::string errmsg(sqlite3* h) {
  const char* m = h ? sqlite3_errmsg(h) : nullptr;
  return m ? m : "";
}

// The devices SQLite opens by these names: its randomness, and the placeholder it puts on a
// standard descriptor that was closed.
bool isSQLitesOwnDevice(const char* path) {
  return std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0;
}

bool openable(const struct stat& st, const char* path) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || (S_ISCHR(st.st_mode) && isSQLitesOwnDevice(path));
}

// SQLite opens its files blocking: a FIFO at the database's path (or at its journal's) would hold
// the caller until some writer came along, and it reads a device as a file. Every file SQLite
// opens in this process goes through this open instead, which never blocks and refuses FIFOs,
// sockets and devices other than SQLite's own, so a path swapped for one after the look in the
// constructor cannot hold a thread or be read either. SQLite calls it as open(2) with an int mode.
int openWithoutBlocking(const char* path, int flags, int mode) {
  // Looked at first: even a moment's open makes a reader of a FIFO's writer. The look after the
  // open is what holds, for a path swapped in between.
  struct stat st;
  if (::stat(path, &st) == 0 && !openable(st, path)) {
    errno = ENXIO;
    return -1;
  }
  int fd = ::open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  if (::fstat(fd, &st) != 0 || !openable(st, path)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool useOpenWithoutBlocking() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall &&
           vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&openWithoutBlocking)) == SQLITE_OK;
  }();
  return installed;
}

// In place before main, while the process has one thread, so no open races the change.
[[maybe_unused]] const bool kOpenWithoutBlocking = useOpenWithoutBlocking();

bool isSomethingElseThanAFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

sqlite3* openHandle(const std::string& path, bool immutable) {
  useOpenWithoutBlocking();
  sqlite3* h = nullptr;
  errno = 0;
  int rc = sqlite3_open_v2(SQLiteDB::uri(path, immutable).c_str(), &h, kOpenFlags, nullptr);
  int err = errno;
  if (rc == SQLITE_OK && h) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(h, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    return h;
  }
  std::string text = h ? errmsg(h) : "open failed";
  if (h) sqlite3_close_v2(h);
  if (rc == SQLITE_PERM || rc == SQLITE_CANTOPEN || rc == SQLITE_AUTH || err == EPERM || err == EACCES) {
    throw HelperError("no_access", "can't open " + path + " (" + text + "): this process has no Full Disk Access");
  }
  throw HelperError("db", "can't open " + path + ": " + text);
}

void probe(sqlite3* h) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
  if (rc == SQLITE_OK && stmt) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_ROW) return;
  int ext = sqlite3_extended_errcode(h);
  std::string text = errmsg(h);
  int primary = rc & 0xff;
  // A write-ahead-logged database whose -shm file cannot be made. SQLite on Linux reports a
  // folder it cannot create the file in as READONLY_DIRECTORY rather than CANTINIT.
  if (ext == SQLITE_READONLY_RECOVERY || ext == SQLITE_READONLY_CANTINIT || ext == SQLITE_READONLY_DIRECTORY) {
    throw HelperError("wal", text);
  }
  if (primary == SQLITE_PERM || primary == SQLITE_AUTH) {
    throw HelperError("no_access", "can't read the Messages database (" + text + "): this process has no Full Disk Access");
  }
  if (primary == SQLITE_CANTOPEN) throw HelperError("wal", text);
  if (primary == SQLITE_NOTADB) throw HelperError("db", "not a database: " + text);
  throw HelperError("db", text);
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> Row::text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return std::nullopt;
  int n = sqlite3_column_bytes(stmt_, i);
  return text::repairUtf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
}

double Row::real(int i) const { return sqlite3_column_double(stmt_, i); }

int64_t Row::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

bool Row::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::optional<std::string_view> Row::rawBytes(int i) const {
  int n = sqlite3_column_bytes(stmt_, i);
  if (n <= 0) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, i);
  if (!p) return std::nullopt;
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::vector<uint8_t>> Row::blob(int i) const {
  auto raw = rawBytes(i);
  if (!raw) return std::nullopt;
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

std::optional<ValuePrefix> Row::bytes(int i, size_t max) const {
  auto raw = rawBytes(i);
  if (!raw) return std::nullopt;
  return ValuePrefix{std::string(raw->substr(0, max)), raw->size()};
}

std::string SQLiteDB::uri(const std::string& path, bool immutable) {
  static constexpr std::string_view kKeep = "!$&'()*+,-./:=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out += "?mode=ro";
  if (immutable) out += "&immutable=1";
  return out;
}

SQLiteDB::SQLiteDB(std::string path) : path_(std::move(path)) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    std::string folder = parentFolder(path_);
    DIR* dir = ::opendir(folder.c_str());
    if (dir) {
      ::closedir(dir);
      throw HelperError("not_found", "no database at " + path_);
    }
    struct stat fst;
    if (::stat(folder.c_str(), &fst) != 0) throw HelperError("not_found", "no database at " + path_);
    throw HelperError("no_access", "can't read " + folder + ": this process has no Full Disk Access");
  }
  // The open lets folders and SQLite's own devices through, and SQLite reads a device as an empty
  // database: only a regular file is looked at.
  if (!S_ISREG(st.st_mode)) throw HelperError("not_found", "no database at " + path_);
  try {
    open();
  } catch (const HelperError&) {
    // The file was swapped for something else while it was being opened.
    if (isSomethingElseThanAFile(path_)) throw HelperError("not_found", "no database at " + path_);
    throw;
  }
}

void SQLiteDB::open() {
  sqlite3* h = openHandle(path_, false);
  try {
    probe(h);
    handle_ = h;
    return;
  } catch (const HelperError& e) {
    sqlite3_close_v2(h);
    if (e.code() != "wal") throw;
  }
  h = openHandle(path_, true);
  try {
    probe(h);
  } catch (...) {
    sqlite3_close_v2(h);
    throw;
  }
  handle_ = h;
  snapshot_ = true;
}

SQLiteDB::~SQLiteDB() {
  closeBlobs();
  if (handle_) sqlite3_close_v2(handle_);
}

void SQLiteDB::query(const std::string& sql, const SqlArgs& args, const std::function<void(const Row&)>& row) {
  // An open blob reader holds a read transaction: none outlives the outermost statement.
  struct Running {
    SQLiteDB& db;
    explicit Running(SQLiteDB& d) : db(d) { ++db.depth_; }
    ~Running() {
      if (--db.depth_ == 0) db.closeBlobs();
    }
  } running(*this);
  Statement s;
  int rc = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &s.stmt, nullptr);
  if (rc != SQLITE_OK || !s.stmt) throw HelperError("db", "prepare failed: " + errmsg(handle_));
  if (!sqlite3_stmt_readonly(s.stmt)) throw HelperError("db", "refusing a statement that writes");
  int index = 1;
  for (const SqlArg& a : args) {
    if (std::holds_alternative<std::monostate>(a)) {
      sqlite3_bind_null(s.stmt, index);
    } else if (const auto* i = std::get_if<int64_t>(&a)) {
      sqlite3_bind_int64(s.stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&a)) {
      sqlite3_bind_double(s.stmt, index, *d);
    } else if (const auto* t = std::get_if<std::string>(&a)) {
      sqlite3_bind_text(s.stmt, index, t->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      throw HelperError("db", "unsupported bind type");
    }
    ++index;
  }
  Row r(s.stmt);
  for (;;) {
    rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) {
      row(r);
    } else if (rc == SQLITE_DONE) {
      return;
    } else {
      throw HelperError("db", errmsg(handle_));
    }
  }
}

void SQLiteDB::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return;
  std::string message = err ? err : "failed";
  sqlite3_free(err);
  throw HelperError("db", message);
}

std::set<std::string> SQLiteDB::columns(const std::string& table) {
  std::set<std::string> names;
  try {
    query("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& r) {
      if (auto n = r.text(0)) names.insert(*n);
    });
  } catch (...) {
  }
  return names;
}

sqlite3_blob* SQLiteDB::blobAt(const std::string& table, const std::string& column, int64_t rowId) {
  auto open = std::find_if(blobs_.begin(), blobs_.end(),
                           [&](const OpenBlob& b) { return b.table == table && b.column == column; });
  if (open != blobs_.end()) {
    if (sqlite3_blob_reopen(open->blob.get(), rowId) == SQLITE_OK) return open->blob.get();
    // A failed reopen leaves the reader aborted.
    blobs_.erase(open);
    return nullptr;
  }
  sqlite3_blob* raw = nullptr;
  int rc = sqlite3_blob_open(handle_, "main", table.c_str(), column.c_str(), rowId, 0, &raw);
  std::unique_ptr<sqlite3_blob, BlobClose> blob(raw);
  if (rc != SQLITE_OK) return nullptr;
  blobs_.push_back({table, column, std::move(blob)});
  return raw;
}

void SQLiteDB::closeBlobs() { blobs_.clear(); }

std::optional<ValuePrefix> SQLiteDB::prefix(const std::string& table, const std::string& column, int64_t rowId,
                                            size_t max) {
  if (!utf8_) {
    bool utf8 = false;
    query("PRAGMA encoding", {}, [&](const Row& r) { utf8 = r.text(0) == std::optional<std::string>("UTF-8"); });
    utf8_ = utf8;
  }
  // Incremental I/O hands out a value's bytes as stored, which are Row::blob's for a blob and,
  // in a UTF-8 database, for a text; it refuses NULL and numbers.
  if (*utf8_) {
    if (sqlite3_blob* blob = blobAt(table, column, rowId)) {
      ValuePrefix v;
      v.size = static_cast<size_t>(sqlite3_blob_bytes(blob));
      v.bytes.resize(std::min(max, v.size));
      int rc = SQLITE_OK;
      if (!v.bytes.empty()) rc = sqlite3_blob_read(blob, v.bytes.data(), static_cast<int>(v.bytes.size()), 0);
      if (rc != SQLITE_OK) {
        std::string message = errmsg(handle_);
        closeBlobs();
        throw HelperError("db", message);
      }
      if (depth_ == 0) closeBlobs();
      if (v.size == 0) return std::nullopt;
      return v;
    }
  }
  auto quoted = [](const std::string& name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::optional<ValuePrefix> found;
  query("SELECT " + quoted(column) + " FROM " + quoted(table) + " WHERE ROWID = ?", {rowId},
        [&](const Row& r) { found = r.bytes(0, max); });
  return found;
}

}  // namespace messagesd
