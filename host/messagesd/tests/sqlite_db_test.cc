/*
 * Tests SQLiteDB, the read-only database wrapper. It checks how it builds URIs, how a failed open
 * is sorted into not_found, no_access or db errors, which file kinds it refuses, when it falls
 * back to an immutable snapshot, and how query, columns, exec and prefix behave. Each test builds
 * its database in a fresh TempDir through FixtureDb or SQLite's own read-write API, then opens it
 * with SQLiteDB. Permission cases run the open through runAsNobody so file modes apply even under
 * root. outcome and openOutcome turn a HelperError into its description, so expected errors
 * compare as plain strings.
 */
#include "store/sqlite_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using testing::FixtureDb;
using testing::TempDir;

// Returns "ok" when f finishes, or the description of the HelperError it throws; any other
// exception is not caught here and reaches the test.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const HelperError& e) {
    return e.description();
  }
}

// Reports "ok snapshot" when the open fell back to the immutable snapshot, "ok" for a normal open,
// or the error description; db is closed when the try block ends.
std::string openOutcome(const std::string& path) {
  try {
    SQLiteDB db(path);
    return db.snapshot() ? "ok snapshot" : "ok";
  } catch (const HelperError& e) {
    return e.description();
  }
}

// 0755 lets the unprivileged child enter the temp folder; ASSERT_EQ in a void helper returns only
// from this helper, not from the calling test.
void makeReachable(const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0755), 0); }

TEST(SQLiteDBTest, UriPercentEncodesEverythingButTheSafeSet) {
  // The space becomes %20, and the read-only mode is added as a query in both cases.
  EXPECT_EQ(SQLiteDB::uri("/Users/a b/chat.db", false), "file:/Users/a%20b/chat.db?mode=ro");
  // With the second argument true, immutable=1 follows mode=ro; ';', '?', '#', '%' and each byte
  // of the non-ASCII character are escaped, while the remaining punctuation stays as written.
  EXPECT_EQ(SQLiteDB::uri("/x/;?#%é!$&'()*+,-.:=@_~", true),
            "file:/x/%3B%3F%23%25%C3%A9!$&'()*+,-.:=@_~?mode=ro&immutable=1");
}

TEST(SQLiteDBTest, OpensPathsWithUriSyntaxInThem) {
  TempDir dir;
  // Each name holds a character (space, '#', '?', '%') that would be read as URI syntax if it were
  // not escaped.
  for (std::string name : {"a b.db", "we#ird.db", "q?x=1.db", "100%.db"}) {
    FixtureDb fixture(dir.file(name));
    fixture.close();
    SQLiteDB db(dir.file(name));
    EXPECT_FALSE(db.snapshot()) << name;
    // path() gives back the plain filesystem path, not the encoded URI.
    EXPECT_EQ(db.path(), dir.file(name));
    // Finding the guid column of the message table shows the fixture's own file was opened through
    // the escaped name.
    EXPECT_TRUE(db.columns("message").count("guid")) << name;
  }
}

TEST(SQLiteDBTest, MissingFileInListableOrAbsentFolderIsNotFound) {
  TempDir dir;
  EXPECT_EQ(openOutcome(dir.file("chat.db")), "not_found: no database at " + dir.file("chat.db"));
  // The second path's folder does not exist either; both cases report not_found.
  EXPECT_EQ(openOutcome(dir.file("nope/chat.db")), "not_found: no database at " + dir.file("nope/chat.db"));
}

TEST(SQLiteDBTest, MissingFileInUnlistableFolderIsNoAccess) {
  TempDir dir;
  makeReachable(dir.path());
  std::string folder = dir.file("Messages");
  // 0711 lets others pass through the folder but not list it, so as nobody a missing file cannot
  // be told from a hidden one, and the error names the folder instead.
  ASSERT_EQ(mkdir(folder.c_str(), 0711), 0);
  std::string path = folder + "/chat.db";
  EXPECT_EQ(testing::runAsNobody([&] { return openOutcome(path); }),
            "no_access: can't read " + folder + ": this process has no Full Disk Access");
}

TEST(SQLiteDBTest, UnreadableFileIsNoAccess) {
  TempDir dir;
  makeReachable(dir.path());
  std::string path = dir.file("chat.db");
  { FixtureDb fixture(path); }
  // 0600 leaves the file readable by its owner only, so as nobody the open fails at SQLite's open
  // of the file, not at the folder.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(testing::runAsNobody([&] { return openOutcome(path); }),
            "no_access: can't open " + path + " (unable to open database file): this process has no Full Disk Access");
}

