#include "tests/support/fixture_db.h"

#include <plist/plist.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <exception>
#include <stdexcept>

namespace messagesd::testing {
namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
  }
}

void run(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string m = err ? err : "failed";
    sqlite3_free(err);
    throw std::runtime_error(m + " in: " + sql);
  }
}

struct Stmt {
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  int next = 1;
  Stmt(sqlite3* d, const std::string& sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), "prepare"); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& null() { sqlite3_bind_null(s, next++); return *this; }
  Stmt& i(int64_t v) { sqlite3_bind_int64(s, next++, v); return *this; }
  Stmt& d(double v) { sqlite3_bind_double(s, next++, v); return *this; }
  Stmt& t(const std::optional<std::string>& v) {
    if (!v) return null();
    sqlite3_bind_text(s, next++, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& b(const std::optional<Bytes>& v) {
    if (!v) return null();
    sqlite3_bind_blob(s, next++, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Steps once; returns column 0 of a row as an integer, or -1.
  int64_t step() {
    int rc = sqlite3_step(s);
    check(db, rc, "step");
    return rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  }
};

sqlite3* openRW(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : "open failed";
    sqlite3_close_v2(db);
    throw std::runtime_error(m);
  }
  return db;
}

void appendString(Bytes& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
}

// A class reference as the archiver writes it: 0x84 0x84 0x84, the name as a string, 0x00.
void appendClass(Bytes& out, std::string_view name) {
  out.insert(out.end(), {0x84, 0x84, 0x84});
  Bytes s = typedstreamString(name);
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0x00);
}

}  // namespace

std::string runInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what();
    } catch (...) {
      out = "error: unknown";
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

std::string runAsNobody(const std::function<std::string()>& body) {
  return runInChild([&body] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      return std::string("error: could not drop privileges");
    }
    return body();
  });
}


FixtureDb::FixtureDb(std::string path, FixtureOptions options) : path_(std::move(path)), options_(options) {
  db_ = openRW(path_);
  if (options_.wal) run(db_, "PRAGMA journal_mode = WAL");
  std::string message =
      "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT, "
      "handle_id INTEGER DEFAULT 0, service TEXT, date INTEGER, is_read INTEGER DEFAULT 0, "
      "is_from_me INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0, associated_message_guid TEXT, "
      "associated_message_type INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, attributedBody BLOB";
  if (options_.balloonBundleId) message += ", balloon_bundle_id TEXT";
  if (options_.payloadData) message += ", payload_data BLOB";
  if (options_.destinationCallerId) message += ", destination_caller_id TEXT";
  if (options_.account) message += ", account TEXT";
  message += ")";
  run(db_, message);
  run(db_,
      "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER, "
      "chat_identifier TEXT, service_name TEXT, display_name TEXT)");
  run(db_,
      "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, service TEXT NOT NULL, "
      "UNIQUE (id, service))");
  run(db_, "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0, "
           "PRIMARY KEY (chat_id, message_id))");
  run(db_, "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE (chat_id, handle_id))");
  std::string attachment =
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, filename TEXT, uti TEXT, "
      "mime_type TEXT, total_bytes INTEGER, transfer_name TEXT";
  if (options_.transferState) attachment += ", transfer_state INTEGER";
  if (options_.isSticker) attachment += ", is_sticker INTEGER DEFAULT 0";
  attachment += ")";
  run(db_, attachment);
  run(db_, "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER, "
           "UNIQUE (message_id, attachment_id))");
}

FixtureDb::~FixtureDb() { close(); }

void FixtureDb::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void FixtureDb::exec(const std::string& sql) { run(db_, sql); }

int64_t FixtureDb::handle(const std::string& id) {
  {
    Stmt s(db_, "SELECT ROWID FROM handle WHERE id = ?");
    int64_t found = s.t(id).step();
    if (found >= 0) return found;
  }
  Stmt s(db_, "INSERT INTO handle (id, service) VALUES (?, 'iMessage')");
  s.t(id).step();
  return sqlite3_last_insert_rowid(db_);
}

