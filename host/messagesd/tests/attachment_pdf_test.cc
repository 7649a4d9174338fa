/*
 * Tests AttachmentReader::pdf, which fills a JSON result from a PDF. It covers page text under
 * "[page N]" headers with a 40,000-character cut, pictures of the first pages when the opening
 * pages carry too little text, how many pages are rendered when asked, rotation, and locked or
 * unreadable files. Each test builds pages from PdfPage descriptions with makePdf, writes them
 * into a TempDir and reads them through readPdf, which opens the file with PdfDocument::open and
 * passes an image byte budget. RecordingPdf wraps a real document to count the pages a read visits
 * on a tree of 2^20 pages.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "base/base64.h"
#include "platform/pdf.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using testing_support::makeDoublingPageTree;
using testing_support::makePdf;
using testing_support::PdfPage;
using testing_support::TempDir;

// n letters without spaces, distinct per page, on one line of a page wide enough to hold them.
std::string letters(int n, int page) {
  // Letter i is 'a' + (i + page) % 26, so each page starts one letter later: letters(3, 1) is
  // "bcd", and the tests can tell pages apart by their text.
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + (i + page) % 26);
  return s;
}

// A 14,400-point-wide, 100-point-tall page whose one line holds all n letters. The type size steps
// down from 10 to 4 above 2,000 letters and to 0.9 above 12,000. With n of 0 the page has no lines
// and so no text at all.
PdfPage textPage(int n, int page) {
  PdfPage p;
  p.width = 14400;
  p.height = 100;
  p.fontSize = n > 12000 ? 0.9 : n > 2000 ? 4 : 10;
  if (n > 0) p.lines = {letters(n, page)};
  return p;
}

// Page i gets counts[i] letters, starting at the offset letters() uses for page i.
std::vector<PdfPage> textPages(const std::vector<int>& counts) {
  std::vector<PdfPage> pages;
  for (size_t i = 0; i < counts.size(); ++i) pages.push_back(textPage(counts[i], static_cast<int>(i)));
  return pages;
}

// Pages with a drawn box and no lines: they have no text layer, which is what the reader treats as
// a scan.
std::vector<PdfPage> scannedPages(int n) {
  std::vector<PdfPage> pages(static_cast<size_t>(n));
  for (PdfPage& p : pages) p.drawBox = true;
  return pages;
}

// Reads the document on the test's own thread: a sanitised build on a loaded machine can take
// longer than a read is given.
nlohmann::json readPdf(const std::string& path, std::optional<int> pages,
                       int64_t budget = AttachmentCaps::totalImageBytes) {
  // Starts as an empty object so the reader adds keys to it, and a failed open still returns an
  // object.
  nlohmann::json result = nlohmann::json::object();
  const std::unique_ptr<PdfDocument> doc = PdfDocument::open(path);
  // A file poppler can't open counts as a failure of the test, not a crash. The empty result then
  // fails the test's own expectations.
  if (!doc) {
    ADD_FAILURE() << "poppler cannot open " << path;
    return result;
  }
  // `budget` is this function's own copy, so whatever the reader spends from it never reaches the
  // caller.
  AttachmentReader::pdf(*doc, pages, budget, result);
  return result;
}

// Gives the "page" field of each image in the order the reader added them, or nothing when the
// result has no "images" key.
std::vector<int> pageNumbers(const nlohmann::json& result) {
  std::vector<int> out;
  if (result.contains("images"))
    for (const auto& img : result["images"]) out.push_back(img["page"].get<int>());
  return out;
}

// 15,000 letters in all is under the 40,000 limit: the pages are joined with blank lines, and no
// truncated flag, images or note appear.
TEST(PdfTextTest, ThreeFullPagesGiveThreeSectionsAndNoPictures) {
  TempDir dir;
  const std::string path = dir.write("a.pdf", makePdf(textPages({5000, 5000, 5000})));
  const nlohmann::json r = readPdf(path, std::nullopt);
  EXPECT_EQ(r["pages"], 3);
  EXPECT_EQ(r["text"], "[page 1]\n" + letters(5000, 0) + "\n\n[page 2]\n" + letters(5000, 1) +
                           "\n\n[page 3]\n" + letters(5000, 2));
  EXPECT_FALSE(r.contains("truncated"));
  EXPECT_FALSE(r.contains("images"));
  EXPECT_FALSE(r.contains("note"));
}

// 40 pages of 1,000 letters reach exactly 40,000. Page 41 is the cut page: it keeps its header and
// none of its letters, and no later header follows.
TEST(PdfTextTest, TextStopsAtFortyThousandCharactersWithTheHeaderOfTheCutPage) {
  TempDir dir;
  const std::string path = dir.write("long.pdf", makePdf(textPages(std::vector<int>(60, 1000))));
  const nlohmann::json r = readPdf(path, std::nullopt);
  EXPECT_EQ(r["pages"], 60);
  const std::string text = r["text"];
  const std::string tail = "[page 40]\n" + letters(1000, 39) + "\n\n[page 41]";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("[page 42]"), std::string::npos);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_FALSE(r.contains("images"));
}

// 15,000 + 15,000 leaves 10,000 letters of room, so page 3 keeps its first 10,000 letters. The
// headers and blank lines are not counted in the limit here.
TEST(PdfTextTest, PageThatCrossesTheLimitKeepsWhatFits) {
  TempDir dir;
  const std::string path = dir.write("cut.pdf", makePdf(textPages({15000, 15000, 15000})));
  const nlohmann::json r = readPdf(path, std::nullopt);
  EXPECT_EQ(r["text"], "[page 1]\n" + letters(15000, 0) + "\n\n[page 2]\n" + letters(15000, 1) +
                           "\n\n[page 3]\n" + letters(10000, 2));
  EXPECT_EQ(r["truncated"], true);
}

// With no page count asked and no text found, pages 1 and 2 of the five come back as pictures, and
// no note is added.
TEST(PdfPicturesTest, ScannedPdfGetsItsFirstTwoPagesAsPictures) {
  TempDir dir;
  const std::string path = dir.write("scan.pdf", makePdf(scannedPages(5)));
  const nlohmann::json r = readPdf(path, std::nullopt);
  EXPECT_EQ(r["pages"], 5);
  EXPECT_FALSE(r.contains("text"));
  EXPECT_FALSE(r.contains("note"));
  EXPECT_EQ(pageNumbers(r), (std::vector<int>{1, 2}));
  // The rendered page: white paper at the edge, the scan's colour inside.
  const std::string jpeg = *base64Decode(r["images"][0]["data"].get<std::string>());
  const vips::VImage img = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  EXPECT_EQ(img.width(), 1211);  // 612 × 792 points at 1568 / 792, truncated
  EXPECT_EQ(img.height(), 1568);
  const std::vector<double> corner = img.getpoint(2, 2), middle = img.getpoint(600, 800);
  // A JPEG is not exact, so the paper is checked as near-white and the box colour within 12 per
  // channel.
  EXPECT_GT(corner[0], 245);
  EXPECT_NEAR(middle[0], 51, 12);
  EXPECT_NEAR(middle[1], 102, 12);
  EXPECT_NEAR(middle[2], 153, 12);
}

// Asking for zero or a negative number of pages turns off the pictures, and the note says why
// nothing was shown.
TEST(PdfPicturesTest, ScannedPdfWithNoPagesAskedHasOnlyTheNote) {
  TempDir dir;
  const std::string path = dir.write("scan.pdf", makePdf(scannedPages(5)));
  for (int pages : {0, -1}) {
    const nlohmann::json r = readPdf(path, pages);
    EXPECT_FALSE(r.contains("images"));
    EXPECT_EQ(r["note"], "The PDF has no text layer.");
  }
}

// A budget of 10 bytes can't hold any rendered page, so the note is given instead of images.
TEST(PdfPicturesTest, SpentBudgetLeavesTheNote) {
  TempDir dir;
  const nlohmann::json r = readPdf(dir.write("scan.pdf", makePdf(scannedPages(2))), std::nullopt, 10);
  EXPECT_FALSE(r.contains("images"));
  EXPECT_EQ(r["note"], "The PDF has no text layer.");
}

struct PagesCase {
  int pageCount;
  int asked;
  std::vector<int> rendered;
};

// Asking renders pages even when the PDF has text. The count is the smallest of the number asked,
// three and the page count: 10 asked of 2 pages gives 1–2, 10 asked of 20 gives 1–3, and 1 asked
// gives page 1.
TEST(PdfPicturesTest, AskedPagesAreHeldToThreeAndToThePageCount) {
  TempDir dir;
  for (const PagesCase& c : {PagesCase{2, 10, {1, 2}}, PagesCase{20, 10, {1, 2, 3}}, PagesCase{20, 1, {1}}}) {
    const std::string path = dir.write("p.pdf", makePdf(textPages(std::vector<int>(static_cast<size_t>(c.pageCount), 300))));
    const nlohmann::json r = readPdf(path, c.asked);
    EXPECT_EQ(pageNumbers(r), c.rendered) << c.pageCount << " pages, " << c.asked << " asked";
    EXPECT_TRUE(r.contains("text"));
  }
}

TEST(PdfPicturesTest, FewCharactersOnTheFirstPagesCountAsAScan) {
  TempDir dir;
  // 70 characters on the first three pages (fewer than 75), plenty after.
  const nlohmann::json thin = readPdf(dir.write("thin.pdf", makePdf(textPages({30, 20, 20, 3000}))), std::nullopt);
  EXPECT_EQ(pageNumbers(thin), (std::vector<int>{1, 2}));
  EXPECT_TRUE(thin.contains("text"));
  // 75 characters are enough.
  const nlohmann::json enough = readPdf(dir.write("ok.pdf", makePdf(textPages({30, 25, 20, 3000}))), std::nullopt);
  EXPECT_FALSE(enough.contains("images"));
}

// The longest side is drawn at 1,568 pixels. A 600×400 page gives 400 × 1568 / 600 = 1045.3, so
// 1,045 pixels. A rotation of 90 degrees exchanges the width and height.
TEST(PdfPicturesTest, RotatedPageRendersWithItsSidesExchanged) {
  TempDir dir;
  PdfPage flat;
  flat.width = 600;
  flat.height = 400;
  flat.lines = {"landscape"};
  PdfPage turned = flat;
  turned.rotate = 90;
  const nlohmann::json r = readPdf(dir.write("r.pdf", makePdf({flat, turned})), 2);
  ASSERT_EQ(r["images"].size(), 2u);
  EXPECT_EQ(r["images"][0]["width"], 1568);
  EXPECT_EQ(r["images"][0]["height"], 1045);
  EXPECT_EQ(r["images"][1]["width"], 1045);
  EXPECT_EQ(r["images"][1]["height"], 1568);
}

TEST(PdfOpenTest, PasswordProtectedPdfSaysSoAndShowsNothing) {
  TempDir dir;
  const std::string plain = dir.write("plain.pdf", makePdf(textPages({500, 500})));
  const std::string locked = dir.file("locked.pdf");
  // qpdf encrypts the copy with a user and an owner password and a 256-bit key. The reader must
  // then show no text and no pictures even though three pages were asked.
  ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- '" + plain + "' '" + locked + "'").c_str()), 0);
  const nlohmann::json r = readPdf(locked, 3);
  EXPECT_EQ(r["note"], "The PDF is password-protected.");
  EXPECT_FALSE(r.contains("text"));
  EXPECT_FALSE(r.contains("images"));
}

TEST(PdfOpenTest, FileThatIsNotAPdfCannotBeOpened) {
  TempDir dir;
  nlohmann::json r = nlohmann::json::object();
  int64_t budget = AttachmentCaps::totalImageBytes;
  // This call passes the file path instead of an opened PdfDocument. The file starts with a PDF
  // header but has no body, so no "pages" key is written.
  AttachmentReader::pdf(dir.write("x.pdf", "%PDF-1.4 and then nothing useful"), std::nullopt, budget, r);
  EXPECT_EQ(r["note"], "Couldn't open this PDF.");
  EXPECT_FALSE(r.contains("pages"));
}

// A real document that records the highest page asked of it. Poppler builds and keeps every
// page up to that one, so it is the number of pages a read visits. Past `forwardBelow` it
// answers none without asking poppler, so that a reader that does not stop fails quickly.
class RecordingPdf : public PdfDocument {
 public:
  // Pages at index forwardBelow_ or later are refused. Below that, every call is passed to `real`.
  RecordingPdf(std::unique_ptr<PdfDocument> real, int forwardBelow)
      : real_(std::move(real)), forwardBelow_(forwardBelow) {}
  // The page count and lock state always come from the real document, so the reader still sees
  // every page that is declared.
  std::optional<int> pageCount() const override { return real_->pageCount(); }
  bool locked() const override { return real_->locked(); }
  // A refused page reads as having no text, in the same way as an empty page.
  std::optional<std::string> pageText(int index) const override {
    return asked(index) ? real_->pageText(index) : std::nullopt;
  }
  std::optional<Image> render(int index, int longestSide) const override {
    return asked(index) ? real_->render(index, longestSide) : std::nullopt;
  }
  // The highest index asked plus one. It is 0 when no page was asked.
  int pagesVisited() const { return highest_ + 1; }

 private:
  // Records every index, even one that is refused. highest_ is mutable because the reading methods
  // it serves are const.
  bool asked(int index) const {
    highest_ = std::max(highest_, index);
    return index < forwardBelow_;
  }
  std::unique_ptr<PdfDocument> real_;
  int forwardBelow_;
  mutable int highest_ = -1;
};

TEST(PdfBoundsTest, ADoublingPageTreeIsVisitedOnlyUpToThePageBound) {
  TempDir dir;
  const std::string path = dir.write("tree.pdf", makeDoublingPageTree(20));
  std::unique_ptr<PdfDocument> real = PdfDocument::open(path);
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(real->pageCount(), 1 << 20);
  // Refusing only from twice the text bound lets a reader that stops at the bound see real pages.
  // A reader that runs on past the bound meets refused pages and finishes quickly.
  RecordingPdf doc(std::move(real), 2 * AttachmentCaps::pdfTextPages);
  nlohmann::json r = nlohmann::json::object();
  int64_t budget = AttachmentCaps::totalImageBytes;
  AttachmentReader::pdf(doc, std::nullopt, budget, r);
  ASSERT_LE(doc.pagesVisited(), AttachmentCaps::pdfTextPages);
  // The reply still tells the pages declared; the empty pages read as a scan.
  EXPECT_EQ(r["pages"], 1 << 20);
  EXPECT_FALSE(r.contains("text"));
  // Pages read as empty, so the scan fallback renders pages 1 and 2.
  EXPECT_EQ(pageNumbers(r), (std::vector<int>{1, 2}));
}

// Forty letters on each of the first three pages is 120, above the scan threshold, so only the
// text path is exercised here.
TEST(PdfBoundsTest, TextComesFromTheFirstPagesUpToTheBound) {
  TempDir dir;
  const int bound = AttachmentCaps::pdfTextPages;
  // One page past the bound must leave the text exactly as it is at the bound. It must also not be
  // marked truncated.
  for (const int pageCount : {bound, bound + 1}) {
    std::vector<PdfPage> pages;
    for (int i = 0; i < pageCount; ++i) pages.push_back(textPage(40, i));
    const nlohmann::json r = readPdf(dir.write("many.pdf", makePdf(pages)), std::nullopt);
    EXPECT_EQ(r["pages"], pageCount);
    const std::string text = r["text"];
    const std::string last = "[page " + std::to_string(bound) + "]\n" + letters(40, bound - 1);
    ASSERT_GE(text.size(), last.size()) << pageCount;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << pageCount;
    EXPECT_FALSE(r.contains("truncated")) << pageCount;
  }
}

}  // namespace
}  // namespace messagesd
