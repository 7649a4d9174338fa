// Threads, thread history and search of the chat store.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/helper_error.h"
#include "base/text.h"
#include "store/chat_store.h"

namespace messagesd {
namespace {

using nlohmann::json;

}  // namespace

std::vector<json> ChatStore::recentThreads(int limit, int days, const Visibility& visibility, bool unreadOnly) {
  int64_t c = cutoff(days);
  participants();
  size_t n = static_cast<size_t>(std::clamp(limit, 1, Caps::threads));
  struct Entry {
    ChatRow chat;
    int64_t last;
    int64_t unread;
  };
  std::vector<Entry> collected;
  db_->query(std::string("SELECT c.ROWID, c.guid, c.chat_identifier, c.display_name, c.style, c.service_name,\n"
                         "       MAX(") +
                 kDateExpr +
                 ") AS last,\n"
                 "       SUM(CASE WHEN m.is_from_me = 0 AND m.is_read = 0 AND m.item_type = 0 AND "
                 "m.associated_message_type = 0 THEN 1 ELSE 0 END)\n"
                 "FROM chat c JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID JOIN message m ON m.ROWID = "
                 "cmj.message_id\nWHERE " +
                 kDateExpr + " >= ? AND m.item_type = 0\nGROUP BY c.ROWID ORDER BY last DESC LIMIT 500",
             {c}, [&](const Row& r) {
               if (collected.size() >= n) return;
               ChatRow chat = chatRow(r);
               int64_t unread = r.integer(7);
               if (unreadOnly && unread == 0) return;
               if (!visible(chat, visibility)) return;
               collected.push_back({std::move(chat), r.integer(6), unread});
             });
  // Each thread's last message first, then all their link previews at once.
  std::vector<std::optional<MessageRow>> lasts(collected.size());
  for (size_t i = 0; i < collected.size(); ++i) {
    db_->query("SELECT " + messageColumns() + " " + kMessageSource +
                   "\nWHERE cmj.chat_id = ? AND m.associated_message_type = 0 AND m.item_type = 0 "
                   "ORDER BY m.date DESC, m.ROWID DESC LIMIT 10",
               {collected[i].chat.rowId}, [&](const Row& r) {
                 if (lasts[i]) return;
                 MessageRow m = messageRow(r, Links::later);
                 if (m.sender && visibility.blocks(*m.sender)) return;
                 lasts[i] = std::move(m);
               });
  }
  std::vector<MessageRow*> rows;
  for (auto& m : lasts) {
    if (m) rows.push_back(&*m);
  }
  resolveLinks(rows);
  std::vector<json> threads;
  for (size_t i = 0; i < collected.size(); ++i) {
    const Entry& e = collected[i];
    json o = chatJSON(e.chat, participantsOf(e.chat.rowId));
    o["lastDate"] = AppleTime::iso(e.last);
    o["unread"] = e.unread;
    if (const std::optional<MessageRow>& m = lasts[i]) {
      json j = messageJSON(*m, nullptr, {}, {});
      if (!m->text && m->hasAttachments) j["text"] = "[attachment]";
      o["last"] = std::move(j);
    }
    threads.push_back(std::move(o));
  }
  return threads;
}

bool ChatStore::joinIdsAreIntegers() {
  if (!joinIdsAreIntegers_) {
    bool integers = false;
    db_->query("SELECT type FROM pragma_table_info('chat_message_join') WHERE name = 'message_id'", {},
               [&](const Row& r) { integers = text::lower(r.text(0).value_or("")).find("int") != std::string::npos; });
    joinIdsAreIntegers_ = integers;
  }
  return *joinIdsAreIntegers_;
}

std::string ChatStore::threadPageQuery(size_t chats, bool before) {
  // cmj.message_id equals m.ROWID on every joined row, and in a column of integer affinity it is
  // stored as that same integer, so both orders give the same rows; only the join table's order
  // lets SQLite walk its primary key (chat_id, message_id) backwards within a chat instead of
  // sorting every message of the chat. A declared type without that affinity could hold the id
  // as text, which sorts apart from the numbers.
  const char* order = joinIdsAreIntegers() ? "cmj.message_id" : "m.ROWID";
  return "SELECT " + messageColumns() + " " + kMessageSource + "\nWHERE cmj.chat_id IN (" + placeholders(chats) +
         ") AND m.associated_message_type = 0 AND m.item_type = 0 AND " + kDateExpr + " >= ?\n" +
         (before ? "AND m.ROWID < ?" : "") + "\nORDER BY " + order + " DESC LIMIT ?";
}

json ChatStore::readThread(const std::optional<std::string>& chatId, const std::optional<std::string>& handle,
                           int limit, std::optional<int64_t> before, int days, const Visibility& visibility) {
  int64_t c = cutoff(days);
  participants();
  int64_t n = std::clamp(limit, 1, Caps::messages);
  std::vector<ChatRow> candidates;
  if (text::present(chatId)) {
    auto chat = chatById(*chatId);
    if (!chat) throw HelperError("not_found", "no chat " + *chatId);
    candidates.push_back(std::move(*chat));
  } else if (text::present(handle)) {
    candidates = directChats(*handle);
    if (candidates.empty()) throw HelperError("not_found", "no conversation with " + *handle);
  } else {
    throw HelperError("bad_request", "give chatId or handle");
  }
  std::vector<ChatRow> kept;
  for (auto& chat : candidates) {
    if (visible(chat, visibility)) kept.push_back(std::move(chat));
  }
  if (kept.empty()) throw HelperError("not_found", "that conversation is hidden by the allow/block lists");

  // A page is the n highest ROWIDs below `before`, shown in date order. Choosing the page by
  // ROWID (the cursor clients pass back) and not by date gives every message exactly once even
  // where ROWID order and date order disagree (merged chats, history synced later).
  SqlArgs args;
  for (const auto& chat : kept) args.emplace_back(chat.rowId);
  args.emplace_back(c);
  if (before) args.emplace_back(*before);
  args.emplace_back(n);
  std::vector<MessageRow> listed;
  std::unordered_set<int64_t> seen;
  int64_t rows = 0;
  int64_t lowest = 0;
  db_->query(threadPageQuery(kept.size(), before.has_value()), args, [&](const Row& r) {
    MessageRow m = messageRow(r, Links::later);
    ++rows;
    lowest = m.rowId;
    // A message joined to two of the kept chats is listed once.
    if (!seen.insert(m.rowId).second) return;
    if (m.sender && visibility.blocks(*m.sender)) return;
    listed.push_back(std::move(m));
  });
  std::stable_sort(listed.begin(), listed.end(), [](const MessageRow& a, const MessageRow& b) {
    int64_t da = AppleTime::normalized(a.date), db = AppleTime::normalized(b.date);
    return da != db ? da < db : a.rowId < b.rowId;
  });

  std::vector<MessageRow*> page;
  for (auto& m : listed) page.push_back(&m);
  resolveLinks(page);

  std::vector<int64_t> withAttachments;
  for (const auto& m : listed) {
    if (m.hasAttachments) withAttachments.push_back(m.rowId);
  }
  auto entries = attachments(withAttachments);
  std::vector<int64_t> chatIds;
  for (const auto& chat : kept) chatIds.push_back(chat.rowId);
  std::set<std::string, std::less<>> guids;
  for (const auto& m : listed) guids.insert(m.guid);
  int64_t since = listed.empty() ? c : AppleTime::normalized(listed.front().date);
  auto folded = reactions(chatIds, since, guids, visibility);

  json messages = json::array();
  static const std::vector<json> kNone;
  for (const auto& m : listed) {
    auto a = entries.find(m.rowId);
    auto re = folded.find(m.guid);
    messages.push_back(messageJSON(m, nullptr, a == entries.end() ? kNone : a->second,
                                   re == folded.end() ? kNone : re->second));
  }
  std::set<std::string> everyone;
  for (const auto& chat : kept) {
    const auto& members = participantsOf(chat.rowId);
    everyone.insert(members.begin(), members.end());
  }
  json result = chatJSON(kept.front(), std::vector<std::string>(everyone.begin(), everyone.end()));
  result["messages"] = std::move(messages);
  // A full page from the database has older messages behind it, also when some of its rows
  // were hidden: the cursor is the lowest ROWID the page covered.
  if (rows == n) result["before"] = lowest;
  return result;
}

std::vector<json> ChatStore::search(const std::string& query, int days, int limit, const Visibility& visibility) {
  std::string q = text::trim(query);
  if (text::characterCount(q) < 2) throw HelperError("bad_request", "search for at least 2 characters");
  int64_t c = cutoff(days);
  participants();
  size_t n = static_cast<size_t>(std::clamp(limit, 1, Caps::searchResults));
  std::string folded = text::fold(q);
  std::map<int64_t, ChatRow> chats;
  std::vector<std::pair<MessageRow, const ChatRow*>> found;
  db_->query("SELECT " + messageColumns() + " " + kMessageSource +
                 "\nWHERE m.associated_message_type = 0 AND m.item_type = 0 AND " + kDateExpr +
                 " >= ?\nORDER BY m.date DESC LIMIT ?",
             {c, int64_t{Caps::searchScan}}, [&](const Row& r) {
               if (found.size() >= n) return;
               MessageRow m = messageRow(r, Links::later);
               if (!m.text || text::fold(*m.text).find(folded) == std::string::npos) return;
               auto it = chats.find(m.chatRowId);
               if (it == chats.end()) {
                 auto chat = chatByRowId(m.chatRowId);
                 if (!chat) return;
                 it = chats.emplace(m.chatRowId, std::move(*chat)).first;
               }
               if (m.sender && visibility.blocks(*m.sender)) return;
               if (!visible(it->second, visibility)) return;
               found.emplace_back(std::move(m), &it->second);
             });
  std::vector<MessageRow*> rows;
  for (auto& [m, chat] : found) rows.push_back(&m);
  resolveLinks(rows);
  std::vector<json> results;
  for (const auto& [m, chat] : found) results.push_back(messageJSON(m, chat, {}, {}));
  return results;
}

}  // namespace messagesd