int64_t FixtureDb::addChat(const Chat& chat) {
  {
    Stmt s(db_, "INSERT INTO chat (guid, style, chat_identifier, service_name, display_name) VALUES (?, ?, ?, ?, ?)");
    s.t(chat.guid).i(chat.style).t(chat.identifier).t(chat.service).t(chat.displayName).step();
  }
  int64_t rowId = sqlite3_last_insert_rowid(db_);
  for (const auto& h : chat.handles) {
    int64_t hid = handle(h);
    Stmt s(db_, "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
    s.i(rowId).i(hid).step();
  }
  return rowId;
}

int64_t FixtureDb::addMessage(const Message& m) {
  int64_t handleId = m.sender ? handle(*m.sender) : 0;
  std::string cols = "guid, text, handle_id, service, date, is_read, is_from_me, item_type, associated_message_guid, "
                     "associated_message_type, attributedBody";
  std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  if (m.rowId) { cols += ", ROWID"; marks += ", ?"; }
  if (options_.balloonBundleId) { cols += ", balloon_bundle_id"; marks += ", ?"; }
  if (options_.payloadData) { cols += ", payload_data"; marks += ", ?"; }
  if (options_.destinationCallerId) { cols += ", destination_caller_id"; marks += ", ?"; }
  if (options_.account) { cols += ", account"; marks += ", ?"; }
  // A unique placeholder guid first; the real one may name the ROWID.
  static int64_t counter = 0;
  std::string tmpGuid = "tmp-" + std::to_string(++counter) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  {
    Stmt s(db_, "INSERT INTO message (" + cols + ") VALUES (" + marks + ")");
    s.t(m.guid ? *m.guid : tmpGuid).t(m.text).i(handleId).t(m.service).i(m.date).i(m.read ? 1 : 0).i(m.fromMe ? 1 : 0)
        .i(m.itemType).t(m.associatedGuid).i(m.associatedType).b(m.attributedBody);
    if (m.rowId) s.i(*m.rowId);
    if (options_.balloonBundleId) s.t(m.balloonBundleId);
    if (options_.payloadData) s.b(m.payload);
    if (options_.destinationCallerId) s.t(m.destinationCallerId);
    if (options_.account) s.t(m.account);
    s.step();
  }
  int64_t rowId = sqlite3_last_insert_rowid(db_);
  if (!m.guid) {
    Stmt s(db_, "UPDATE message SET guid = ? WHERE ROWID = ?");
    s.t("msg-" + std::to_string(rowId)).i(rowId).step();
  }
  if (m.chat) joinChat(rowId, m.chat);
  return rowId;
}

void FixtureDb::joinChat(int64_t messageRowId, int64_t chatRowId) {
  Stmt s(db_, "INSERT INTO chat_message_join (chat_id, message_id, message_date) "
              "VALUES (?, ?, (SELECT date FROM message WHERE ROWID = ?))");
  s.i(chatRowId).i(messageRowId).i(messageRowId).step();
}

int64_t FixtureDb::addAttachment(int64_t messageRowId, const Attachment& a) {
  std::string cols = "guid, filename, uti, mime_type, total_bytes, transfer_name";
  std::string marks = "?, ?, ?, ?, ?, ?";
  if (options_.transferState) { cols += ", transfer_state"; marks += ", ?"; }
  if (options_.isSticker) { cols += ", is_sticker"; marks += ", ?"; }
  {
    Stmt s(db_, "INSERT INTO attachment (" + cols + ") VALUES (" + marks + ")");
    s.t("att-" + std::to_string(messageRowId)).t(a.filename).t(a.uti).t(a.mime);
    if (a.totalBytes) s.i(*a.totalBytes); else s.null();
    s.t(a.transferName);
    if (options_.transferState) { if (a.transferState) s.i(*a.transferState); else s.null(); }
    if (options_.isSticker) s.i(a.sticker ? 1 : 0);
    s.step();
  }
  int64_t rowId = sqlite3_last_insert_rowid(db_);
  {
    Stmt s(db_, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
    s.i(messageRowId).i(rowId).step();
  }
  Stmt s(db_, "UPDATE message SET cache_has_attachments = 1 WHERE ROWID = ?");
  s.i(messageRowId).step();
  return rowId;
}

CallStoreFixture::CallStoreFixture(std::string path) : path_(std::move(path)) {
  db_ = openRW(path_);
  run(db_, "CREATE TABLE ZCALLRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZANSWERED INTEGER, "
           "ZORIGINATED INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT, ZADDRESS VARCHAR, ZSERVICE_PROVIDER VARCHAR)");
}

CallStoreFixture::~CallStoreFixture() {
  if (db_) sqlite3_close_v2(db_);
}

void CallStoreFixture::addCall(const std::optional<std::string>& address, double date, double duration,
                               bool originated, bool answered, const std::optional<std::string>& service) {
  Stmt s(db_, "INSERT INTO ZCALLRECORD (Z_ENT, ZANSWERED, ZORIGINATED, ZDATE, ZDURATION, ZADDRESS, ZSERVICE_PROVIDER) "
              "VALUES (2, ?, ?, ?, ?, ?, ?)");
  s.i(answered ? 1 : 0).i(originated ? 1 : 0).d(date).d(duration).t(address).t(service).step();
}

Bytes typedstreamString(std::string_view bytes) {
  Bytes out;
  size_t n = bytes.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 24)});
  }
  appendString(out, bytes);
  return out;
}

