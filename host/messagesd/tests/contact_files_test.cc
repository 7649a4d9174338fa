// What a contact folder can make a reload read: only regular .vcf files, none over the size
// limit, and a file's lines one at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/contact_names.h"
#include "platform/contacts.h"
#include "tests/support/fake_program.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using Json = nlohmann::json;
using testing::TempDir;
using testing::writeFile;

std::string card(const std::string& name, const std::string& tel) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;" + name + ";;;\r\nTEL:" + tel + "\r\nEND:VCARD\r\n";
}

// Writes `head` followed by `fill` up to `size` bytes, a piece at a time: the test itself never
// holds the file, so it does not lend the measured child memory that is already resident.
void writeFilled(const std::string& path, const std::string& head, char fill, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string piece(64 << 10, fill);
  for (int64_t left = size - static_cast<int64_t>(head.size()); left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : ContactNames(folder).directory()) names.push_back(entry["name"]);
  return names;
}

class ContactFiles : public ::testing::Test {
 protected:
  ContactFiles() : folder_(dir_.file("contacts")) { ::mkdir(folder_.c_str(), 0755); }
  std::string at(const std::string& name) const { return folder_ + "/" + name; }

  TempDir dir_;
  std::string folder_;
};

TEST_F(ContactFiles, OnlyRegularFilesWithinTheLimitAreRead) {
  writeFile(at("a.vcf"), card("Ann", "555-0100"));
  writeFilled(at("b-over.vcf"), card("Over", "555-0101"), '\n', kMaxContactFileBytes + 1);
  writeFilled(at("c-at-limit.vcf"), card("AtLimit", "555-0102"), '\n', kMaxContactFileBytes);
  writeFile(dir_.file("outside.vcf"), card("Linked", "555-0103"));
  ASSERT_EQ(::symlink(dir_.file("outside.vcf").c_str(), at("d-link.vcf").c_str()), 0);
  testing::FifoTrap fifo(at("e-pipe.vcf"));
  ::mkdir(at("f-folder.vcf").c_str(), 0755);
  writeFile(at("g.VCF"), card("Gil", "555-0104"));
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"Ann", "AtLimit", "Gil"}));
  EXPECT_FALSE(fifo.opened());
}

TEST_F(ContactFiles, AFileOverTheLimitCostsNothingToPassOver) {
  writeFile(at("a.vcf"), card("Ann", "555-0100"));
  writeFile(at("b.vcf"), card("Bea", "555-0101"));
  auto rise = [&] { return testing::residentPeakRise([&] { namesIn(folder_); }); };
  int64_t without = rise();
  writeFilled(at("huge.vcf"), card("Huge", "555-0102"), '\n', 64 << 20);
  int64_t with = rise();
  EXPECT_LT(with, 2 * without + (4 << 20)) << without << " then " << with;
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"Ann", "Bea"}));
}

TEST_F(ContactFiles, AFileOfLineFeedsWithinTheLimitTakesAboutItsOwnSize) {
  writeFilled(at("a.vcf"), card("Ann", "555-0100"), '\n', kMaxContactFileBytes);
  writeFile(at("b.vcf"), card("Bea", "555-0101"));
  int64_t rise = testing::residentPeakRise([&] {
    if (namesIn(folder_) != std::vector<std::string>{"Ann", "Bea"}) throw std::runtime_error("wrong names");
  });
  // Holding the file's lines took 64 bytes a byte; the file itself, read whole, takes one (and
  // the address sanitizer's quarantine about one more).
  EXPECT_LT(rise, 4 * kMaxContactFileBytes) << rise;
}

}  // namespace
}  // namespace messagesd
