// ChatStore: the query object over the Messages database. One store is made for each request
// (and each watch poll) over a fresh read-only connection and dropped afterwards; it never
// leaves the thread that made it. Every value from a client is a bound parameter. Each
// operation applies a Visibility before it returns a chat or a message.
//
// Foundations (chat_store.cc): dates, limits, the day window, participants, chat lookups,
// message rows and their JSON, reactions. Threads, history and search: chat_store_threads.cc.
// Incoming messages, own addresses and send targets: chat_store_incoming.cc. Attachment rows,
// entries and the confined lookup of one attachment: chat_store_attachments.cc.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/decoders.h"
#include "store/apple_time.h"
#include "store/attachment_ref.h"
#include "store/handles.h"
#include "store/sqlite_db.h"

namespace messagesd {

struct Caps {
  static constexpr int threads = 50;
  static constexpr int messages = 100;
  static constexpr int searchResults = 50;
  static constexpr int contacts = 10000;
  static constexpr int searchScan = 20000;
  static constexpr int textChars = 4000;
  static constexpr int watchBatch = 100;
  static constexpr int maxDays = 365;
  static constexpr int transcriptChars = 4000;
  // Most bytes read of a message's text and of its attributed body: 64 for each of textChars,
  // room for emoji sequences and combining marks and for the placeholders, white space and broken
  // sequences the tidy-up drops. A value within it is read whole and shows what it always did.
  // A longer one counts as cut: it shows at most textChars - 1 characters of the bytes read and
  // "…". That is exactly what the whole value shows whenever those bytes, tidied up, hold more
  // than textChars characters, since where a character ends depends only on what precedes it and
  // on the next code point. In a longer attributed body the text's string must start, and the
  // transcript lie wholly, within the bytes read.
  static constexpr int textReadBytes = 256 * 1024;
};

class ChatStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The addresses of link-preview payloads, in order (none for a payload without one).
  // Decodes link-preview payloads, each with its sender (Decoders::LinkPayload).
  using LinkDecoder = std::function<std::vector<std::optional<std::string>>(const std::vector<Decoders::LinkPayload>&)>;
  // A page's link previews are read within kLinkPageTime of being asked for, a preview in at most
  // kLinkPreviewTime (Decoders::linkUrls): a page opens at once whatever its senders' decoders do.
  static constexpr std::chrono::milliseconds kLinkPageTime{2000};
  static constexpr std::chrono::milliseconds kLinkPreviewTime{1000};
  // Link previews read by `decoders` with the store's own times.
  static LinkDecoder linksThrough(std::shared_ptr<Decoders> decoders);
  using Participants = std::map<int64_t, std::vector<std::string>>;

  struct ChatRow {
    int64_t rowId = 0;
    std::string guid;
    std::string identifier;
    std::optional<std::string> name;
    bool group = false;
    std::string service;
  };

  struct MessageRow {
    int64_t rowId = 0;
    std::string guid;
    int64_t date = 0;
    bool fromMe = false;
    bool read = false;
    std::optional<std::string> sender;
    std::string service;
    std::optional<std::string> text;
    bool hasAttachments = false;
    int64_t chatRowId = 0;
    std::optional<std::string> transcript;
    std::optional<std::string> link;
    // The link-preview payload whose address `link` will be, until `resolveLinks` decodes it.
    std::optional<std::string> linkPayload;
  };

  // Whose content a message carries, as the decoders tell senders apart: the handle that sent
  // it, the user for their own messages, or the message itself when it names no sender.
  static std::string senderOf(const MessageRow& message);

  struct AttachmentRow {
    int64_t messageId = 0;
    std::string name;
    std::optional<std::string> type;
    std::optional<int64_t> bytes;
    std::optional<std::string> filename;
    std::optional<int64_t> transferState;
    bool sticker = false;
    std::string kind;
  };

  struct IncomingBatch {
    std::vector<nlohmann::json> messages;
    int64_t cursor = 0;
  };

  struct SendTarget {
    std::optional<std::string> chat;         // a chat guid
    std::optional<std::string> participant;  // one of the user's own addresses
    std::string label;
  };

  // Opens `path` read-only; the open's HelperError passes through.
  ChatStore(const std::string& path, Clock now);
  // Over an open connection.
  ChatStore(std::unique_ptr<SQLiteDB> db, Clock now);

  SQLiteDB& db() { return *db_; }

