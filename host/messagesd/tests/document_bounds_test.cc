// Office documents are read node by node, never built into a tree: memory stays small whatever
// a part holds, a part of more nodes than the budget is refused, and reading stops once the text
// passes its bound, where the text is cut between two characters.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/attachment_reader.h"
#include "base/sanitizers.h"
#include "platform/documents.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using testing_support::repeat;
using testing_support::makeDocxOfEmptyElements;
using testing_support::makeOdtOfEmptyElements;
using testing_support::TempDir;

constexpr size_t kPlenty = 4 << 20;
const std::string kWordHead =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";

std::optional<std::string> textOf(const std::string& path, DocumentType type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::optional<std::string> text = documentText(fd, type, kPlenty);
  ::close(fd);
  return text;
}

// The address sanitizer holds freed memory in quarantine: a peak then follows all that was
// allocated over the read, not what was held at once.
constexpr bool kPeakIsWhatIsHeld = !kSanitizerShadow;

// 64 MiB of <a/> zip to 65 KB; built into a tree they took 2 GB.
TEST(DocumentBoundsTest, APartOfMillionsOfElementsIsRefusedInTheMemoryOfASmallOne) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string (*make)(size_t);
    DocumentType type;
  } cases[] = {
      {"docx", makeDocxOfEmptyElements, DocumentType::officeOpenXML},
      {"odt", makeOdtOfEmptyElements, DocumentType::openDocument},
  };
  for (const auto& c : cases) {
    const std::string small = dir.write("small", c.make(4096));
    const std::string big = dir.write("big", c.make(kMaxDocumentXmlBytes));
    // Measured first: memory this process once took stays resident in the measured child.
    auto rise = [&](const std::string& path) {
      return testing::residentPeakRise([&] { textOf(path, c.type); });
    };
    if (kPeakIsWhatIsHeld) {
      const int64_t smallRise = rise(small);
      const int64_t bigRise = rise(big);
      EXPECT_LT(bigRise, 2 * smallRise + (16 << 20)) << c.name << ": " << smallRise << " then " << bigRise;
    }
    EXPECT_EQ(textOf(small, c.type), "end\n") << c.name;
    EXPECT_EQ(textOf(big, c.type), std::nullopt) << c.name;
  }
  // A part larger than the most read is not read at all.
  EXPECT_EQ(textOf(dir.write("over", makeDocxOfEmptyElements(kMaxDocumentXmlBytes + 1)), DocumentType::officeOpenXML),
            std::nullopt);
}

TEST(DocumentBoundsTest, TheNodeBudgetCountsEveryElementAndText) {
  // Besides the empty elements: the root, the body, a paragraph, a run, a text element and its text.
  auto xml = [](size_t empties) {
    std::string s = kWordHead;
    s.reserve(s.size() + 4 * empties + 80);
    for (size_t i = 0; i < empties; ++i) s += "<a/>";
    return s + "<w:p><w:r><w:t>end</w:t></w:r></w:p></w:body></w:document>";
  };
  EXPECT_EQ(officeXmlText(xml(kMaxDocumentXmlNodes - 6), DocumentType::officeOpenXML, kPlenty), "end\n");
  EXPECT_EQ(officeXmlText(xml(kMaxDocumentXmlNodes - 5), DocumentType::officeOpenXML, kPlenty), std::nullopt);
}

const std::string kOpenDocumentHead =
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>";

TEST(DocumentBoundsTest, ReadingStopsOnceTheTextPassesItsBound) {
  // What follows is never read, not even the broken end; the text is cut at the bound.
  const std::string word = kWordHead + "<w:p><w:r><w:t>" + std::string(100, 'x') + "</w:t><w:t>y</w:t></w:r>" +
                           "<w:r><w:t>more</w:t></w:r></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p><broken";
  EXPECT_EQ(officeXmlText(word, DocumentType::officeOpenXML, 50), std::string(50, 'x'));
  const std::string open = kOpenDocumentHead + "<text:p>" + std::string(100, 'x') +
                           "<text:span>more</text:span></text:p><text:p>next</text:p><broken";
  EXPECT_EQ(officeXmlText(open, DocumentType::openDocument, 50), std::string(50, 'x'));
  // Below the bound, a broken part gives nothing, as a whole.
  EXPECT_EQ(officeXmlText(word, DocumentType::officeOpenXML, kPlenty), std::nullopt);
}