TEST(SQLiteDBTest, FileThatIsNotADatabase) {
  TempDir dir;
  std::string path = dir.file("chat.db");
  // A plain file with no SQLite header.
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_EQ(openOutcome(path), "db: not a database: file is not a database");
}

// SQLite would block opening a FIFO until a writer came, and reads a device as an empty
// database: neither is a database file.
TEST(SQLiteDBTest, AnythingButARegularFileIsNotFoundAndNeverOpened) {
  TempDir dir;
  // The FIFO is checked at the end through opened(): no case may have opened it.
  testing::FifoTrap fifo(dir.file("fifo.db"));
  ASSERT_EQ(mkdir(dir.file("folder.db").c_str(), 0700), 0);
  { FixtureDb good(dir.file("good.db")); }
  // The links show that the check follows a symlink to its target: to-fifo.db is refused like the
  // FIFO, while to-good.db opens.
  ASSERT_EQ(symlink(dir.file("fifo.db").c_str(), dir.file("to-fifo.db").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("good.db").c_str(), dir.file("to-good.db").c_str()), 0);
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {dir.file("fifo.db"), "not_found: no database at " + dir.file("fifo.db")},
      {dir.file("to-fifo.db"), "not_found: no database at " + dir.file("to-fifo.db")},
      {dir.file("folder.db"), "not_found: no database at " + dir.file("folder.db")},
      {"/dev/null", "not_found: no database at /dev/null"},
      {dir.file("to-good.db"), "ok"},
  };
  // Each path is tried in turn; the path is streamed into the failure message to tell the cases
  // apart.
  for (const auto& c : cases) EXPECT_EQ(openOutcome(c.path), c.outcome) << c.path;
  EXPECT_FALSE(fifo.opened());
}

// A FIFO where SQLite looks for a rollback journal: SQLite cannot read it, so the database
// cannot be read either, and the open fails at once instead of waiting in open() for a writer.
TEST(SQLiteDBTest, AFifoAsTheJournalFailsTheOpenInsteadOfHoldingIt) {
  TempDir dir;
  { FixtureDb good(dir.file("chat.db")); }
  testing::FifoTrap fifo(dir.file("chat.db-journal"));
  // rfind(x, 0) == 0 tests that the outcome starts with "db: "; only the category is checked.
  EXPECT_EQ(openOutcome(dir.file("chat.db")).rfind("db: ", 0), 0u);
  EXPECT_FALSE(fifo.opened());
}

