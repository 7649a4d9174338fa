/*
 * Tests ContactNames reading a folder of vCard files. They cover how numbers and email addresses
 * in different notations resolve to one contact, which cards enter the directory, which card wins
 * a shared key, and the hourly reload. The ContactFolder fixture makes a fresh contacts folder in
 * a temp dir for each test. It hands ContactNames a ManualClock whose copies share one time point,
 * so the test moves time for the reader too. Access words come from the folder's permissions as an
 * unprivileged user sees them, and FixedNames is checked against the same keying rules.
 */
#include "service/contact_names.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/fixed_names.h"
#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using ::testing::IsEmpty;
using testing::TempDir;
using testing::writeFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The caller's lines must each end in "\r\n" themselves; card only wraps them in the opening lines
// and END.
std::string card(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

// A clock the test moves by hand.
struct ManualClock {
  // The time point is shared through a pointer, so the copy held by ContactNames sees every
  // advance made by the test; it starts 1000 hours after the clock's epoch.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  std::chrono::steady_clock::time_point operator()() const { return *now; }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

class ContactFolder : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so the folder starts empty.
  ContactFolder() : folder_(dir_.file("contacts")) { ::mkdir(folder_.c_str(), 0755); }
  // add overwrites a file of the same name, which is how the reload test changes a card in place.
  void add(const std::string& file, const std::string& lines) { writeFile(folder_ + "/" + file, card(lines)); }

  TempDir dir_;
  std::string folder_;
  ManualClock clock_;
};

// "+1 (555) 123-4567" resolves for "+15551234567", "5551234567" and "555.123.4567", and email
// matching ignores case. Every answer is keyed by the handle exactly as asked; the repeated handle
// appears once, and the unknown handle and the empty one are left out.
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

// A card with only a nickname takes it as its name and gets no nickname field, while a nickname
// that differs from the name is added. Cards with no name, whether org-only or numbers only, stay
// out of the directory, and their numbers do not resolve. The .txt file is not read.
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

// All three cards reduce to the same number key, and the one read last, from b.vcf, owns it. The
// directory still lists all three, in file order.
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

// The folder is read again only once more than an hour has passed: at 30 and 60 minutes the old
// name stands, and at 61 the new one is read.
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

// An existing empty folder counts as authorized and yields no names and an empty array.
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

// The check runs as nobody so that the folder's mode really limits reading; the temp dir is opened
// to 0755 so that nobody can reach the folder at all. The answer is "<access> <name or ->
// <directory size>".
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

// FixedNames keys its table the same way as the folder reader, so the spaced number matches digits
// and the email matches across case. It reports itself as authorized and gives an empty directory.
TEST(FixedNames, ResolvesHandlesByKeyAndAnswersAsAsked) {
  FixedNames names({{"+1 555 123 4567", "Jane"}, {"Bob@Example.com", "Bob"}});
  EXPECT_EQ(names.access(), "authorized");
  EXPECT_EQ(names.names({"5551234567", "bob@example.com", "555-0000"}),
            (std::map<std::string, std::string>{{"5551234567", "Jane"}, {"bob@example.com", "Bob"}}));
  EXPECT_EQ(names.directory(), Json::array());
}

}  // namespace
}  // namespace messagesd
