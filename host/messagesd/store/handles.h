// Handles: the one normalisation under which zelk-messages compares handles (phone numbers in
// any notation, e-mail addresses, short codes, chat guids). Visibility: the allow/block filter
// every query of the chat store applies before it returns a chat or a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace messagesd {

struct Handles {
  // Trimmed; lower-cased when it holds "@"; the last 10 digits of a phone number written with
  // 7 or more digits and only "+-() ." between them; otherwise lower-cased.
  static std::string key(std::string_view handle);
  // An SMS short code (3 to 6 digits) or an alphanumeric sender name (a letter, no space, at
  // most 16 characters).
  static bool isShortCode(std::string_view handle);
};

class Visibility {
 public:
  Visibility() = default;
  // Both lists are passed through Handles::key; an empty `allow` means "no restriction".
  Visibility(const std::vector<std::string>& allow, const std::vector<std::string>& block);

  // Everything shown.
  static const Visibility& all();

  // The decision for a chat given its guid and the raw handles of its members.
  bool shows(std::string_view chat, const std::vector<std::string>& participants) const;
  // The decision for a message: a blocked sender hides it, then the chat decides.
  bool shows(std::string_view chat, const std::vector<std::string>& participants,
             const std::optional<std::string>& sender) const;
  // True when the key of `handle` is in the block set.
  bool blocks(std::string_view handle) const;

  const std::unordered_set<std::string>& allow() const { return allow_; }
  const std::unordered_set<std::string>& block() const { return block_; }
  bool operator==(const Visibility& other) const = default;

 private:
  std::unordered_set<std::string> allow_;
  std::unordered_set<std::string> block_;
};

}  // namespace messagesd
