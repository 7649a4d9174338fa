// Incoming messages, own addresses and send targets of the chat store.
#include <algorithm>
#include <unordered_set>

#include "base/helper_error.h"
#include "base/text.h"
#include "store/chat_store.h"

namespace messagesd {
namespace {

using nlohmann::json;

}  // namespace

// Yields 0 when the message table is empty, because MAX then returns NULL and the row is skipped.
int64_t ChatStore::maxRowId() {
  int64_t max = 0;
  db_->query("SELECT MAX(ROWID) FROM message", {}, [&](const Row& r) {
    if (!r.isNull(0)) max = r.integer(0);
  });
  return max;
}

ChatStore::IncomingBatch ChatStore::incoming(int64_t since, int maxAgeSec, const Visibility& visibility) {
  // The window never drops below 60 seconds, so a maxAgeSec of 0 or 30 still looks back one
  // minute, turned into Apple nanoseconds to compare with kDateExpr.
  int64_t oldest = AppleTime::appleNanos(nowUnix() - std::max(maxAgeSec, 60));
  participants();
  // upper is the highest ROWID among the next 500 rows above since, or since itself when there are
  // none; with since 100 and rows 101 to 900 present it becomes 600.
  int64_t upper = since;
  db_->query("SELECT MAX(ROWID) FROM (SELECT ROWID FROM message WHERE ROWID > ? ORDER BY ROWID LIMIT ?)",
             {since, int64_t{500}}, [&](const Row& r) {
               if (!r.isNull(0)) upper = std::max(upper, r.integer(0));
             });
  std::vector<MessageRow> rows;
  db_->query("SELECT " + messageColumns() + " " + kMessageSource +
                 "\nWHERE m.ROWID > ? AND m.ROWID <= ? AND m.is_from_me = 0 AND m.associated_message_type = 0 AND "
                 "m.item_type = 0 AND " +
                 kDateExpr + " >= ?\nORDER BY m.ROWID LIMIT ?",
             {since, upper, oldest, int64_t{Caps::watchBatch}}, [&](const Row& r) { rows.push_back(messageRow(r, Links::later)); });
  IncomingBatch batch;
  // The cursor moves past the whole scanned range, also past rows the query filtered out (own
  // messages, reactions, ones older than the window), so they are not scanned again.
  batch.cursor = upper;
  // Chats are fetched once per chat ROWID; std::map keeps element addresses fixed across later
  // emplace calls, so the ChatRow pointers kept in shown stay valid.
  std::map<int64_t, ChatRow> chats;
  std::vector<std::pair<MessageRow*, const ChatRow*>> shown;
  for (auto& m : rows) {
    auto it = chats.find(m.chatRowId);
    if (it == chats.end()) {
      auto chat = chatByRowId(m.chatRowId);
      // A message whose chat row can't be loaded is left out of the batch.
      if (!chat) continue;
      it = chats.emplace(m.chatRowId, std::move(*chat)).first;
    }
    const ChatRow& chat = it->second;
    // A blocked sender hides the message even in a chat that is otherwise shown.
    if (m.sender && visibility.blocks(*m.sender)) continue;
    if (!visible(chat, visibility)) continue;
    shown.emplace_back(&m, &chat);
  }
  std::vector<MessageRow*> previews;
  for (auto& [m, chat] : shown) previews.push_back(m);
  // Link previews are resolved in one call for all shown messages; the pointers aim into rows,
  // which is not resized after it is filled.
  resolveLinks(previews);
  for (const auto& [m, chat] : shown) {
    json o = messageJSON(*m, chat, {}, {});
    if (m->hasAttachments) {
      // Attachments are looked up per message, and only for messages flagged as having any.
      auto entries = attachments({m->rowId});
      auto found = entries.find(m->rowId);
      if (found != entries.end()) o["attachments"] = found->second;
    }
    o["participants"] = participantsOf(chat->rowId);
    batch.messages.push_back(std::move(o));
  }
  return batch;
}

std::vector<std::string> ChatStore::selfHandles() {
  std::map<std::string, int64_t> counts;
  const auto& cols = messageCols();
  // Each source column is queried only when this database's message table has it; counts from both
  // sources add up per exact address string.
  if (cols.count("destination_caller_id")) {
    db_->query("SELECT destination_caller_id, COUNT(*) FROM message WHERE is_from_me = 1 AND destination_caller_id "
               "IS NOT NULL AND destination_caller_id != '' GROUP BY 1 ORDER BY 2 DESC LIMIT 10",
               {}, [&](const Row& r) {
                 if (auto id = r.text(0)) counts[*id] += r.integer(1);
               });
  }
  if (cols.count("account")) {
    db_->query("SELECT account, COUNT(*) FROM message WHERE is_from_me = 1 AND account IS NOT NULL AND account != '' "
               "GROUP BY 1 ORDER BY 2 DESC LIMIT 10",
               {}, [&](const Row& r) {
                 auto account = r.text(0);
                 if (!account) return;
                 std::string rest = *account;
                 size_t colon = rest.find(':');
                 // "p:+15551234567", "e:a@b.com": a short prefix and a colon before the address.
                 if (colon != std::string::npos && text::characterCount(rest.substr(0, colon)) <= 2) {
                   rest = rest.substr(colon + 1);
                 }
                 if (!rest.empty()) counts[rest] += r.integer(1);
               });
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // Ties keep the map's alphabetical order; deduplicating by Handles::key then keeps the most used
  // spelling, e.g. of "+15551234567" and "5551234567", and at most 20 addresses.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [address, count] : sorted) {
    if (out.size() >= 20) break;
    if (seen.insert(Handles::key(address)).second) out.push_back(address);
  }
  return out;
}

ChatStore::SendTarget ChatStore::sendTarget(const std::optional<std::string>& chatId,
                                            const std::optional<std::string>& handle, const Visibility& visibility) {
  participants();
  if (text::present(chatId)) {
    auto chat = chatById(*chatId);
    if (!chat) {
      throw HelperError("not_found", "no existing chat " + *chatId + "; Zelk only sends to existing conversations");
    }
    if (!visible(*chat, visibility)) {
      throw HelperError("not_found", "that conversation is hidden by the allow/block lists");
    }
    std::string label;
    // The label is the chat's name, or its members joined by ", " when it has none.
    if (chat->name) {
      label = *chat->name;
    } else {
      const auto& members = participantsOf(chat->rowId);
      for (size_t i = 0; i < members.size(); ++i) label += (i ? ", " : "") + members[i];
    }
    return {chat->guid, std::nullopt, label};
  }
  if (text::present(handle)) {
    auto direct = directChats(*handle);
    if (!direct.empty()) {
      // Only the first direct chat for the handle is used and checked against the filters.
      if (!visible(direct.front(), visibility)) {
        throw HelperError("not_found", "that conversation is hidden by the allow/block lists");
      }
      return {direct.front().guid, std::nullopt, *handle};
    }
    // Only the user's own addresses are reachable without a chat. The address goes out as
    // Messages stored it: keys compare the last ten digits only, so the text as passed in
    // could be a different number abroad.
    std::string k = Handles::key(*handle);
    for (const auto& own : selfHandles()) {
      // An empty key never matches, even against an own address whose key is also empty.
      if (Handles::key(own) == k && !k.empty()) return {std::nullopt, own, own};
    }
    throw HelperError("not_found", "no existing conversation with " + *handle +
                                       "; Zelk only sends to existing 1:1 chats and groups");
  }
  throw HelperError("bad_request", "give chatId or handle");
}

}  // namespace messagesd
