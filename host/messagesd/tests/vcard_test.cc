#include "platform/vcard.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace messagesd {
namespace {

using ::testing::IsEmpty;

std::string card(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

struct ParseCase {
  const char* name;
  std::string text;
  std::string given, family, nickname, organization;
  std::vector<std::string> phones, emails;
};

class VCardParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VCardParse, ReadsTheNameFieldsAndAddresses) {
  auto cards = parseVCards(GetParam().text);
  ASSERT_EQ(cards.size(), 1u);
  const ContactCard& c = cards[0];
  EXPECT_EQ(c.givenName, GetParam().given);
  EXPECT_EQ(c.familyName, GetParam().family);
  EXPECT_EQ(c.nickname, GetParam().nickname);
  EXPECT_EQ(c.organization, GetParam().organization);
  EXPECT_EQ(c.phones, GetParam().phones);
  EXPECT_EQ(c.emails, GetParam().emails);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, VCardParse,
    ::testing::Values(
        ParseCase{"Plain",
                  card("FN:Jane Doe\r\nN:Doe;Jane;;;\r\nTEL;TYPE=cell:+1 (555) 123-4567\r\nEMAIL:jane@example.com\r\n"),
                  "Jane", "Doe", "", "", {"+1 (555) 123-4567"}, {"jane@example.com"}},
        ParseCase{"FoldedLinesWithCrLfAndBareLf",
                  "BEGIN:VCARD\r\nN:Mac\r\n Donald;Old\n\tTom;;;\nTEL:+44 20 7946\r\n  0958\r\nEND:VCARD\r\n",
                  "OldTom", "MacDonald", "", "", {"+44 20 7946 0958"}, {}},
        ParseCase{"EscapesInStructuredAndListValues",
                  card("N:O\\;Brien\\, Jr.;Se\\\\n;;;\r\nNICKNAME:Bob\\, the Builder,Bobby\r\n"
                       "ORG:Acme\\; Sons;Sales\r\nEMAIL:a\\,b@example.com\r\n"),
                  "Se\\n", "O;Brien, Jr.", "Bob, the Builder", "Acme; Sons", {}, {"a,b@example.com"}},
        ParseCase{"GroupsParametersAndCase",
                  card("item1.tel;type=\"voice:home\";pref=1:555-0100\r\nitem2.EMAIL;TYPE=INTERNET:Ann@Example.COM\r\n"
                       "n:Smith;Ann;;;\r\nnickname:,Annie\r\n"),
                  "Ann", "Smith", "Annie", "", {"555-0100"}, {"Ann@Example.COM"}},
        ParseCase{"TelephoneUriAndBlankValues",
                  card("N:;;;;\r\nTEL;VALUE=uri:tel:+1-555-0199\r\nTEL:   \r\nEMAIL:\r\nORG:;Unit\r\nORG:Second Org\r\n"),
                  "", "", "", "Second Org", {"+1-555-0199"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VCardParse, KeepsEveryCardInOrderAndIgnoresLinesOutsideCards) {
  std::string text = "\xEF\xBB\xBFTEL:000\r\n" + card("N:A;First;;;\r\n") + "junk without colon\r\n" +
                     card("N:B;Second;;;\r\n") + "BEGIN:VCARD\r\nN:C;Unfinished;;;\r\n";
  auto cards = parseVCards(text);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].givenName, "First");
  EXPECT_THAT(cards[0].phones, IsEmpty());
  EXPECT_EQ(cards[1].givenName, "Second");
}

TEST(VCardParse, FoldsLinesAtTheEdgesOfTheText) {
  struct Case {
    const char* name;
    std::string text;
    size_t cards;
    std::string given;
  } cases[] = {
      {"no line break at the end", "BEGIN:VCARD\nN:;Ann;;;\nEND:VCARD", 1, "Ann"},
      {"a continued last line", "BEGIN:VCARD\nN:;Ann;;;\nEND:VC\r\n ARD", 1, "Ann"},
      {"a continuation of an empty line", "BEGIN:VCARD\nN:;Ann;;;\n\n N:;Bob;;;\nEND:VCARD\n", 1, "Ann"},
      {"a text that starts with a continuation", " BEGIN:VCARD\nBEGIN:VCARD\nN:;Cy\n\t;;;\nEND:VCARD\n", 1, "Cy"},
      {"line breaks alone", std::string(100000, '\n') + "BEGIN:VCARD\r\nN:;Di;;;\r\nEND:VCARD\r\n\r\n", 1, "Di"},
      {"a continued line of a lone carriage return", "BEGIN:VCARD\n\r\n N:;Ed;;;\nN:;Flo;;;\nEND:VCARD", 1, "Ed"},
  };
  for (const auto& c : cases) {
    auto cards = parseVCards(c.text);
    ASSERT_EQ(cards.size(), c.cards) << c.name;
    EXPECT_EQ(cards[0].givenName, c.given) << c.name;
  }
}

TEST(ContactName, FollowsGivenFamilyThenNicknameThenOrganisation) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"N:Doe;Jane;;;\r\nNICKNAME:JD\r\nORG:Acme\r\n", "Jane Doe"},
      {"N:Doe;;;;\r\n", "Doe"},
      {"N:;Jane;;;\r\n", "Jane"},
      {"N:;;;;\r\nNICKNAME:JD\r\nORG:Acme\r\nFN:Acme Inc.\r\n", "JD"},
      {"N:;;;;\r\nORG:Acme\r\nFN:Acme Inc.\r\n", "Acme"},
      {"FN:Pat Lee\r\nNICKNAME:Patty\r\n", "Pat Lee"},  // no N line: FN is the person's name
      {"N:;;;;\r\nFN:Only Formatted\r\n", "Only Formatted"},
      {"N:;;;;\r\n", ""},
  };
  for (const auto& c : cases) {
    auto cards = parseVCards(card(c.text));
    ASSERT_EQ(cards.size(), 1u) << c.text;
    EXPECT_EQ(contactName(cards[0]), c.name) << c.text;
  }
}

}  // namespace
}  // namespace messagesd
