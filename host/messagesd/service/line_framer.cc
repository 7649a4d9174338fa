#include "service/line_framer.h"

namespace messagesd {

bool LineFramer::feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine) {
  // Only the new bytes can hold a newline: the old remainder was searched already.
  size_t scan = pending_.size();
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', scan);
    if (nl == std::string::npos) break;
    if (nl > start) onLine(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    scan = start;
  }
  pending_.erase(0, start);
  return pending_.size() <= kMaxPending;
}

}  // namespace messagesd
