// The socket operation `send` around its chat-store lookup: sendText checks the text before
// anything else is done; once the server has resolved the target, deliverMessage takes a slot
// of the send limit, hands the text to the sender with no lock held, logs only the text's
// length, and builds the reply.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "send/message_sender.h"
#include "send/send_limit.h"
#include "store/chat_store.h"

namespace messagesd {

// The request's `text` trimmed of white space and line breaks at both ends. Throws HelperError
// bad_request "empty message" or "message longer than 4000 characters" (user-perceived
// characters).
std::string sendText(const nlohmann::json& args);

// Returns {"sent": true, "to": label, "chatId": chat guid (only when there is one)}. Throws
// the limit's rate_limited error (nothing sent) or the sender's error (the slot stays taken).
nlohmann::json deliverMessage(const std::string& text, const ChatStore::SendTarget& to, SendLimit& limit, MessageSender& sender,
                              const std::function<void(const std::string&)>& log);

}  // namespace messagesd