// The open SQLite makes in this process, taken from SQLite itself: files, folders and the devices
// SQLite opens by name (its randomness, and the placeholder for a closed standard descriptor) get
// through; any other device is refused, whatever name leads to it.
TEST(SQLiteDBTest, SQLitesOpenRefusesEveryDeviceButItsOwn) {
  TempDir dir;
  { FixtureDb good(dir.file("chat.db")); }
  ASSERT_EQ(symlink("/dev/null", dir.file("null-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/urandom", dir.file("urandom-link").c_str()), 0);
  // nullptr asks SQLite for its default VFS; xGetSystemCall then gives the open function that VFS
  // calls, not libc's by name.
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_TRUE(vfs && vfs->xGetSystemCall);
  // The cast matches open's (path, flags, mode) signature.
  auto open = reinterpret_cast<int (*)(const char*, int, int)>(vfs->xGetSystemCall(vfs, "open"));
  ASSERT_TRUE(open);
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {
      {dir.file("chat.db"), true},        {dir.path(), true},
      {"/dev/urandom", true},             {"/dev/null", true},
      {"/dev/zero", false},               {dir.file("null-link"), false},
      {dir.file("urandom-link"), false},
  };
  for (const auto& c : cases) {
    // errno is cleared first, so a successful case leaves err at 0 and a refused one keeps its own
    // code.
    errno = 0;
    int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    int err = errno;
    // Descriptors from allowed cases are closed at once so the loop does not leak them.
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (!c.opens) {
      // A refused device must fail with ENXIO, not with some other error.
      EXPECT_EQ(err, ENXIO) << c.path;
    }
  }
}

// SQLite follows no link beside the database, but opens a device node there: it would read one
// as an empty journal or log and read the database on. Refused, a journal counts as one that
// cannot be read, so the database cannot be read either (as with a FIFO); a log or shared-memory
// file that cannot be opened leaves the immutable snapshot.
TEST(SQLiteDBTest, ADeviceBesideTheDatabaseIsNeverReadAsItsJournalOrLog) {
  struct Case {
    const char* suffix;
    bool wal;
    // Matched as a prefix: a journal failure only has to begin with "db: ".
    std::string outcome;  // or its beginning
  } cases[] = {
      {"-journal", false, "db: "},
      {"-wal", true, "ok snapshot"},
      {"-shm", true, "ok snapshot"},
  };
  for (const auto& c : cases) {
    // A fresh TempDir for each case keeps one case's device node out of the next.
    TempDir dir;
    { FixtureDb good(dir.file("chat.db"), {.wal = c.wal}); }
    // Making a device node usually needs privilege; GTEST_SKIP returns from the whole test, so the
    // remaining cases are skipped too.
    if (mknod((dir.file("chat.db") + c.suffix).c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {  // as /dev/zero
      GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    }
    std::string outcome = openOutcome(dir.file("chat.db"));
    // The suffix and the full outcome go into the failure message.
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.suffix << ": " << outcome;
  }
}

TEST(SQLiteDBTest, WalDatabaseWithoutShmInReadOnlyFolderFallsBackToSnapshot) {
  TempDir dir;
  makeReachable(dir.path());
  std::string path = dir.file("chat.db");
  {
    // The database is written in WAL mode, and one chat is added so the count below can tell a
    // real read from an empty one.
    FixtureDb fixture(path, {.wal = true});
    fixture.addChat({.guid = "iMessage;-;+15550001111", .identifier = "+15550001111"});
  }
  struct stat st;
  // Without this, a leftover -shm file would send the open down the normal path and the test would
  // prove nothing.
  ASSERT_NE(stat((path + "-shm").c_str(), &st), 0) << "closing the writer should drop -shm";
  // The file becomes readable by nobody, but the folder stays writable only by its owner, so
  // nobody cannot create the -shm file beside the database.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(testing::runAsNobody([&]() -> std::string {
              SQLiteDB db(path);
              // -1 stays if no row arrives, which would show in the answer as chats=-1.
              int64_t chats = -1;
              db.query("SELECT count(*) FROM chat", {}, [&](const Row& r) { chats = r.integer(0); });
              return std::string(db.snapshot() ? "snapshot" : "live") + " chats=" + std::to_string(chats);
            }),
            "snapshot chats=1");
  // Where the folder is writable the normal read-only open works.
  EXPECT_EQ(openOutcome(path), "ok");
}

// Each test gets a three-row table t: NULL beside an empty blob, UTF-8 text beside a two-byte
// blob, and text holding an invalid UTF-8 byte beside the real 2.5.
class SQLiteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDb fixture(dir_.file("chat.db"));
    fixture.exec("CREATE TABLE t (a, b)");
    fixture.exec("INSERT INTO t VALUES (NULL, x''), ('caf\xC3\xA9', x'0102'), (CAST(x'61ff62' AS TEXT), 2.5)");
    db_ = std::make_unique<SQLiteDB>(dir_.file("chat.db"));
  }
  // dir_ is declared before db_, so db_ is destroyed first and the database is closed before the
  // folder is removed.
  TempDir dir_;
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(SQLiteQueryTest, RefusesStatementsThatWrite) {
  for (std::string sql : {"UPDATE t SET a = 1", "INSERT INTO t VALUES (1, 2)", "DELETE FROM t",
                          "PRAGMA user_version = 5", "CREATE TABLE u (x)"}) {
    // A Bytes argument is passed as well, yet the write refusal is what comes back, so the write
    // check comes before any binding.
    EXPECT_EQ(outcome([&] { db_->query(sql, {SqlArg(Bytes{1})}, [](const Row&) {}); }),
              "db: refusing a statement that writes")
        << sql;
  }
  int64_t rows = 0;
  db_->query("SELECT count(*) FROM t", {}, [&](const Row& r) { rows = r.integer(0); });
  // Three rows are still there, so none of the refused statements changed t.
  EXPECT_EQ(rows, 3);
}

TEST_F(SQLiteQueryTest, PrepareFailureNamesSQLiteText) {
  EXPECT_EQ(outcome([&] { db_->query("SELECT * FROM message_nope", {}, [](const Row&) {}); }),
            "db: prepare failed: no such table: message_nope");
}

