/*
 * Builds the query layer over the Messages database: chat and message lookups, their decoding into
 * ChatRow and MessageRow, their JSON form, and the folding of reactions. Column lists, participant
 * maps and table layouts are loaded lazily into optional members on first use and then reused for
 * the store's lifetime. A message row is read in two steps. `messageColumns` selects only the
 * types of the text and attributed body, and `messageRow` then reads bounded prefixes of those
 * values through `db_->prefix`. Link-preview payloads can be held back and decoded for a whole
 * page in one `resolveLinks` call.
 */
#include "store/chat_store.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "base/text.h"
#include "content/link_preview.h"
#include "decoder/decoders.h"
#include "store/typedstream.h"

namespace messagesd {
namespace {

using nlohmann::json;

// The order here fixes the indexes `chatRow` reads (0 to 5); `directChats` writes the same six
// columns out by hand.
constexpr const char* kChatColumns = "ROWID, guid, chat_identifier, display_name, style, service_name";

}  // namespace

ChatStore::ChatRow ChatStore::chatRow(const Row& r) {
  ChatStore::ChatRow c;
  c.rowId = r.integer(0);
  c.guid = r.text(1).value_or("");
  c.identifier = r.text(2).value_or("");
  c.name = r.text(3);
  if (c.name && c.name->empty()) c.name.reset();
  // Only style 43 sets `group`; any other value reads as a one-to-one chat, which is also the
  // style `directChats` excludes.
  c.group = r.integer(4) == 43;
  c.service = r.text(5).value_or("");
  return c;
}

namespace {

const std::map<int64_t, std::string>& reactionKinds() {
  // Kinds are keyed by the adding type; `reactions` maps a type of 3000 or more back onto this
  // table by subtracting 1000.
  static const std::map<int64_t, std::string> kinds = {
      {2000, "loved"}, {2001, "liked"}, {2002, "disliked"}, {2003, "laughed"},
      {2004, "emphasized"}, {2005, "questioned"}, {2006, "reacted"},
  };
  return kinds;
}

// The guid of the message a reaction's associated guid names: its last non-empty piece between
// '/'s (the whole text when it has none), without a leading "bp:".
std::string_view reactionTarget(std::string_view associated) {
  std::string_view target = associated;
  std::string_view rest = associated;
  // Empty pieces never replace the target. For example, "a/b/" gives pieces "a", "b" and "", so
  // the result is "b"; "bp:x" with no slash gives "x".
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) target = piece;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (target.starts_with("bp:")) target.remove_prefix(3);
  return target;
}

}  // namespace

