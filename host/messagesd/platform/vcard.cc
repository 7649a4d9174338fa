#include "platform/vcard.h"

#include <algorithm>
#include <cctype>

namespace messagesd {

namespace {

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::string trimmed(std::string_view s) {
  const char* space = " \t\r\n";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return std::string(s.substr(first, last - first + 1));
}

// Splits at every `separator` that is not escaped with a backslash, then resolves the
// escapes of each piece (\n and \N are line breaks; \\, \, \; \: stand for themselves).
std::vector<std::string> splitValue(std::string_view value, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      parts.back().push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  for (auto& p : parts) p = trimmed(p);
  return parts;
}

std::string unescaped(std::string_view value) { return splitValue(value, '\0').front(); }

// The logical lines of a text, one at a time: a line that starts with a blank or a tab continues
// the one before it. Only the line at hand is held, however many lines the text has.
class LogicalLines {
 public:
  explicit LogicalLines(std::string_view text) : text_(text) {}

  bool next(std::string& line) {
    if (!pending_) pending_ = physical();
    if (!pending_) return false;
    line.assign(*pending_);
    pending_.reset();
    while ((pending_ = physical())) {
      if (pending_->empty() || (pending_->front() != ' ' && pending_->front() != '\t')) break;
      line.append(pending_->substr(1));
    }
    return true;
  }

 private:
  // The next line without its line break (LF or CRLF); the text's end counts as a line break.
  std::optional<std::string_view> physical() {
    if (at_ > text_.size()) return std::nullopt;
    size_t end = std::min(text_.find('\n', at_), text_.size());
    std::string_view line = text_.substr(at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at_ = end + 1;
    return line;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::optional<std::string_view> pending_;
};

// The property name (group prefix dropped) and the value of a content line
// "[group.]NAME[;param=…]:value"; a colon inside a quoted parameter value does not count.
bool splitLine(std::string_view line, std::string_view& name, std::string_view& value) {
  bool quoted = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return false;
  std::string_view head = line.substr(0, colon);
  head = head.substr(0, head.find(';'));
  if (auto dot = head.rfind('.'); dot != std::string_view::npos) head = head.substr(dot + 1);
  name = head;
  value = line.substr(colon + 1);
  return true;
}

std::string phoneText(std::string_view value) {
  std::string phone = unescaped(value);
  // vCard 4 writes numbers as tel: URIs; the number is what follows the scheme.
  if (phone.size() > 4 && sameWord(std::string_view(phone).substr(0, 4), "tel:")) phone = trimmed(phone.substr(4));
  return phone;
}

}  // namespace

std::vector<ContactCard> parseVCards(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<ContactCard> cards;
  std::optional<ContactCard> card;
  bool haveNickname = false, haveOrganization = false;
  LogicalLines lines(text);
  for (std::string line; lines.next(line);) {
    std::string_view name, value;
    if (!splitLine(line, name, value)) continue;
    if (sameWord(name, "BEGIN") && sameWord(trimmed(value), "VCARD")) {
      card.emplace();
      haveNickname = haveOrganization = false;
      continue;
    }
    if (!card) continue;
    if (sameWord(name, "END") && sameWord(trimmed(value), "VCARD")) {
      cards.push_back(std::move(*card));
      card.reset();
    } else if (sameWord(name, "FN")) {
      if (!card->formattedName) card->formattedName = unescaped(value);
    } else if (sameWord(name, "N")) {
      if (card->hasStructuredName) continue;
      auto parts = splitValue(value, ';');
      card->hasStructuredName = true;
      card->familyName = parts[0];
      if (parts.size() > 1) card->givenName = parts[1];
    } else if (sameWord(name, "NICKNAME")) {
      if (haveNickname) continue;
      for (auto& nick : splitValue(value, ',')) {
        if (nick.empty()) continue;
        card->nickname = nick;
        haveNickname = true;
        break;
      }
    } else if (sameWord(name, "ORG")) {
      if (haveOrganization) continue;
      card->organization = splitValue(value, ';').front();
      haveOrganization = !card->organization.empty();
    } else if (sameWord(name, "TEL")) {
      std::string phone = phoneText(value);
      if (!phone.empty()) card->phones.push_back(std::move(phone));
    } else if (sameWord(name, "EMAIL")) {
      std::string email = unescaped(value);
      if (!email.empty()) card->emails.push_back(std::move(email));
    }
  }
  return cards;
}

std::string contactName(const ContactCard& card) {
  std::string name = card.givenName;
  if (!card.familyName.empty()) name += (name.empty() ? "" : " ") + card.familyName;
  // A card without an N line carries its person's name only in FN.
  if (name.empty() && !card.hasStructuredName && card.formattedName) name = *card.formattedName;
  if (name.empty()) name = card.nickname;
  if (name.empty()) name = card.organization;
  if (name.empty() && card.formattedName) name = *card.formattedName;
  return name;
}

}  // namespace messagesd
