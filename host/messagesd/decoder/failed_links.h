// FailedLinks: the link previews whose decoder failed on them (crashed, broke a limit, answered out
// of form, or spent their CPU share and ran past the preview's time), each remembered by a digest
// of its payload (BLAKE2b) with its sender, so that later views of a page neither wait for them
// nor decode them again; and the senders of those that ran past their time, which a page reads
// after its other senders. A failure counts for its sender only: a decoder serves one sender, so a
// stranger's payload that failed costs nothing to a friend who sends the same bytes. Remembered
// for the life of the server, bounded: past kMaxPreviews (or kMaxSenders) the oldest is
// forgotten. Shared by all threads.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace messagesd {

class FailedLinks {
 public:
  static constexpr size_t kMaxPreviews = 4096;
  static constexpr size_t kMaxSenders = 1024;

  using Digest = std::array<unsigned char, 32>;
  static Digest digestOf(std::string_view payload);

  // Whether `sender`'s preview of `payload` failed before.
  bool failed(const std::string& sender, const Digest& payload) const;
  void remember(const std::string& sender, const Digest& payload);

  // Whether a preview of `sender` ran past its time before.
  bool slow(const std::string& sender) const;
  void rememberSlow(const std::string& sender);

 private:
  using Preview = std::pair<std::string, Digest>;
  mutable std::mutex lock_;
  std::set<Preview> failed_;
  std::deque<Preview> failedOrder_;  // oldest first
  std::set<std::string> slow_;
  std::deque<std::string> slowOrder_;
};

}  // namespace messagesd
