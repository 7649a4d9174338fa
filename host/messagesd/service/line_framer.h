// LineFramer cuts a connection's byte stream into request lines. Lines end with "\n"; empty
// lines are skipped. The size limit is checked only on what stays pending after every complete
// line of one read was handed out, so a long line whose newline arrives in the same read still
// passes; a remainder of more than kMaxPending bytes without a newline ends the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace messagesd {

class LineFramer {
 public:
  static constexpr size_t kMaxPending = 65536;

  // Appends `bytes` and calls `onLine` for every complete non-empty line, in order, before
  // looking for the next one. Returns false when the remainder exceeds kMaxPending.
  bool feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine);

  size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace messagesd
