/*
 * Routes each op name to one private method, which reads its arguments through args::, queries a
 * ChatStore opened for this request alone, and, for ops returning threads or messages, gathers the
 * handles they mention for a single name lookup in withNames. Failures surface as thrown
 * HelperError codes such as "bad_request" or "send_failed", which the envelope turns into error
 * replies. Caps on handle lists, day windows and chunk sizes are applied here before the store or
 * platform services are called.
 */
#include "service/operations.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "attachments/attachment_file.h"
#include "attachments/attachment_reader.h"
#include "base/helper_error.h"
#include "platform/audio_transcriber.h"
#include "platform/name_resolver.h"
#include "send/send_request.h"
#include "service/request_args.h"
#include "service/server_context.h"
#include "service/watch.h"
#include "store/call_history.h"
#include "store/chat_store.h"
#include "store/sqlite_db.h"

namespace messagesd {

using nlohmann::json;

namespace {

// Longer handle lists are cut to their first 200 (contacts.resolve) or first 20 (calls.recent)
// entries rather than refused.
constexpr size_t kResolveHandles = 200;
constexpr size_t kCallHandles = 20;

// The strings of `array` (elements of other types are skipped).
void collectTexts(const json& array, std::vector<std::string>& out) {
  if (!array.is_array()) return;
  for (const json& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

void collectFrom(const json& message, std::vector<std::string>& out) {
  if (auto it = message.find("from"); it != message.end() && it->is_string()) out.push_back(it->get<std::string>());
}

// messageId is the one required argument of the attachment ops; absent or not a number, the
// request fails with bad_request.
int64_t requireMessageId(const json& args) {
  auto id = args::integer64(args, "messageId");
  if (!id) throw HelperError("bad_request", "give messageId");
  return *id;
}

}  // namespace

// Each op name maps to one method; any other name, including the "" an absent op becomes, is
// refused as bad_request.
json Operations::handle(const std::string& op, const json& args) {
  if (op == "status") return status();
  if (op == "threads.recent") return threadsRecent(args);
  if (op == "thread.read") return threadRead(args);
  if (op == "search") return search(args);
  if (op == "contacts.resolve") return contactsResolve(args);
  if (op == "contacts.list") return contactsList();
  if (op == "self.handles") return selfHandles();
  if (op == "calls.recent") return callsRecent(args);
  if (op == "send") return send(args);
  if (op == "attachment.read") return attachmentRead(args);
  if (op == "attachment.file") return attachmentFile(args);
  throw HelperError("bad_request", "unknown op " + op);
}

void Operations::startWatch(const json& id, const json& args, const std::shared_ptr<Connection>& connection) {
  messagesd::startWatch(server_.sharedContext(), id, args, connection);
}

ChatStore Operations::openStore() { return ChatStore(server_.config().dbPath, server_.clock()); }

// The set drops duplicates and sorts, so a handle mentioned in many messages is asked once; with
// no handles the resolver is not called, and when it knows none the result gets no "names" key at
// all.
json Operations::withNames(json result, const std::vector<std::string>& handles) {
  std::set<std::string> unique(handles.begin(), handles.end());
  if (unique.empty()) return result;
  auto names = server_.names().names(std::vector<std::string>(unique.begin(), unique.end()));
  if (!names.empty()) result["names"] = names;
  return result;
}

json Operations::status() {
  const auto& config = server_.config();
  json result = {{"version", helperVersion},
                 {"db", config.dbPath},
                 {"maxDays", config.maxDays},
                 {"contacts", server_.names().access()},
                 {"speech", server_.transcriber().access()},
                 {"pid", static_cast<int64_t>(::getpid())}};
  const DecoderPool::State decoders = server_.reader().decoders().pool().state();
  result["decoders"] = {{"confinement", decoders.confinement}, {"program", decoders.program}};
  // The database is opened separately so status still answers when access is denied: a HelperError
  // sets access false with its code and message, while any other exception escapes and fails the
  // whole op.
  try {
    SQLiteDB db(config.dbPath);
    result["access"] = true;
    result["snapshot"] = db.snapshot();
  } catch (const HelperError& e) {
    result["access"] = false;
    result["error"] = {{"code", e.code()}, {"message", e.message()}};
  }
  return result;
}

json Operations::threadsRecent(const json& a) {
  ChatStore store = openStore();
  int limit = args::integer(a, "limit").value_or(20);
  int days = args::days(a, server_.config().maxDays);
  auto threads = store.recentThreads(limit, days, args::visibility(a), args::flag(a, "unreadOnly").value_or(false));
  std::vector<std::string> handles;
  for (const json& thread : threads)
    if (auto it = thread.find("participants"); it != thread.end()) collectTexts(*it, handles);
  return withNames({{"threads", threads}, {"sinceDays", days}}, handles);
}

json Operations::threadRead(const json& a) {
  auto before = args::integer64(a, "before");
  ChatStore store = openStore();
  int days = args::days(a, server_.config().maxDays);
  json thread = store.readThread(args::text(a, "chatId"), args::text(a, "handle"), args::integer(a, "limit").value_or(30),
                                 before, days, args::visibility(a));
  std::vector<std::string> handles;
  if (auto it = thread.find("participants"); it != thread.end()) collectTexts(*it, handles);
  if (auto messages = thread.find("messages"); messages != thread.end() && messages->is_array()) {
    for (const json& message : *messages) {
      collectFrom(message, handles);
      auto reactions = message.find("reactions");
      if (reactions == message.end() || !reactions->is_array()) continue;
      for (const json& reaction : *reactions) {
        auto by = reaction.find("by");
        // Reactions by "me" are skipped; only other people's handles are looked up.
        if (by != reaction.end() && by->is_string() && *by != "me") handles.push_back(by->get<std::string>());
      }
    }
  }
  return withNames({{"thread", std::move(thread)}, {"sinceDays", days}}, handles);
}

json Operations::search(const json& a) {
  ChatStore store = openStore();
  // An absent or non-text query is searched as the empty string.
  std::string query = args::text(a, "query").value_or("");
  int days = args::days(a, server_.config().maxDays);
  auto messages = store.search(query, days, args::integer(a, "limit").value_or(20), args::visibility(a));
  std::vector<std::string> handles;
  for (const json& message : messages) collectFrom(message, handles);
  return withNames({{"messages", messages}, {"sinceDays", days}}, handles);
}

json Operations::contactsResolve(const json& a) {
  auto handles = args::textList(a, "handles").value_or(std::vector<std::string>{});
  if (handles.size() > kResolveHandles) handles.resize(kResolveHandles);
  NameResolver& names = server_.names();
  json resolved = json::object();
  for (const auto& [handle, name] : names.names(handles)) resolved[handle] = name;
  return {{"access", names.access()}, {"names", std::move(resolved)}};
}

json Operations::contactsList() {
  NameResolver& names = server_.names();
  json directory = names.directory();
  // A resolver answering something other than an array counts as having no contacts.
  if (!directory.is_array()) directory = json::array();
  // total is taken before the cut to Caps::contacts, so with more contacts than the cap the list
  // holds only the cap's count while total still gives the full number.
  size_t total = directory.size();
  if (directory.size() > static_cast<size_t>(Caps::contacts))
    directory.erase(directory.begin() + Caps::contacts, directory.end());
  return {{"access", names.access()}, {"contacts", std::move(directory)}, {"total", total}};
}

json Operations::selfHandles() {
  ChatStore store = openStore();
  return {{"handles", store.selfHandles()}};
}

json Operations::callsRecent(const json& a) {
  auto handles = args::textList(a, "handles").value_or(std::vector<std::string>{});
  if (handles.size() > kCallHandles) handles.resize(kCallHandles);
  // Only the block list applies to calls.
  Visibility blocking({}, args::textList(a, "block").value_or(std::vector<std::string>{}));
  std::erase_if(handles, [&](const std::string& h) { return blocking.blocks(h); });

  // Times are seconds since the epoch by the server's clock. The default start is one day back,
  // and any start is held to the configured window: with maxDays 30, a sinceSec older than now −
  // 2592000 is raised to that.
  double now = std::chrono::duration<double>(server_.now().time_since_epoch()).count();
  double since = args::seconds(a, "sinceSec").value_or(now - 86400);
  since = std::max(since, now - server_.config().maxDays * 86400.0);
  return {{"calls", CallHistory::recent(server_.config().callsPath, handles, since)}};
}

json Operations::send(const json& a) {
  // The text is checked before anything is opened; none of the checks touches the limit.
  std::string text = sendText(a);
  ChatStore store = openStore();
  auto target = store.sendTarget(args::text(a, "chatId"), args::text(a, "handle"), args::visibility(a));
  // The sender is checked only after the target is found, so a bad chatId or handle is reported
  // before a missing sender.
  MessageSender* sender = server_.sender();
  if (!sender) throw HelperError("send_failed", "this server has no way to send messages");
  return deliverMessage(text, target, server_.sendLimit(), *sender,
                        [this](const std::string& line) { server_.log(line); });
}

AttachmentRef Operations::lookupAttachment(const json& a, int64_t messageId) {
  ChatStore store = openStore();
  // The index defaults to 1; the store is given the same day window and allow/block lists as the
  // other reads, plus the configured attachment roots.
  int index = args::integer(a, "index").value_or(1);
  return store.attachment(messageId, index, args::days(a, server_.config().maxDays), args::visibility(a),
                          server_.config().attachmentRoots);
}

json Operations::attachmentRead(const json& a) {
  int64_t messageId = requireMessageId(a);
  AttachmentRef ref = lookupAttachment(a, messageId);
  json result = server_.reader().read(ref, args::integer(a, "pages"));
  server_.log("read attachment " + ref.kind + " of message " + std::to_string(messageId));
  return result;
}

json Operations::attachmentFile(const json& a) {
  int64_t messageId = requireMessageId(a);
  AttachmentRef ref = lookupAttachment(a, messageId);
  // offset may be any int64, but length is read as int and widened, so a length beyond int's range
  // arrives clamped to INT_MAX; AttachmentFile::maxBytes is passed alongside it.
  int64_t offset = args::integer64(a, "offset").value_or(0);
  std::optional<int64_t> length;
  if (auto l = args::integer(a, "length")) length = *l;
  json result = AttachmentFile::chunk(ref, offset, length, AttachmentFile::maxBytes);
  // Later chunks of the same file stay quiet: one line per hand-over.
  if (offset == 0) server_.log("handed over attachment " + ref.kind + " of message " + std::to_string(messageId));
  return result;
}

}  // namespace messagesd
