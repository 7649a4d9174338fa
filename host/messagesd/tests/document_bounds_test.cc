// Office documents are read node by node, never built into a tree: memory stays small whatever
// a part holds, a part of more nodes than the budget is refused, and reading stops once the text
// passes its bound.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/documents.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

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

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer holds freed memory in quarantine: a peak then follows all that was
// allocated over the read, not what was held at once.
constexpr bool kPeakIsWhatIsHeld = false;
#else
constexpr bool kPeakIsWhatIsHeld = true;
#endif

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

TEST(DocumentBoundsTest, ReadingStopsOnceTheTextPassesItsBound) {
  // What follows is never read, not even the broken end; the open paragraph still ends its line.
  const std::string word = kWordHead + "<w:p><w:r><w:t>" + std::string(100, 'x') + "</w:t><w:t>y</w:t></w:r>" +
                           "<w:r><w:t>more</w:t></w:r></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p><broken";
  EXPECT_EQ(officeXmlText(word, DocumentType::officeOpenXML, 50), std::string(100, 'x') + "\n");
  const std::string open =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text><text:p>" +
      std::string(100, 'x') + "<text:span>more</text:span></text:p><text:p>next</text:p><broken";
  EXPECT_EQ(officeXmlText(open, DocumentType::openDocument, 50), std::string(100, 'x') + "\n");
  // Below the bound, a broken part gives nothing, as a whole.
  EXPECT_EQ(officeXmlText(word, DocumentType::officeOpenXML, kPlenty), std::nullopt);
}

}  // namespace
}  // namespace messagesd
