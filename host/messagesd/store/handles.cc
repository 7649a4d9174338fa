/*
 * Handles::key reduces a handle to the key every comparison uses, and Visibility stores its allow
 * and block lists as such keys, so blocks and both shows overloads look up keys rather than raw
 * text; isShortCode classifies sender names on its own.
 */
#include "store/handles.h"

#include "base/text.h"

namespace messagesd {

std::string Handles::key(std::string_view handle) {
  std::string t = text::trim(handle);
  if (t.find('@') != std::string::npos) return text::lower(t);
  std::u32string cps = text::codePoints(t);
  std::u32string digits;
  bool onlyPhoneChars = true;
  for (char32_t c : cps) {
    if (text::isNumber(c)) {
      digits.push_back(c);
    } else if (std::u32string_view(U"+-() .").find(c) == std::u32string_view::npos) {
      onlyPhoneChars = false;
    }
  }
  // "+1 (555) 123-4567" has 11 digits and becomes "5551234567"; "555-1234" gives "5551234";
  // "12345" has too few digits and stays as typed after trimming.
  if (digits.size() > 6 && onlyPhoneChars) {
    std::u32string last = digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
    return text::fromCodePoints(last);
  }
  return text::lower(t);
}

bool Handles::isShortCode(std::string_view handle) {
  std::string t = text::trim(handle);
  if (t.find('@') != std::string::npos) return false;
  std::u32string cps = text::codePoints(t);
  bool allNumbers = true, anyLetter = false;
  for (char32_t c : cps) {
    if (!text::isNumber(c)) allNumbers = false;
    if (text::isLetter(c)) anyLetter = true;
  }
  size_t count = text::characterCount(t);
  // "12345" is a short code and "12" is not; "Bank" passes, "My Bank" fails on the space, and
  // "+123" has neither only numbers nor a letter, so it fails.
  if (allNumbers) return count >= 3 && count <= 6;
  if (!anyLetter) return false;
  if (t.find(' ') != std::string::npos) return false;
  return count <= 16;
}

Visibility::Visibility(const std::vector<std::string>& allow, const std::vector<std::string>& block) {
  for (const auto& a : allow) allow_.insert(Handles::key(a));
  for (const auto& b : block) block_.insert(Handles::key(b));
}

const Visibility& Visibility::all() {
  static const Visibility kAll;
  return kAll;
}

bool Visibility::blocks(std::string_view handle) const {
  return !block_.empty() && block_.count(Handles::key(handle)) > 0;
}

bool Visibility::shows(std::string_view chat, const std::vector<std::string>& participants) const {
  if (block_.empty() && allow_.empty()) return true;
  std::string chatKey = Handles::key(chat);
  std::vector<std::string> keys;
  keys.reserve(participants.size());
  for (const auto& p : participants) keys.push_back(Handles::key(p));
  // A blocked chat key hides the chat, but a blocked member hides only a chat with that single
  // member, so a group stays shown; any allowed member or the chat key then admits it.
  if (block_.count(chatKey) || (keys.size() == 1 && block_.count(keys[0]))) return false;
  if (allow_.empty()) return true;
  if (allow_.count(chatKey)) return true;
  for (const auto& k : keys) {
    if (allow_.count(k)) return true;
  }
  return false;
}

bool Visibility::shows(std::string_view chat, const std::vector<std::string>& participants,
                       const std::optional<std::string>& sender) const {
  if (sender && blocks(*sender)) return false;
  return shows(chat, participants);
}

}  // namespace messagesd
