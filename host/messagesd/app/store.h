// Opens the chat store the command-line modes read, as a request of the server does: a fresh
// read-only connection with the system clock.
#pragma once

#include <memory>
#include <string>

#include "store/chat_store.h"

namespace messagesd {

// Throws HelperError.
std::unique_ptr<ChatStore> openChatStore(const std::string& dbPath);

}  // namespace messagesd