TEST_F(SQLiteQueryTest, BindsEachSupportedTypeAndRefusesBytes) {
  std::vector<std::string> got;
  // Each bindable alternative is passed once; typeof shows how each was bound. Bytes is the
  // alternative that is refused, below.
  db_->query("SELECT typeof(?), typeof(?), typeof(?), typeof(?)", {std::monostate{}, int64_t{7}, 1.5, std::string("x")},
             [&](const Row& r) {
               for (int i = 0; i < 4; ++i) got.push_back(*r.text(i));
             });
  EXPECT_EQ(got, (std::vector<std::string>{"null", "integer", "real", "text"}));
  EXPECT_EQ(outcome([&] { db_->query("SELECT ?", {Bytes{1, 2}}, [](const Row&) {}); }), "db: unsupported bind type");
}

TEST_F(SQLiteQueryTest, RowAccessors) {
  std::vector<std::string> seen;
  db_->query("SELECT a, b FROM t ORDER BY rowid", {}, [&](const Row& r) {
    // Row 1 has NULL in a, so isNull guards the dereference of text().
    std::string line = r.isNull(0) ? "null" : *r.text(0);
    // For row 1 the empty blob x'' gives no value, not a zero-size one, as the first expected line
    // shows.
    auto b = r.blob(1);
    line += "|" + (b ? std::to_string(b->size()) : std::string("none"));
    // integer() of NULL or text reads 0, and real() of a blob reads 0.0; only row 3's real gives
    // 2.5.
    line += "|" + std::to_string(r.integer(0)) + "|" + std::to_string(r.real(1));
    seen.push_back(line);
  });
  // In row 3, blob() of 2.5 gives its text form, 3 bytes; the text with the invalid byte does not
  // come back with its stored bytes unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"null|none|0|0.000000", "caf\xC3\xA9|2|0|0.000000",
                                            "a\xEF\xBF\xBD" "b|3|0|2.500000"}));
}

TEST_F(SQLiteQueryTest, HandlerErrorStopsTheStatementUnchanged) {
  int calls = 0;
  EXPECT_EQ(outcome([&] {
              db_->query("SELECT a FROM t", {}, [&](const Row&) {
                ++calls;
                throw HelperError("mine", "stop here");
              });
            }),
            "mine: stop here");
  // The handler threw on the first row, so calls == 1 shows no later row reached it; the
  // HelperError arrives with its own code and text.
  EXPECT_EQ(calls, 1);
}

TEST_F(SQLiteQueryTest, ColumnsOfTablesPresentAndAbsent) {
  EXPECT_EQ(db_->columns("t"), (std::set<std::string>{"a", "b"}));
  // A missing table gives an empty set, not an error.
  EXPECT_TRUE(db_->columns("nope").empty());
}

TEST_F(SQLiteQueryTest, ExecReportsSQLiteText) {
  EXPECT_EQ(outcome([&] { db_->exec("SELECT * FROM nope"); }), "db: no such table: nope");
  // Only the "db: " prefix is checked for a write sent through exec on the read-only connection.
  EXPECT_EQ(outcome([&] { db_->exec("INSERT INTO t VALUES (1, 2)"); }).substr(0, 4), "db: ");
}

// A table `t (v)` in a fresh database of the given text encoding, through SQLite's own
// read-write interface.
void makeValues(const std::string& path, const std::string& encoding, const std::vector<std::string>& inserts) {
  // This writer is separate from SQLiteDB and is closed before the test opens the file.
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &w), SQLITE_OK);
  std::string sql = "PRAGMA encoding = '" + encoding + "'; CREATE TABLE t (v);";
  for (const auto& values : inserts) sql += "INSERT INTO t (v) VALUES " + values + ";";
  EXPECT_EQ(sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(w);
  sqlite3_close(w);
}

// size is the whole value's length and bytes the kept start of it; NULL, or a row that is not
// there, is "none".
std::string described(const std::optional<ValuePrefix>& v) {
  if (!v) return "none";
  return std::to_string(v->size) + ":" + v->bytes;
}

