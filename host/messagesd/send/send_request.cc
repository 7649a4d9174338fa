/*
 * Checks a send request's text before any lookup, then carries out the send; the limit is taken
 * before the sender runs, so a refused request starts no child.
 */
#include "send/send_request.h"

#include "base/helper_error.h"
#include "base/text.h"

namespace messagesd {

namespace {
constexpr size_t kMaxCharacters = 4000;
}

std::string sendText(const nlohmann::json& args) {
  std::string text;
  if (args.is_object()) {
    auto it = args.find("text");
    if (it != args.end() && it->is_string()) text = it->get<std::string>();
  }
  text = text::trim(text);
  if (text.empty()) throw HelperError("bad_request", "empty message");
  // The count is taken after trimming, so surrounding blanks never push a message over 4000.
  if (text::characterCount(text) > kMaxCharacters)
    throw HelperError("bad_request", "message longer than 4000 characters");
  return text;
}

nlohmann::json deliverMessage(const std::string& text, const ChatStore::SendTarget& to, SendLimit& limit, MessageSender& sender,
                              const std::function<void(const std::string&)>& log) {
  limit.admit();
  sender.send(text, to.chat, to.participant);
  log("sent a message (" + std::to_string(text::characterCount(text)) + " characters)");
  // The label comes from the resolved target, never from the request itself.
  nlohmann::json result = {{"sent", true}, {"to", to.label}};
  if (to.chat) result["chatId"] = *to.chat;
  return result;
}

}  // namespace messagesd