  // ---- foundations ----
  // The nanosecond Messages date `days` (held to 1..365) before now.
  int64_t cutoff(int days) const;
  // Chat ROWID -> raw handle ids of its members, in handle ROWID order; loaded once.
  const Participants& participants();
  // The members of one chat (empty when none).
  const std::vector<std::string>& participantsOf(int64_t chatRowId);
  std::optional<ChatRow> chatByRowId(int64_t rowId);
  // By guid or chat identifier; a guid match wins.
  std::optional<ChatRow> chatById(const std::string& id);
  // The one-to-one chats with a person, newest activity first.
  std::vector<ChatRow> directChats(const std::string& handle);
  // Decodes columns 0-5 of the chat select list.
  static ChatRow chatRow(const Row& row);
  // When a row's link preview is decoded: at once, or later with the rest of its page.
  enum class Links { now, later };
  // Decodes a row of `messageColumns()`, reading at most Caps::textReadBytes of its text and of
  // its attributed body, and of a link preview's payload at most the bound LinkPreview reads.
  // With Links::later a link preview's payload is kept for `resolveLinks`.
  MessageRow messageRow(const Row& row, Links links = Links::now);
  // Decodes the link previews of `rows` (all of one page at once) into their `link`.
  void resolveLinks(const std::vector<MessageRow*>& rows);
  // Link previews are decoded by `decoder`; by default in this process's decoder processes.
  void setLinkDecoder(LinkDecoder decoder) { linkDecoder_ = std::move(decoder); }
  static nlohmann::json messageJSON(const MessageRow& message, const ChatRow* chat,
                                    const std::vector<nlohmann::json>& attachments,
                                    const std::vector<nlohmann::json>& reactions);
  static nlohmann::json chatJSON(const ChatRow& chat, const std::vector<std::string>& participants);
  // The reactions in `chats` since `since` that are aimed at the messages whose guids are
  // `targets`: target guid -> [{"by","kind"}], folded oldest first.
  std::map<std::string, std::vector<nlohmann::json>> reactions(const std::vector<int64_t>& chats, int64_t since,
                                                               const std::set<std::string, std::less<>>& targets,
                                                               const Visibility& visibility);
  const std::set<std::string>& messageCols();
  const std::set<std::string>& attachmentCols();
  // The select list of a message row. The text and the attributed body are given by their types
  // alone, which SQLite tells without loading them; `messageRow` reads what it needs of them.
  const std::string& messageColumns();
  // True when the chat passes `visibility` with its own participants.
  bool visible(const ChatRow& chat, const Visibility& visibility);

  // ---- threads, history, search ----
  std::vector<nlohmann::json> recentThreads(int limit, int days, const Visibility& visibility, bool unreadOnly);
  nlohmann::json readThread(const std::optional<std::string>& chatId, const std::optional<std::string>& handle,
                            int limit, std::optional<int64_t> before, int days, const Visibility& visibility);
  std::vector<nlohmann::json> search(const std::string& query, int days, int limit, const Visibility& visibility);
  // The statement of one readThread page over `chats` chats, bound with their ROWIDs, the
  // cutoff, `before` when given and the page size.
  std::string threadPageQuery(size_t chats, bool before);

  // ---- incoming, own addresses, send targets ----
  int64_t maxRowId();
  IncomingBatch incoming(int64_t since, int maxAgeSec, const Visibility& visibility);
  std::vector<std::string> selfHandles();
  SendTarget sendTarget(const std::optional<std::string>& chatId, const std::optional<std::string>& handle,
                        const Visibility& visibility);

  // ---- attachments ----
  std::map<int64_t, std::vector<AttachmentRow>> attachmentRows(const std::vector<int64_t>& messageIds);
  std::map<int64_t, std::vector<nlohmann::json>> attachments(const std::vector<int64_t>& messageIds);
  AttachmentRef attachment(int64_t messageId, int index, int days, const Visibility& visibility,
                           const std::vector<std::string>& roots);
  // `filename` with a leading "~" expanded from HOME, when a file exists there.
  static std::optional<std::string> localPath(const std::optional<std::string>& filename);

  // The message source of every message query.
  static constexpr const char* kMessageSource =
      "FROM message m JOIN chat_message_join cmj ON cmj.message_id = m.ROWID LEFT JOIN handle h ON h.ROWID = m.handle_id";

 private:
  double nowUnix() const;
  // True when chat_message_join.message_id has integer affinity.
  bool joinIdsAreIntegers();
  // "?,?,…" for an IN list of n bound values.
  static std::string placeholders(size_t n);

  std::unique_ptr<SQLiteDB> db_;
  Clock now_;
  std::optional<std::set<std::string>> messageCols_;
  std::optional<std::set<std::string>> attachmentCols_;
  std::optional<Participants> participants_;
  std::optional<std::string> messageColumns_;
  std::optional<bool> joinIdsAreIntegers_;
  LinkDecoder linkDecoder_;
};

}  // namespace messagesd
