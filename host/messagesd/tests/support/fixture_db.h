// Builders of the files zelk-messages reads, for tests and fuzzers: Messages databases with the
// tables and columns the chat store queries (optional columns present or absent), call-history
// stores, attributed bodies laid out as typedstream archives and link-preview property lists.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/attachment_fixtures.h"

namespace messagesd::testing {

using Bytes = std::vector<uint8_t>;

// A fresh folder, removed with everything in it on destruction.
using TempDir = testing_support::TempDir;

// The fixed "now" of store tests: 2025-03-01T12:00:00Z, and Messages nanosecond dates
// relative to it.
inline constexpr double kNowUnix = 1740830400.0;
inline std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(kNowUnix)));
}
inline int64_t nanosAgo(double seconds) {
  return static_cast<int64_t>((kNowUnix - seconds - 978307200.0) * 1e9);
}
// A Messages date `seconds` before the clock's real now: for a real server, whose window of days
// counts from its own clock.
inline int64_t nanosBeforeNow(double seconds) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>((now - seconds - 978307200.0) * 1e9);
}

// Runs `body` in a forked child and returns what it returned; a thrown exception comes back as
// "error: <what()>".
std::string runInChild(const std::function<std::string()>& body);

// runInChild, with root dropped to nobody/nogroup in the child first. Used where file
// permissions matter: root ignores them.
std::string runAsNobody(const std::function<std::string()>& body);

// Which optional columns a Messages database has.
struct FixtureOptions {
  bool balloonBundleId = true;     // message.balloon_bundle_id
  bool payloadData = true;         // message.payload_data
  bool destinationCallerId = true; // message.destination_caller_id
  bool account = true;             // message.account
  bool transferState = true;       // attachment.transfer_state
  bool isSticker = true;           // attachment.is_sticker
  bool wal = false;                // journal_mode = WAL
};

// A Messages database written through SQLite's own read-write interface.
class FixtureDb {
 public:
  static constexpr int kGroup = 43;
  static constexpr int kDirect = 45;

  struct Chat {
    std::string guid{};
    std::string identifier{};
    std::optional<std::string> displayName{};
    int style = kDirect;
    std::string service = "iMessage";
    std::vector<std::string> handles{};  // participants, in this order (handle rows made as needed)
  };

  struct Message {
    int64_t chat = 0;                       // chat ROWID (0: joined to no chat)
    std::optional<int64_t> rowId{};           // explicit ROWID; next free one otherwise
    std::optional<std::string> guid{};        // "msg-<ROWID>" otherwise
    std::optional<std::string> text{};
    std::optional<Bytes> attributedBody{};
    int64_t date = 0;                       // as stored (seconds or nanoseconds since 2001)
    bool fromMe = false;
    bool read = true;
    std::optional<std::string> sender{};      // handle id (a handle row is made as needed)
    std::string service = "iMessage";
    int64_t itemType = 0;
    int64_t associatedType = 0;
    std::optional<std::string> associatedGuid{};
    std::optional<std::string> balloonBundleId{};
    std::optional<Bytes> payload{};
    std::optional<std::string> destinationCallerId{};
    std::optional<std::string> account{};
  };

  struct Attachment {
    std::optional<std::string> transferName{};
    std::optional<std::string> filename{};
    std::optional<std::string> mime{};
    std::optional<std::string> uti{};
    std::optional<int64_t> totalBytes{};
    std::optional<int64_t> transferState{};
    bool sticker = false;
  };

  explicit FixtureDb(std::string path, FixtureOptions options = {});
  ~FixtureDb();
  FixtureDb(const FixtureDb&) = delete;
  FixtureDb& operator=(const FixtureDb&) = delete;

  const std::string& path() const { return path_; }
  // The ROWID of the handle with this id, made when missing.
  int64_t handle(const std::string& id);
  int64_t addChat(const Chat& chat);
  int64_t addMessage(const Message& message);
  // Joins an existing message to one more chat.
  void joinChat(int64_t messageRowId, int64_t chatRowId);
  // Adds an attachment to a message and marks the message as having attachments.
  int64_t addAttachment(int64_t messageRowId, const Attachment& attachment);
  // Any statement, for cases the builders do not cover.
  void exec(const std::string& sql);
  // Closes the connection (a WAL database then keeps no -wal/-shm unless told otherwise).
  void close();

 private:
  std::string path_;
  FixtureOptions options_;
  sqlite3* db_ = nullptr;
};

// A call-history store with the ZCALLRECORD table.
class CallStoreFixture {
 public:
  explicit CallStoreFixture(std::string path);
  ~CallStoreFixture();
  CallStoreFixture(const CallStoreFixture&) = delete;
  CallStoreFixture& operator=(const CallStoreFixture&) = delete;
  // `date` in seconds since 2001-01-01; `service` NULL when absent.
  void addCall(const std::optional<std::string>& address, double date, double duration, bool originated,
               bool answered, const std::optional<std::string>& service);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// The length prefix of a typedstream string followed by its bytes.
Bytes typedstreamString(std::string_view bytes);
// An attributed body holding `text` after the class name `className` ("NSString" or
// "NSMutableString"), laid out as the archiver writes it.
Bytes typedstreamBody(std::string_view text, std::string_view className = "NSString");
// The same, with an attribute `name` whose value is `value` (such as a voice transcript).
Bytes typedstreamBodyWithAttribute(std::string_view text, std::string_view name, std::string_view value);
// A keyed-archive property list whose "$objects" array holds these texts after "$null".
Bytes linkPreviewPayload(const std::vector<std::string>& objects, bool xml = false);

}  // namespace messagesd::testing