TEST(SQLitePrefixTest, APrefixIsTheStartOfWhatBlobGivesOfTheWholeValue) {
  // Under UTF-16le, prefix must still give the same bytes that blob() gives for the same text.
  for (std::string encoding : {"UTF-8", "UTF-16le"}) {
    TempDir dir;
    makeValues(dir.file("v.db"), encoding,
               {"(NULL), (''), (x''), ('caf\xC3\xA9 au lait'), (x'00ff10'), (42), (2.5), (CAST(x'61ff62' AS TEXT))"});
    SQLiteDB db(dir.file("v.db"));
    // max 0 keeps only the size, and 100 is more than any value is long. With max 4, 'café au
    // lait' (13 bytes in UTF-8) expects "13:" and its first four bytes, which split é.
    for (size_t max : {size_t{0}, size_t{2}, size_t{4}, size_t{100}}) {
      std::vector<std::string> expected, inStatement;
      db.query("SELECT rowid, v FROM t ORDER BY rowid", {}, [&](const Row& r) {
        auto whole = r.blob(1);
        std::optional<ValuePrefix> cut;
        if (whole) {
          // The expected prefix cuts blob()'s whole value at max, while size stays the full
          // length.
          cut = ValuePrefix{std::string(whole->begin(), whole->begin() + std::min(max, whole->size())), whole->size()};
        }
        expected.push_back(described(cut));
        // Read row after row while the statement runs: the reader moves from row to row.
        inStatement.push_back(described(db.prefix("t", "v", r.integer(0), max)));
      });
      // One entry per inserted value: 8 rows.
      ASSERT_EQ(expected.size(), 8u);
      EXPECT_EQ(inStatement, expected) << encoding << " " << max;
      std::vector<std::string> alone;
      // The same reads outside any statement must match; rowids 1 to 8 follow the order of
      // insertion.
      for (int64_t row = 1; row <= 8; ++row) alone.push_back(described(db.prefix("t", "v", row, max)));
      EXPECT_EQ(alone, expected) << encoding << " " << max;
    }
    // A rowid with no row gives no value, the same as NULL.
    EXPECT_EQ(described(db.prefix("t", "v", 99, 10)), "none") << "no such row";
  }
}

TEST(SQLitePrefixTest, AValueIsReadInPartWithoutSQLiteLoadingIt) {
  TempDir dir;
  constexpr int64_t kBytes = 64 << 20;
  std::string n = std::to_string(kBytes);
  makeValues(dir.file("v.db"), "UTF-8",
             {"(zeroblob(" + n + "))", "(CAST(zeroblob(" + n + ") AS TEXT))", "('short')"});
  SQLiteDB db(dir.file("v.db"));
  for (int64_t row : {1, 2}) {
    sqlite3_int64 now = 0, peak = 0;
    // Reset flag 1 sets the high-water mark back to the current use, so the peak read below covers
    // only this prefix read.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 1);
    std::optional<ValuePrefix> v;
    db.query("SELECT rowid FROM t WHERE rowid = ?", {row},
             [&](const Row& r) { v = db.prefix("t", "v", r.integer(0), 16); });
    // Flag 0 reads the peak without resetting it.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
    ASSERT_TRUE(v) << row;
    EXPECT_EQ(v->bytes, std::string(16, '\0')) << row;
    EXPECT_EQ(v->size, static_cast<size_t>(kBytes)) << row;
    // 16 bytes out of 64 MiB, so the value is marked as cut.
    EXPECT_TRUE(v->cut());
    // Loading the value would take all of its 64 MiB; SQLite's whole heap stays far below.
    EXPECT_LT(peak, kBytes / 8) << row;
  }
}

TEST(SQLitePrefixTest, AReaderKeptForTheNextRowIsClosedWithTheStatement) {
  TempDir dir;
  makeValues(dir.file("v.db"), "UTF-8", {"('one'), ('two')"});
  SQLiteDB db(dir.file("v.db"));
  std::vector<std::string> seen;
  db.query("SELECT rowid FROM t ORDER BY rowid", {}, [&](const Row& r) {
    seen.push_back(described(db.prefix("t", "v", r.integer(0), 10)));
    // A statement run from the handler ends before the outer one: the reader stays.
    db.query("SELECT 1", {}, [](const Row&) {});
  });
  // Both rows were read, even though another statement ran from the handler between them.
  EXPECT_EQ(seen, (std::vector<std::string>{"3:one", "3:two"}));
  // A kept reader would still hold the shared lock, and a writer could not commit.
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("v.db").c_str(), &w), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(w, "INSERT INTO t (v) VALUES ('three')", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(w);
  // A read outside any statement must not leave a reader either: the second insert below still has
  // to commit.
  ASSERT_EQ(described(db.prefix("t", "v", 3, 10)), "5:three");
  EXPECT_EQ(sqlite3_exec(w, "INSERT INTO t (v) VALUES ('four')", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(w);
  sqlite3_close(w);
}

}  // namespace
}  // namespace messagesd
