#include "app/store.h"

#include <chrono>

namespace messagesd {

std::unique_ptr<ChatStore> openChatStore(const std::string& dbPath) {
  return std::make_unique<ChatStore>(dbPath, [] { return std::chrono::system_clock::now(); });
}

}  // namespace messagesd