// A text longer than its bound ends at the last whole character within it, whatever the format,
// so that it is well-formed and no longer than the bound once written out.
TEST(DocumentBoundsTest, TextPastTheBoundEndsAtTheLastWholeCharacterWithinIt) {
  const std::string euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80", replacement = "\xEF\xBF\xBD";
  auto word = [](const std::string& text) {
    return kWordHead + "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:body></w:document>";
  };
  auto open = [](const std::string& text) {
    return kOpenDocumentHead + "<text:p>" + text + "</text:p></office:text></office:body></office:document-content>";
  };
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {".docx, the bound one byte into a character",
       officeXmlText(word("ab" + repeat(euro, 10)), DocumentType::officeOpenXML, 9), "ab" + repeat(euro, 2)},
      {".docx, the bound two bytes into a character",
       officeXmlText(word("ab" + repeat(euro, 10)), DocumentType::officeOpenXML, 10), "ab" + repeat(euro, 2)},
      {".docx, the bound just past a character",
       officeXmlText(word("ab" + repeat(euro, 10)), DocumentType::officeOpenXML, 11), "ab" + repeat(euro, 3)},
      {".odt, the bound three bytes into a character",
       officeXmlText(open("a" + repeat(grin, 10)), DocumentType::openDocument, 8), "a" + grin},
      {".odt, the whole text within the bound", officeXmlText(open("a" + grin), DocumentType::openDocument, 6),
       "a" + grin + "\n"},
      {"RTF of \\u characters", rtfText("{\\rtf1 ab" + repeat("\\u8364?", 10) + "}", 10), "ab" + repeat(euro, 2)},
      {"RTF in UTF-8, the bound within a broken byte's replacement",
       rtfText("{\\rtf1\\ansicpg65001 abcdefgh\\'ffijk}", 10), "abcdefgh"},
      {"RTF in UTF-8, a broken byte replaced within the bound",
       rtfText("{\\rtf1\\ansicpg65001 abc\\'ff\\'e2\\'82\\'acdefgh}", 10), "abc" + replacement + euro + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Documents of more text than the bound, read as the server reads them (through a decoder):
// they give their first 40,000 characters, as a shorter one does, and say they were cut.
TEST(DocumentBoundsTest, ADocumentOfMoreTextThanTheBoundGivesItsFirstCharacters) {
  TempDir dir;
  std::vector<std::string> paragraphs;
  for (int i = 0; paragraphs.size() < 4410; ++i) {
    std::string p = "Paragraph " + std::to_string(i) + ": ";
    while (p.size() < 1023) p += "lorem ipsum ";
    paragraphs.push_back(p.substr(0, 1023));
  }
  std::string text, rtf = "{\\rtf1\\ansi ";
  for (const std::string& p : paragraphs) {
    text += p + "\n";
    rtf += p + "\\par ";
  }
  rtf += "}";
  ASSERT_GT(text.size(), 4.3 * (1 << 20));
  // 4 MiB comes two bytes into a euro sign: the decoder's text must end before it.
  const std::string euro = "\xE2\x82\xAC";
  const std::string euros = "ab" + repeat(euro, 1'500'000);
  ASSERT_EQ(((4u << 20) - 2) % 3, 2u);
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"long.docx", testing_support::makeDocx(paragraphs), text.substr(0, 40'000)},
      {"long.odt", testing_support::makeOdt(paragraphs), text.substr(0, 40'000)},
      {"long.rtf", rtf, text.substr(0, 40'000)},
      {"euros.docx", testing_support::makeDocx({euros}), "ab" + repeat(euro, 39'998)},
  };
  AttachmentTimeouts patient;
  patient.document = std::chrono::minutes(10);
  const AttachmentReader reader(nullptr, nullptr, patient);
  for (const auto& c : cases) {
    const nlohmann::json r =
        reader.read(testing_support::attachmentRef(dir.write(c.name, c.bytes), "document", c.name), std::nullopt);
    EXPECT_FALSE(r.contains("note")) << c.name << ": " << r.value("note", "");
    EXPECT_EQ(r.value("text", ""), c.expected) << c.name;
    EXPECT_EQ(r.value("truncated", false), true) << c.name;
  }
}

}  // namespace
}  // namespace messagesd
