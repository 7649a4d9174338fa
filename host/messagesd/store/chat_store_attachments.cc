// Attachment rows, entries and the confined lookup of one attachment.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/helper_error.h"
#include "store/attachment_kind.h"
#include "store/chat_store.h"

namespace messagesd {
namespace {

using nlohmann::json;

// "~" and "~/…" name the home folder; "~name/…" is another user's and stays as it is.
std::string expandHome(const std::string& path) {
  // "~" alone becomes HOME and "~/a" becomes HOME followed by "/a"; "~name/a" and paths without a
  // leading tilde are returned unchanged.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The absolute path with links resolved and no "." or ".." parts; where it cannot be resolved
// (it does not exist), its lexically normal absolute form.
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  // realpath succeeds only for an existing path, and then resolves its links.
  if (::realpath(path.c_str(), buf)) return buf;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  std::string s = (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  // For example, "/a/b/" gives "b", while "/" gives an empty string, which is why the caller
  // checks for emptiness.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<std::string> ChatStore::localPath(const std::optional<std::string>& filename) {
  // A missing or empty filename, or a path with no file behind it, yields no local path.
  if (!filename || filename->empty()) return std::nullopt;
  std::string p = expandHome(*filename);
  if (!exists(p)) return std::nullopt;
  return p;
}

std::map<int64_t, std::vector<ChatStore::AttachmentRow>> ChatStore::attachmentRows(
    const std::vector<int64_t>& messageIds) {
  std::map<int64_t, std::vector<AttachmentRow>> out;
  if (messageIds.empty()) return out;
  const auto& cols = attachmentCols();
  // Missing optional columns are filled with NULL and 0, so index 6 and index 7 always exist.
  std::string sql = std::string("SELECT maj.message_id, a.transfer_name, a.filename, a.mime_type, a.uti, a.total_bytes, ") +
                    (cols.count("transfer_state") ? "a.transfer_state" : "NULL") + ", " +
                    (cols.count("is_sticker") ? "a.is_sticker" : "0") +
                    "\nFROM message_attachment_join maj JOIN attachment a ON a.ROWID = maj.attachment_id\n"
                    "WHERE maj.message_id IN (" +
                    placeholders(messageIds.size()) + ") ORDER BY a.ROWID";
  SqlArgs args(messageIds.begin(), messageIds.end());
  db_->query(sql, args, [&](const Row& r) {
    AttachmentRow a;
    a.messageId = r.integer(0);
    auto transferName = r.text(1);
    auto filename = r.text(2);
    if (filename && filename->empty()) filename.reset();
    // The name prefers transfer_name, then the filename's last component, then the fixed word
    // "attachment".
    if (transferName && !transferName->empty()) {
      a.name = *transferName;
    } else if (filename && !lastComponent(*filename).empty()) {
      a.name = lastComponent(*filename);
    } else {
      a.name = "attachment";
    }
    auto mime = r.text(3);
    auto uti = r.text(4);
    if (mime && mime->empty()) mime.reset();
    if (uti && uti->empty()) uti.reset();
    // Empty MIME and UTI strings count as absent; MIME wins when both are present.
    a.type = mime ? mime : uti;
    if (!r.isNull(5)) a.bytes = r.integer(5);
    a.filename = filename;
    if (!r.isNull(6)) a.transferState = r.integer(6);
    a.sticker = r.integer(7) != 0;
    a.kind = AttachmentKind::of(a.name, mime, uti, a.sticker);
    out[a.messageId].push_back(std::move(a));
  });
  return out;
}

std::map<int64_t, std::vector<json>> ChatStore::attachments(const std::vector<int64_t>& messageIds) {
  std::map<int64_t, std::vector<json>> out;
  for (const auto& [id, rows] : attachmentRows(messageIds)) {
    auto& entries = out[id];
    // Indexes start at 1 for each message and follow attachment ROWID order, the same numbering
    // `attachment` accepts.
    int index = 0;
    for (const auto& a : rows) {
      json e = {{"index", ++index}, {"name", a.name}, {"kind", a.kind}, {"local", localPath(a.filename).has_value()}};
      if (a.type) e["type"] = *a.type;
      if (a.bytes) e["bytes"] = *a.bytes;
      if (a.sticker) e["sticker"] = true;
      entries.push_back(std::move(e));
    }
  }
  return out;
}

AttachmentRef ChatStore::attachment(int64_t messageId, int index, int days, const Visibility& visibility,
                                    const std::vector<std::string>& roots) {
  std::optional<MessageRow> message;
  // A message older than the day window is reported as not found, just like one that does not
  // exist.
  db_->query("SELECT " + messageColumns() + " " + kMessageSource + "\nWHERE m.ROWID = ? AND " + kDateExpr +
                 " >= ? LIMIT 1",
             {messageId, cutoff(days)}, [&](const Row& r) { message = messageRow(r); });
  if (!message) {
    throw HelperError("not_found",
                      "no message " + std::to_string(messageId) + " in the last " + std::to_string(days) + " days");
  }
  participants();
  auto chat = chatByRowId(message->chatRowId);
  const std::string hidden = "that conversation is hidden by the allow/block lists";
  if (!chat) throw HelperError("not_found", hidden);
  // A missing chat and a hidden chat give the same error, and this check also weighs the message's
  // own sender.
  if (!visibility.shows(chat->guid, participantsOf(chat->rowId), message->sender)) {
    throw HelperError("not_found", hidden);
  }
  auto all = attachmentRows({messageId});
  auto found = all.find(messageId);
  if (found == all.end() || found->second.empty()) {
    throw HelperError("not_found", "message " + std::to_string(messageId) + " has no attachments");
  }
  const auto& rows = found->second;
  int64_t count = static_cast<int64_t>(rows.size());
  // Indexes are 1-based. For example, with 3 attachments, an index of 0 or 4 throws and names the
  // valid range 1 to 3.
  if (index < 1 || index > count) {
    std::string n = std::to_string(count);
    throw HelperError("not_found", "message " + std::to_string(messageId) + " has " + n +
                                       (count == 1 ? " attachment" : " attachments") + "; ask for 1\xE2\x80\x93" + n);
  }
  const AttachmentRow& row = rows[static_cast<size_t>(index - 1)];
  AttachmentRef ref;
  ref.name = row.name;
  ref.type = row.type;
  ref.bytes = row.bytes;
  ref.kind = row.kind;
  ref.transferState = row.transferState;
  ref.transcript = message->transcript;
  ref.link = message->link;
  ref.sender = senderOf(*message);
  auto p = localPath(row.filename);
  // With no local file, the reference is returned without a path instead of failing.
  if (!p) return ref;
  std::string resolved = resolve(*p);
  // Both sides are resolved, so a link is judged by its target. The slash appended to each root
  // stops "/x/A" from matching "/x/AB/file".
  for (const auto& root : roots) {
    std::string prefix = resolve(expandHome(root));
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (resolved.starts_with(prefix)) {
      ref.path = resolved;
      return ref;
    }
  }
  // This is reached when the file exists but lies under none of the roots, and also whenever
  // `roots` is empty.
  throw HelperError("forbidden", "that attachment's file isn't in the Messages folder");
}

}  // namespace messagesd
