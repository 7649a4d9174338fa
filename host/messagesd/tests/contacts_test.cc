#include "platform/contacts.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fixed_names.h"
#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::writeFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;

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

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  std::chrono::steady_clock::time_point operator()() const { return *now; }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

class ContactFolder : public ::testing::Test {
 protected:
  ContactFolder() : folder_(dir_.file("contacts")) { ::mkdir(folder_.c_str(), 0755); }
  void add(const std::string& file, const std::string& lines) { writeFile(folder_ + "/" + file, card(lines)); }

  TempDir dir_;
  std::string folder_;
  ManualClock clock_;
};

TEST_F(ContactFolder, NumbersInAnyNotationResolveToOneNameKeyedAsAsked) {
  add("jane.vcf", "N:Doe;Jane;;;\r\nTEL;TYPE=cell:+1 (555) 123-4567\r\nEMAIL:Jane.Doe@Example.com\r\n");
  ContactNames contacts(folder_, clock_);
  EXPECT_EQ(contacts.access(), "authorized");
  auto names = contacts.names(
      {"+15551234567", "5551234567", "555.123.4567", "5551234567", "jane.doe@example.com", "+15550000000", ""});
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"+15551234567", "Jane Doe"},
                                                       {"5551234567", "Jane Doe"},
                                                       {"555.123.4567", "Jane Doe"},
                                                       {"jane.doe@example.com", "Jane Doe"}}));
}

TEST_F(ContactFolder, DirectoryFollowsTheNicknameRules) {
  add("1-nick-only.vcf", "N:;;;;\r\nNICKNAME:Sunny\r\nEMAIL:sun@example.com\r\n");
  add("2-nick-differs.vcf", "N:;Robert;;;\r\nNICKNAME:Bob\r\nTEL:555-0100\r\nEMAIL:bob@example.com\r\n");
  add("3-org-only.vcf", "N:;;;;\r\nORG:Hidden Corp\r\n");
  add("4-no-name.vcf", "N:;;;;\r\nTEL:555-0111\r\n");
  writeFile(folder_ + "/notes.txt", card("N:;Ignored;;;\r\nTEL:555-0122\r\n"));
  ContactNames contacts(folder_, clock_);
  EXPECT_EQ(contacts.directory(),
            Json::parse(R"([{"name":"Sunny","handles":["sun@example.com"]},
                            {"name":"Robert","handles":["555-0100","bob@example.com"],"nickname":"Bob"}])"));
  EXPECT_EQ(contacts.names({"sun@example.com", "555-0100", "555-0111", "555-0122"}),
            (std::map<std::string, std::string>{{"sun@example.com", "Sunny"}, {"555-0100", "Robert"}}));
}

TEST_F(ContactFolder, LaterContactWinsASharedKey) {
  writeFile(folder_ + "/a.vcf", card("N:;Old Owner;;;\r\nTEL:+1 555 123 4567\r\n") +
                                    card("N:;Middle Owner;;;\r\nTEL:(555) 123-4567\r\n"));
  add("b.vcf", "N:;New Owner;;;\r\nTEL:5551234567\r\n");
  ContactNames contacts(folder_, clock_);
  EXPECT_EQ(contacts.names({"+15551234567"}).at("+15551234567"), "New Owner");
  auto directory = contacts.directory();
  ASSERT_EQ(directory.size(), 3u);
  EXPECT_EQ(directory[0]["name"], "Old Owner");
  EXPECT_EQ(directory[2]["name"], "New Owner");
}

TEST_F(ContactFolder, ReloadsOnlyAfterAnHour) {
  add("p.vcf", "N:;Before;;;\r\nTEL:555-0100\r\n");
  ContactNames contacts(folder_, clock_);
  EXPECT_EQ(contacts.names({"555-0100"}).at("555-0100"), "Before");

  add("p.vcf", "N:;After;;;\r\nTEL:555-0100\r\n");
  clock_.advance(30min);
  EXPECT_EQ(contacts.names({"555-0100"}).at("555-0100"), "Before");
  clock_.advance(30min);  // exactly an hour: still the old cache
  EXPECT_EQ(contacts.directory()[0]["name"], "Before");
  clock_.advance(1min);
  EXPECT_EQ(contacts.names({"555-0100"}).at("555-0100"), "After");
}

TEST_F(ContactFolder, EmptyFolderIsAuthorizedWithNothingInIt) {
  ContactNames contacts(folder_, clock_);
  EXPECT_EQ(contacts.access(), "authorized");
  EXPECT_THAT(contacts.names({"555-0100"}), IsEmpty());
  EXPECT_EQ(contacts.directory(), Json::array());
}

struct AccessCase {
  const char* name;
  mode_t folderMode;  // 0 leaves the folder out
  const char* word;
  const char* answer;  // names and directory size as the unprivileged user sees them
};

class ContactAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(ContactAccess, PermissionWordComesFromTheFolderAndGatesReading) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string folder = dir.file("contacts");
  if (GetParam().folderMode) {
    ::mkdir(folder.c_str(), 0755);
    writeFile(folder + "/a.vcf", card("N:;Ann;;;\r\nTEL:555-0100\r\n"));
    ::chmod((folder + "/a.vcf").c_str(), 0644);
    ::chmod(folder.c_str(), GetParam().folderMode);
  }
  std::string answer = testing::runAsNobody([&] {
    ContactNames contacts(folder);
    auto names = contacts.names({"555-0100"});
    return contacts.access() + " " + (names.empty() ? "-" : names.begin()->second) + " " +
           std::to_string(contacts.directory().size());
  });
  EXPECT_EQ(answer, std::string(GetParam().word) + " " + GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Folders, ContactAccess,
                         ::testing::Values(AccessCase{"Readable", 0755, "authorized", "Ann 1"},
                                           AccessCase{"Unreadable", 0700, "denied", "- 0"},
                                           AccessCase{"Absent", 0, "notDetermined", "- 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixedNames, ResolvesHandlesByKeyAndAnswersAsAsked) {
  FixedNames names({{"+1 555 123 4567", "Jane"}, {"Bob@Example.com", "Bob"}});
  EXPECT_EQ(names.access(), "authorized");
  EXPECT_EQ(names.names({"5551234567", "bob@example.com", "555-0000"}),
            (std::map<std::string, std::string>{{"5551234567", "Jane"}, {"bob@example.com", "Bob"}}));
  EXPECT_EQ(names.directory(), Json::array());
}

}  // namespace
}  // namespace messagesd
