/*
 * Checks that rtfText and officeXmlText pull plain text out of RTF, Word XML and OpenDocument XML.
 * Each case runs one fixed input under an output cap and compares the result with the expected
 * text, or with nullopt when the input is refused. The RTF table shows which control words become
 * characters and which groups are dropped whole. Separate tests cover the nesting limit, the
 * output cap, malformed or foreign XML, and entity references.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/documents.h"

namespace messagesd {
namespace {

// One MiB, far above every expected output here, so the cap never trims these cases.
constexpr size_t kEnoughBytes = 1 << 20;

struct RtfCase {
  const char* label;
  std::string rtf;
  // nullopt when the input is expected to be refused as not RTF at all.
  std::optional<std::string> text;
};

TEST(RtfTextTest, ReadsTextAndLeavesOutWhatIsNotText) {
  const RtfCase cases[] = {
      {"paragraphs, tabs and lines", "{\\rtf1\\ansi one\\par two\\tab three\\line four}", "one\ntwo\tthree\nfour"},
      {"tables and destinations left out",
       "{\\rtf1{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator Writer 1.0;}"
       "{\\info{\\title Secret}}{\\pict\\pngblip 89504e47}body}",
       "body"},
      {"escaped braces and backslash", "{\\rtf1 a\\{b\\}c\\\\d}", "a{b}c\\d"},
      {"windows code page", "{\\rtf1\\ansi\\ansicpg1252 na\\'efve caf\\'e9}", "na\xC3\xAFve caf\xC3\xA9"},
      {"cyrillic code page", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"unicode with its fallback skipped", "{\\rtf1 \\u8364?5 and \\uc2\\u8212\\'97\\'97!}", "\xE2\x82\xAC" "5 and \xE2\x80\x94!"},
      {"unicode in a group with no fallback", "{\\rtf1{\\uc0\\u233}x}", "\xC3\xA9x"},
      {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"non-breaking space and punctuation words", "{\\rtf1 a\\~b\\emdash c\\ldblquote d\\rdblquote}",
       "a\xC2\xA0" "b\xE2\x80\x94" "c\xE2\x80\x9C" "d\xE2\x80\x9D"},
      {"binary data skipped", "{\\rtf1 x\\bin4 {}}\\y}", "xy"},
      {"unbalanced groups keep what was read", "{\\rtf1 open {\\b bold", "open bold"},
      {"not rtf", "plain text file", std::nullopt},
  };
  for (const RtfCase& c : cases) EXPECT_EQ(rtfText(c.rtf, kEnoughBytes), c.text) << c.label;
}

TEST(RtfTextTest, HostileNestingIsRefusedAndOutputIsCapped) {
  // Deep unclosed nesting gives nullopt, not the partial text that the shallow unbalanced case
  // above keeps, so nesting past some bound refuses the whole input.
  EXPECT_EQ(rtfText("{\\rtf1 " + std::string(100000, '{') + "x", kEnoughBytes), std::nullopt);
  // A cap of 100 cuts 100,000 letters to exactly the first 100 rather than refusing them.
  EXPECT_EQ(rtfText("{\\rtf1 " + std::string(100000, 'z') + "}", 100), std::string(100, 'z'));
}

TEST(OfficeXmlTextTest, WordParagraphsRunsTabsAndBreaks) {
  const std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:pPr><w:tabs><w:tab w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>Hello</w:t></w:r>"
      "<w:r><w:tab/><w:t xml:space=\"preserve\"> world </w:t><w:br/><w:t>next</w:t></w:r></w:p>"
      "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText>"
      "<w:t>kept</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "</w:body></w:document>";
  // Only the run's own w:tab becomes a tab; the tab stop in pPr does not. w:br gives a newline,
  // and every paragraph, the table cell's included, ends in one. Deleted text and field
  // instructions are left out.
  EXPECT_EQ(officeXmlText(xml, DocumentType::officeOpenXML, kEnoughBytes), "Hello\t world \nnext\nkept\ncell\n");
}

TEST(OfficeXmlTextTest, OpenDocumentSpacesTabsAndLineBreaks) {
  const std::string xml =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">\n"
      " <office:body>\n  <office:text>\n"
      "   <text:h>Title</text:h>\n"
      "   <text:p>a<text:s text:c=\"3\"/>b<text:tab/>c<text:line-break/>d <text:span>e</text:span>"
      "<office:annotation><text:p>comment</text:p></office:annotation></text:p>\n"
      "   <text:list><text:list-item><text:p>item</text:p></text:list-item></text:list>\n"
      "  </office:text>\n </office:body>\n</office:document-content>";
  // text:s with c="3" gives three spaces. The indentation between elements outside paragraphs adds
  // nothing, and the annotation's paragraph is left out.
  EXPECT_EQ(officeXmlText(xml, DocumentType::openDocument, kEnoughBytes), "Title\na   b\tc\nd e\nitem\n");
}

TEST(OfficeXmlTextTest, MalformedOrForeignXmlIsNotRead) {
  // Truncated XML gives nullopt rather than empty text.
  EXPECT_EQ(officeXmlText("<w:document", DocumentType::officeOpenXML, kEnoughBytes), std::nullopt);
  // A well-formed root of another vocabulary is refused too.
  EXPECT_EQ(officeXmlText("<other/>", DocumentType::openDocument, kEnoughBytes), std::nullopt);
  // Entities are never expanded into the text.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>x&b;y</w:t></w:r></w:p></w:body></w:document>";
  // The &b; reference adds nothing, so only "xy" and the paragraph's newline remain.
  EXPECT_EQ(officeXmlText(laughs, DocumentType::officeOpenXML, kEnoughBytes), "xy\n");
}

}  // namespace
}  // namespace messagesd