std::string ChatStore::placeholders(size_t n) {
  std::string s;
  // For example, n = 3 gives "?,?,?", and n = 0 gives an empty string.
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

ChatStore::ChatStore(const std::string& path, Clock now)
    : db_(std::make_unique<SQLiteDB>(path)), now_(std::move(now)) {}

ChatStore::ChatStore(std::unique_ptr<SQLiteDB> db, Clock now) : db_(std::move(db)), now_(std::move(now)) {}

double ChatStore::nowUnix() const {
  // An empty Clock falls back to the system clock, so tests can pin "now" while production passes
  // nothing.
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

int64_t ChatStore::cutoff(int days) const {
  // For example, days = 0 becomes 1 and days = 1000 becomes Caps::maxDays (365) before the window
  // is subtracted from now.
  int d = std::clamp(days, 1, Caps::maxDays);
  return AppleTime::appleNanos(nowUnix() - d * 86400.0);
}

const ChatStore::Participants& ChatStore::participants() {
  // The map is built once per store; the returned reference stays valid because `participants_` is
  // not reassigned afterwards.
  if (participants_) return *participants_;
  Participants map;
  db_->query("SELECT chj.chat_id, h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID = chj.handle_id "
             "ORDER BY chj.chat_id, h.ROWID",
             {}, [&](const Row& r) {
               // Chats with no handle rows get no entry, and null handle ids are skipped rather
               // than stored.
               if (auto id = r.text(1)) map[r.integer(0)].push_back(*id);
             });
  participants_ = std::move(map);
  return *participants_;
}

const std::vector<std::string>& ChatStore::participantsOf(int64_t chatRowId) {
  // A static empty vector lets a chat without members return a reference that outlives the call.
  static const std::vector<std::string> kNone;
  const auto& map = participants();
  auto it = map.find(chatRowId);
  return it == map.end() ? kNone : it->second;
}

bool ChatStore::visible(const ChatRow& chat, const Visibility& visibility) {
  return visibility.shows(chat.guid, participantsOf(chat.rowId));
}

std::optional<ChatStore::ChatRow> ChatStore::chatByRowId(int64_t rowId) {
  std::optional<ChatRow> found;
  db_->query(std::string("SELECT ") + kChatColumns + " FROM chat WHERE ROWID = ?", {rowId},
             [&](const Row& r) { found = chatRow(r); });
  return found;
}

std::optional<ChatStore::ChatRow> ChatStore::chatById(const std::string& id) {
  std::optional<ChatRow> found;
  // When one chat's guid and another's identifier both equal `id`, ordering by (guid = ?) DESC
  // puts the guid match first.
  db_->query(std::string("SELECT ") + kChatColumns +
                 " FROM chat WHERE guid = ? OR chat_identifier = ? ORDER BY (guid = ?) DESC LIMIT 1",
             {id, id, id}, [&](const Row& r) { found = chatRow(r); });
  return found;
}

std::vector<ChatStore::ChatRow> ChatStore::directChats(const std::string& handle) {
  std::string k = Handles::key(handle);
  std::vector<std::pair<ChatRow, int64_t>> rows;
  db_->query(std::string("SELECT c.ROWID, c.guid, c.chat_identifier, c.display_name, c.style, c.service_name,\n"
                         "       (SELECT MAX(") +
                 kDateExpr +
                 ") FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id WHERE cmj.chat_id = c.ROWID)\n"
                 "FROM chat c WHERE c.style != 43",
             {}, [&](const Row& r) { rows.emplace_back(chatRow(r), r.isNull(6) ? 0 : r.integer(6)); });
  std::vector<std::pair<ChatRow, int64_t>> kept;
  for (auto& [chat, last] : rows) {
    const auto& members = participantsOf(chat.rowId);
    // A chat counts as direct with the person when its identifier has the same key, or when it has
    // exactly one member and that member has the key.
    if (Handles::key(chat.identifier) == k || (members.size() == 1 && Handles::key(members[0]) == k)) {
      kept.emplace_back(std::move(chat), last);
    }
  }
  // Newest activity first; stable_sort keeps the query's order among chats with equal dates.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<ChatRow> out;
  for (auto& [chat, last] : kept) out.push_back(std::move(chat));
  return out;
}

const std::set<std::string>& ChatStore::messageCols() {
  // The column set is read once per store and used to choose between optional columns and NULL
  // fillers.
  if (!messageCols_) messageCols_ = db_->columns("message");
  return *messageCols_;
}

const std::set<std::string>& ChatStore::attachmentCols() {
  if (!attachmentCols_) attachmentCols_ = db_->columns("attachment");
  return *attachmentCols_;
}

const std::string& ChatStore::messageColumns() {
  if (!messageColumns_) {
    const auto& cols = messageCols();
    // Missing optional columns are replaced by NULL, so `messageRow` can always read the bundle id
    // at index 11 and the payload type at index 12.
    messageColumns_ = std::string(
                          "m.ROWID, m.guid, m.date, m.is_from_me, m.is_read, h.id, m.service, typeof(m.text), "
                          "typeof(m.attributedBody), m.cache_has_attachments, cmj.chat_id, ") +
                      (cols.count("balloon_bundle_id") ? "m.balloon_bundle_id" : "NULL") + ", " +
                      (cols.count("payload_data") ? "typeof(m.payload_data)" : "NULL");
  }
  return *messageColumns_;
}

namespace {

// What a message shows of a text: tidied up and held to `max` characters. A text the read cut
// short counts as longer than `max`.
std::optional<std::string> shown(const std::optional<std::string>& raw, bool cut, int max) {
  auto t = text::cleanText(raw);
  if (!t) return std::nullopt;
  if (!cut) return text::limitCharacters(*t, static_cast<size_t>(max));
  // A cut text shows max - 1 characters plus the ellipsis. For example, max 4000 gives 3999
  // characters and "…", so it always reads as longer than an uncut text held to max.
  return text::prefixCharacters(*t, static_cast<size_t>(max - 1)) + std::string(text::kEllipsis);
}

}  // namespace

ChatStore::MessageRow ChatStore::messageRow(const Row& r, Links links) {
  MessageRow m;
  m.rowId = r.integer(0);
  auto read = [&](int column, const char* name) -> std::optional<ValuePrefix> {
    // Column 7 and column 8 hold typeof() results; "null" means the value is absent and no bytes
    // are read.
    if (r.text(column) == std::optional<std::string>("null")) return std::nullopt;
    return db_->prefix("message", name, m.rowId, Caps::textReadBytes);
  };
  auto raw = read(7, "text");
  auto body = read(8, "attributedBody");
  std::span<const uint8_t> bodyBytes;
  if (body) bodyBytes = {reinterpret_cast<const uint8_t*>(body->bytes.data()), body->bytes.size()};
  if (raw) {
    // A cut read goes through withoutCutCodePoint before UTF-8 repair; an uncut read is repaired
    // as it stands.
    std::string_view bytes = raw->cut() ? text::withoutCutCodePoint(raw->bytes) : std::string_view(raw->bytes);
    m.text = shown(text::repairUtf8(bytes), raw->cut(), Caps::textChars);
  }
  // The attributed body is only a fallback when the plain text column gave no text after tidying.
  if (!m.text && body) {
    if (auto t = Typedstream::text(bodyBytes, body->cut())) m.text = shown(t->value, t->cut, Caps::textChars);
  }
  m.guid = r.text(1).value_or("");
  m.date = r.integer(2);
  m.fromMe = r.integer(3) != 0;
  m.read = r.integer(4) != 0;
  // The sender comes from a LEFT JOIN, so even an incoming message may have no sender.
  if (!m.fromMe) m.sender = r.text(5);
  m.service = r.text(6).value_or("");
  m.hasAttachments = r.integer(9) != 0;
  m.chatRowId = r.integer(10);
  if (body) {
    // The transcript is never treated as cut; it is only held to Caps::transcriptChars.
    m.transcript = shown(Typedstream::attribute("IMAudioTranscription", bodyBytes), false, Caps::transcriptChars);
  }
  // A payload is fetched only for URL balloon messages whose text does not already hold a "://"
  // address.
  if (r.text(11) == std::optional<std::string>("com.apple.messages.URLBalloonProvider") &&
      (!m.text || m.text->find("://") == std::string::npos)) {
    // A payload over the bound gives no link, so only the bound and one byte more are read.
    const std::optional<std::string> payloadType = r.text(12);
    std::optional<ValuePrefix> payload;
    if (payloadType && *payloadType != "null")
      payload = db_->prefix("message", "payload_data", m.rowId, LinkPreview::maxPayloadBytes + 1);
    // Reading one byte past the bound makes an oversized payload show up as cut, and then it is
    // dropped instead of decoded.
    if (payload && !payload->cut() && !payload->bytes.empty()) m.linkPayload = std::move(payload->bytes);
  }
  // With Links::later the payload stays in `linkPayload` until the caller passes the whole page to
  // `resolveLinks`.
  if (links == Links::now) resolveLinks({&m});
  return m;
}

ChatStore::LinkDecoder ChatStore::linksThrough(std::shared_ptr<Decoders> decoders) {
  // The lambda holds the shared_ptr, so the decoders live as long as any copy of the returned
  // LinkDecoder.
  return [decoders = std::move(decoders)](const std::vector<Decoders::LinkPayload>& payloads) {
    return decoders->linkUrls(payloads, kLinkPreviewTime, kLinkPageTime);
  };
}

namespace {

std::vector<std::optional<std::string>> decodeInDecoders(const std::vector<Decoders::LinkPayload>& payloads) {
  return Decoders::shared()->linkUrls(payloads, ChatStore::kLinkPreviewTime, ChatStore::kLinkPageTime);
}

}  // namespace

std::string ChatStore::senderOf(const MessageRow& message) {
  if (message.fromMe) return "me";
  // The handle exactly as stored: the contact-matching key keeps a number's last ten digits only,
  // and would give two people one decoder.
  if (message.sender && !message.sender->empty()) return "handle:" + *message.sender;
  return "message:" + std::to_string(message.rowId);
}

void ChatStore::resolveLinks(const std::vector<MessageRow*>& rows) {
  std::vector<MessageRow*> previews;
  std::vector<Decoders::LinkPayload> payloads;
  for (MessageRow* m : rows) {
    if (!m->linkPayload) continue;
    previews.push_back(m);
    payloads.push_back({*m->linkPayload, senderOf(*m)});
  }
  if (payloads.empty()) return;
  // A decoder set through setLinkDecoder takes priority; otherwise the process-wide
  // Decoders::shared() is used with the store's time limits.
  std::vector<std::optional<std::string>> urls = (linkDecoder_ ? linkDecoder_ : decodeInDecoders)(payloads);
  for (size_t i = 0; i < previews.size(); ++i) {
    // Results match `previews` by position; if fewer URLs come back, the remaining previews get no
    // link. Every payload is dropped either way.
    if (i < urls.size()) previews[i]->link = std::move(urls[i]);
    previews[i]->linkPayload.reset();
  }
}

json ChatStore::messageJSON(const MessageRow& m, const ChatRow* chat, const std::vector<json>& attachments,
                            const std::vector<json>& reactions) {
  // Optional fields appear only when present, and "read" is written only for incoming messages.
  json o = {
      {"id", m.rowId}, {"guid", m.guid}, {"date", AppleTime::iso(m.date)}, {"fromMe", m.fromMe}, {"service", m.service},
  };
  if (m.sender) o["from"] = *m.sender;
  if (m.text) o["text"] = *m.text;
  if (m.transcript) o["transcript"] = *m.transcript;
  if (m.link) o["link"] = *m.link;
  if (!m.fromMe) o["read"] = m.read;
  if (!attachments.empty()) o["attachments"] = attachments;
  if (!reactions.empty()) o["reactions"] = reactions;
  if (chat) {
    o["chatId"] = chat->guid;
    if (chat->group) o["group"] = true;
    if (chat->name) o["chatName"] = *chat->name;
  }
  return o;
}

json ChatStore::chatJSON(const ChatRow& chat, const std::vector<std::string>& participants) {
  json o = {{"chatId", chat.guid}, {"group", chat.group}, {"participants", participants}, {"service", chat.service}};
  if (chat.name) o["name"] = *chat.name;
  return o;
}

std::map<std::string, std::vector<json>> ChatStore::reactions(const std::vector<int64_t>& chats, int64_t since,
                                                              const std::set<std::string, std::less<>>& targets,
                                                              const Visibility& visibility) {
  // No chats or no targets means no possible match, so the database is not queried.
  if (chats.empty() || targets.empty()) return {};
  // Arguments are the chat ROWIDs, then `since`, matching the placeholders of `window`; the JSON
  // id list is appended later for the second query.
  SqlArgs args(chats.begin(), chats.end());
  args.emplace_back(since);
  const std::string window = "\nWHERE cmj.chat_id IN (" + placeholders(chats.size()) +
                             ") AND m.associated_message_type BETWEEN 2000 AND 3999 AND " + kDateExpr + " >= ?";
  // A target is the last piece of a text, which no index can look up: the window's reactions are
  // looked at once, unsorted, and only the ROWIDs of those aimed at `targets` are kept, so that
  // only they are sorted and folded.
  std::string aimed = "[";
  db_->query(std::string("SELECT m.ROWID, m.associated_message_guid\nFROM message m JOIN chat_message_join cmj ON "
                         "cmj.message_id = m.ROWID") +
                 window,
             args, [&](const Row& r) {
               auto associated = r.text(1);
               if (!associated || !targets.contains(reactionTarget(*associated))) return;
               // `aimed` grows as a JSON array of ROWIDs, such as "[12,15]"; a size of 1 (just
               // "[") means nothing matched.
               if (aimed.size() > 1) aimed += ',';
               aimed += std::to_string(r.integer(0));
             });
  if (aimed.size() == 1) return {};
  aimed += ']';
  // Both queries share the window's arguments, so the id list goes last to fill the json_each
  // placeholder.
  args.emplace_back(std::move(aimed));

  std::map<std::string, std::vector<std::pair<std::string, std::string>>> folded;
  // Ordering by date, then ROWID, replays the reactions in time order, so later adds and removals
  // override earlier ones.
  db_->query(std::string("SELECT m.associated_message_guid, m.associated_message_type, m.is_from_me, h.id\n") +
                 kMessageSource + window + "\nAND m.ROWID IN (SELECT value FROM json_each(?))\nORDER BY m.date, m.ROWID",
             args, [&](const Row& r) {
               auto associated = r.text(0);
               if (!associated) return;
               // The row may have changed since it was picked.
               auto target = targets.find(reactionTarget(*associated));
               if (target == targets.end()) return;
               std::string by;
               if (r.integer(2) != 0) {
                 by = "me";
               } else {
                 by = r.text(3).value_or("someone");
                 // Your own reactions are never filtered out. A reaction without a handle id is
                 // attributed to "someone" and then checked against the block list like any other
                 // sender.
                 if (visibility.blocks(by)) return;
               }
               int64_t type = r.integer(1);
               const auto& kinds = reactionKinds();
               // For example, 2001 looks up "liked" directly, while 3001 looks up 2001; types
               // outside 2000 to 2006 after this shift are dropped.
               auto kind = kinds.find(type < 3000 ? type : type - 1000);
               if (kind == kinds.end()) return;
               auto& list = folded[*target];
               // Erasing first keeps each (by, kind) pair once per target. For example, 2001 by
               // "me" adds ("me","liked"), and a later 3001 by "me" removes it without adding
               // anything.
               std::erase_if(list, [&](const auto& e) { return e.first == by && e.second == kind->second; });
               if (type < 3000) list.emplace_back(by, kind->second);
             });
  std::map<std::string, std::vector<json>> out;
  // Targets come out in guid order because `folded` is a std::map.
  for (auto& [target, list] : folded) {
    auto& entries = out[target];
    for (auto& [by, kind] : list) entries.push_back({{"by", by}, {"kind", kind}});
  }
  return out;
}

}  // namespace messagesd
