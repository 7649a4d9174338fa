#include "content/plist_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using testing::BinaryObject;
using testing::Bytes;
using testing::libraryShape;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct PlistCase {
  const char* name;
  Bytes bytes;
  bool admitted;
  std::optional<size_t> libraryDepth;  // none: the library cannot read it
};

// Each case is also handed to the library (they are small), which shows what the look must agree with.
void check(const PlistBounds& bounds, const std::vector<PlistCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(bounds.admit(c.bytes), c.admitted) << c.name;
    auto shape = libraryShape(c.bytes);
    EXPECT_EQ(shape ? std::optional<size_t>(shape->depth) : std::nullopt, c.libraryDepth) << c.name;
  }
}

// The look reads the XML as the library's parser does: what hides tags from the parser hides
// them from the count, and what does not, does not.
TEST(PlistBoundsTest, XmlNestingIsCountedAsTheLibraryReadsIt) {
  std::vector<PlistCase> cases = {
      {"two levels", bytesOf("<plist><array><dict/></array></plist>"), true, 2},
      {"three levels", bytesOf("<plist><array><array><array/></array></array></plist>"), false, 3},
      {"siblings", bytesOf("<plist><array><array></array ><dict></dict></array></plist>"), true, 2},
      {"a quoted \"/>\" does not close the tag",
       bytesOf("<plist><array a=\"/>\"><array b=\"x>\"><array/></array></array></plist>"), false, 3},
      {"tags in a comment",
       bytesOf("<plist><array><!-- <array><array> --><array/></array></plist>"), true, 2},
      {"a quote in a comment is just a character",
       bytesOf("<!-- \" --><plist><array><array><array/></array></array></plist>"), false, 3},
      {"tags in CDATA",
       bytesOf("<plist><array><string><![CDATA[<array><array>]]></string><array/></array></plist>"), true, 2},
      {"a quoted \"?>\" does not end the instruction",
       bytesOf("<?pi a=\"?><array><array><array>\"?><plist><array><array/></array></plist>"), true, 2},
      {"tags in the DOCTYPE's internal subset",
       bytesOf("<!DOCTYPE plist [ <!ENTITY x \"]>\"> <array><array><array> ]><plist><array><array/></array></plist>"),
       true, 2},
      {"an empty first value holds what follows",
       bytesOf("<plist><array/><array><array/></array></plist>"), false, 3},
      {"plist elements do not nest values",
       bytesOf("<plist><plist><plist><array><array/></array></plist></plist></plist>"), true, 2},
  };
  check(PlistBounds{.maxNesting = 2, .maxBytes = 4096}, cases);
}

// A binary list is walked through its offset table, every reference followed, and each object
// charged once per reference to it: sharing and cycles run into the bounds.
TEST(PlistBoundsTest, BinaryNestingAndSharingAreCountedPerReference) {
  using K = BinaryObject::Kind;
  std::string ten(10, 'x');
  std::vector<uint64_t> fiveRefs(5, 1), twentyRefs(20, 1);
  std::vector<PlistCase> cases = {
      {"two levels", testing::binaryPlist({{K::kArray, "", {1}}, {K::kDict}}), true, 2},
      {"three levels", testing::binaryPlist({{K::kArray, "", {1}}, {K::kArray, "", {2}}, {K::kArray}}), false, 3},
      {"an array that holds itself", testing::binaryPlist({{K::kArray, "", {0}}}), false, std::nullopt},
      {"a string shared five times", testing::binaryPlist({{K::kArray, "", fiveRefs}, {K::kString, ten}}), true, 1},
      {"a string shared twenty times", testing::binaryPlist({{K::kArray, "", twentyRefs}, {K::kString, ten}}), false, 1},
      {"an array shared down a chain",
       testing::binaryPlist({{K::kArray, "", {1, 1}}, {K::kArray}}), true, 2},
  };
  check(PlistBounds{.maxNesting = 2, .maxBytes = 100}, cases);
}

// The trailer, the offsets and the references are read with every bound checked; what the
// library could not follow is refused, and nothing is read outside the bytes.
TEST(PlistBoundsTest, BinaryListsWithBrokenTablesAreRefused) {
  using K = BinaryObject::Kind;
  const Bytes good = testing::binaryPlist({{K::kArray, "", {1}}, {K::kString, "ok"}});
  const size_t trailer = good.size() - 32;
  auto patched = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  std::vector<PlistCase> cases = {
      {"intact", good, true, 1},
      {"offset size 0", patched(trailer + 6, 0), false, std::nullopt},
      {"reference size 0", patched(trailer + 7, 0), false, std::nullopt},
      {"no objects", patched(trailer + 15, 0), false, std::nullopt},
      {"top object beyond the table", patched(trailer + 23, 2), false, std::nullopt},
      {"offset table in the trailer", patched(trailer + 31, static_cast<uint8_t>(trailer + 1)), false, std::nullopt},
      {"offset table in the magic", patched(trailer + 31, 3), false, std::nullopt},
      {"reference beyond the objects", patched(9, 2), false, std::nullopt},
      {"an object past the table", patched(trailer - 1, static_cast<uint8_t>(trailer - 2)), false, std::nullopt},
      {"a count past the table", patched(8, 0xa5), false, std::nullopt},
      {"only the magic", bytesOf("bplist00"), false, std::nullopt},
  };
  check(PlistBounds{.maxNesting = 2, .maxBytes = 4096}, cases);
}

// The library copies a tag's name up to its first NUL, so "<array\0>" opens an array; and it
// builds a node for every value and key, in a binary list once per reference to an object.
TEST(PlistBoundsTest, NulsInTagsAndNodesAreCountedAsTheLibraryBuildsThem) {
  using K = BinaryObject::Kind;
  using namespace std::string_literals;
  std::vector<PlistCase> cases = {
      {"a NUL after each name", bytesOf("<plist><array\0><array\0 x><array/></array></array></plist>"s), false, 3},
      {"two NULs in two levels", bytesOf("<plist><array\0\0><dict\0/></array></plist>"s), true, 2},
      {"three values", bytesOf("<plist><array><true/><true/></array></plist>"), true, 1},
      {"four values", bytesOf("<plist><array><true/><true/><true/></array></plist>"), false, 1},
      {"a key counts", bytesOf("<plist><dict><key>a</key><true/><key>b</key><true/></dict></plist>"), false, 1},
      {"a binary value referred to twice", testing::binaryPlist({{K::kArray, "", {1, 1}}, {K::kTrue}}), true, 1},
      {"a binary value referred to three times", testing::binaryPlist({{K::kArray, "", {1, 1, 1}}, {K::kTrue}}),
       false, 1},
  };
  check(PlistBounds{.maxNesting = 2, .maxBytes = 4096, .maxNodes = 3}, cases);
}

}  // namespace
}  // namespace messagesd
