// Opens the chat store the command-line modes read, the way a request of the server does.
#pragma once

#include <string>

namespace messagesd {

struct OpenedStore {
  bool snapshot = false;  // the database had to be opened as an immutable snapshot
};

// Throws HelperError.
OpenedStore openStore(const std::string& dbPath);

}  // namespace messagesd