Bytes typedstreamBody(std::string_view text, std::string_view className) {
  Bytes out = {0x04, 0x0B};
  appendString(out, "streamtyped");
  out.insert(out.end(), {0x81, 0xE8, 0x03, 0x84, 0x01, 0x40});
  appendClass(out, "NSAttributedString");
  out.insert(out.end(), {0x84, 0x84});
  Bytes obj = typedstreamString("NSObject");
  out.insert(out.end(), obj.begin(), obj.end());
  out.insert(out.end(), {0x00, 0x85, 0x92});
  appendClass(out, className);
  out.insert(out.end(), {0x01, 0x94, 0x84, 0x01, 0x2B});
  Bytes s = typedstreamString(text);
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), {0x86, 0x84, 0x02, 0x69, 0x49, 0x01, 0x01, 0x92});
  appendClass(out, "NSDictionary");
  out.insert(out.end(), {0x00, 0x94, 0x84, 0x01, 0x69, 0x01, 0x92, 0x84, 0x96, 0x96});
  Bytes key = typedstreamString("__kIMMessagePartAttributeName");
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), {0x86, 0x92, 0x84, 0x84, 0x84});
  Bytes num = typedstreamString("NSNumber");
  out.insert(out.end(), num.begin(), num.end());
  out.insert(out.end(), {0x00, 0x84, 0x84, 0x07});
  appendString(out, "NSValue");
  out.insert(out.end(), {0x00, 0x94, 0x84, 0x01, 0x2A, 0x84, 0x99, 0x99, 0x00, 0x86, 0x86, 0x86});
  return out;
}

Bytes typedstreamBodyWithAttribute(std::string_view text, std::string_view name, std::string_view value) {
  Bytes out = typedstreamBody(text);
  out.resize(out.size() - 3);  // reopen the attribute dictionary
  out.insert(out.end(), {0x92, 0x84, 0x96, 0x96});
  Bytes k = typedstreamString(name);
  out.insert(out.end(), k.begin(), k.end());
  out.insert(out.end(), {0x86, 0x92, 0x84, 0x96, 0x96});
  Bytes v = typedstreamString(value);
  out.insert(out.end(), v.begin(), v.end());
  out.insert(out.end(), {0x86, 0x86, 0x86, 0x86});
  return out;
}

Bytes linkPreviewPayload(const std::vector<std::string>& objects, bool xml) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("$null"));
  for (const auto& o : objects) plist_array_append_item(array, plist_new_string(o.c_str()));
  plist_dict_set_item(root, "$objects", array);
  char* data = nullptr;
  uint32_t length = 0;
  if (xml) {
    plist_to_xml(root, &data, &length);
  } else {
    plist_to_bin(root, &data, &length);
  }
  Bytes out(data, data + length);
  std::free(data);
  plist_free(root);
  return out;
}

}  // namespace messagesd::testing
