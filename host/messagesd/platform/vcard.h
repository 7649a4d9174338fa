// A reader for vCard text (3.0 and 4.0; 2.1 without its quoted-printable values) that takes
// what contact names need: FN, N, NICKNAME, ORG, TEL and EMAIL, with folded lines joined and
// escapes resolved. Anything it does not understand is skipped, never fatal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messagesd {

// The parts of one vCard that names come from. Values are unescaped and trimmed.
struct ContactCard {
  std::optional<std::string> formattedName;  // FN
  bool hasStructuredName = false;            // an N line was there
  std::string givenName;
  std::string familyName;
  std::string nickname;      // the first of NICKNAME's list
  std::string organization;  // ORG's first component
  std::vector<std::string> phones;
  std::vector<std::string> emails;
};

// Every BEGIN:VCARD … END:VCARD in `text`, in order.
std::vector<ContactCard> parseVCards(std::string_view text);

// The display name of a card: given and family name (FN for a card without an N line), else
// nickname, else organisation, else FN; empty when the card has none.
std::string contactName(const ContactCard& card);

}  // namespace messagesd
