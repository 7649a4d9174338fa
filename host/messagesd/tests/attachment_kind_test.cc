/*
 * Tests that AttachmentKind::of picks an attachment's kind string from its file name, MIME type,
 * UTI and sticker flag, using a parameterized table with one expected kind per row. The rows
 * expect this order: a plugin-payload name beats everything, a known UTI beats the MIME type, the
 * MIME type beats the extension, and dynamic UTIs and empty strings are passed over. The sticker
 * flag turns only images into stickers. Two plain tests check TypeTable conformance and its
 * lookups against a target type, and which UTIs AttachmentReader::richTextType maps to a
 * word-processor DocumentType.
 */
#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "attachments/attachment_reader.h"
#include "platform/type_table.h"
#include "store/attachment_kind.h"

namespace messagesd {
namespace {

// One row of the table. Because mime and uti are optional, a row can leave a type out (nullopt),
// which differs from giving an empty string as the last row does; kind is the string the
// classifier must return.
struct KindCase {
  const char* label;
  const char* name;
  std::optional<std::string> mime;
  std::optional<std::string> uti;
  bool sticker;
  const char* kind;
};

// gtest finds this overload by argument-dependent lookup and prints a parameter as its label
// instead of dumping the struct's bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class AttachmentKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(AttachmentKindTest, Classifies) {
  const KindCase& c = GetParam();
  // The label is streamed as well, so the failure message names the row even without the parameter
  // printout.
  EXPECT_EQ(AttachmentKind::of(c.name, c.mime, c.uti, c.sticker), c.kind) << c.label;
}

// Short name that keeps rows on one line; it converts to an empty std::optional<std::string> in
// either type field.
const std::nullopt_t none = std::nullopt;

// The two upper-case MIME rows differ: "IMAGE/PNG" still resolves, because the table's MIME lookup
// ignores case, while "IMAGE/X-UNHEARD" is unknown to the table and fails the case-sensitive
// "image/" prefix test, so it ends as "file".
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentKindTest,
    ::testing::Values(
        KindCase{"plugin payload beats its types", "x.pluginPayloadAttachment", "image/png",
                 "public.png", true, "link_preview"},
        KindCase{"uti decides", "IMG_1.HEIC", "image/heic", "public.heic", false, "image"},
        KindCase{"sticker flag on an image", "s.png", "image/png", "public.png", true, "sticker"},
        KindCase{"sticker flag leaves other kinds", "v.mov", "video/quicktime",
                 "com.apple.quicktime-movie", true, "video"},
        KindCase{"unknown uti and image mime", "pic", "image/x-unheard", "com.example.pic", false, "image"},
        KindCase{"unknown image mime without uti, sticker", "pic", "image/x-unheard", none, true, "sticker"},
        KindCase{"audio mime the table does not know", "a.bin", "audio/x-unheard", none, false, "audio"},
        KindCase{"video mime the table does not know", "clip", "video/x-unheard", none, false, "video"},
        KindCase{"voice message", "Audio Message.caf", "audio/x-caf", "com.apple.coreaudio-format",
                 false, "audio"},
        KindCase{"m4a is audio, not a movie", "memo.m4a", "audio/x-m4a", "com.apple.m4a-audio", false, "audio"},
        KindCase{"dynamic uti ignored, mime decides", "doc.bin", "application/pdf", "dyn.ah62d4rv4ge80",
                 false, "pdf"},
        KindCase{"dynamic uti, no mime, extension decides", "card.vcf", none, "dyn.ah62d4rv4ge81",
                 false, "contact"},
        KindCase{"docx by extension", "Report.docx", none, none, false, "document"},
        KindCase{"rtf by extension", "notes.rtf", none, none, false, "document"},
        KindCase{"odt by extension", "essay.odt", none, none, false, "document"},
        KindCase{"rtfd by extension", "notes.rtfd", none, none, false, "document"},
        KindCase{"rtfd by its package uti", "notes.rtfd", none, "com.apple.rtfd", false, "document"},
        KindCase{"word 97 by mime", "old.doc", "application/msword", none, false, "document"},
        KindCase{"vcf by extension", "Jane.vcf", none, none, false, "contact"},
        KindCase{"vcard mime", "Jane", "text/vcard", none, false, "contact"},
        KindCase{"txt by extension", "readme.txt", none, none, false, "text"},
        KindCase{"extension in upper case", "README.TXT", none, none, false, "text"},
        KindCase{"unknown text mime", "x.conf", "text/x-unheard", none, false, "text"},
        KindCase{"json is text", "data.json", none, none, false, "text"},
        KindCase{"rtf mime is a document, not text", "x", "text/rtf", none, false, "document"},
        KindCase{"zip is a file", "archive.zip", none, none, false, "file"},
        KindCase{"no extension, no types", "attachment", none, none, false, "file"},
        KindCase{"trailing dot", "weird.", none, none, false, "file"},
        KindCase{"mime prefixes are case-sensitive", "x", "IMAGE/PNG", "com.example.none", false, "image"},
        KindCase{"upper-case unknown image mime", "x", "IMAGE/X-UNHEARD", none, false, "file"},
        KindCase{"known uti wins over the extension", "photo.txt", none, "public.jpeg", false, "image"},
        KindCase{"mime wins over the extension", "song.txt", "audio/mpeg", none, false, "audio"},
        KindCase{"pdf uti", "scan", none, "com.adobe.pdf", false, "pdf"},
        KindCase{"empty types fall to the extension", "clip.mp4", "", "", false, "video"}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
      // gtest accepts only letters, digits and underscores in test names, so every other character
      // of the label is dropped; "m4a is audio, not a movie" becomes "m4aisaudionotamovie", and
      // two labels differing only in punctuation would collide.
      std::string name;
      for (const char* c = info.param.label; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST(TypeTableTest, ConformanceIsTransitiveAndLookupsRespectTheTarget) {
  EXPECT_TRUE(TypeTable::conforms("public.heic", "public.image"));
  EXPECT_TRUE(TypeTable::conforms("public.heic", "public.data"));
  EXPECT_TRUE(TypeTable::conforms("public.utf8-plain-text", "public.text"));
  EXPECT_FALSE(TypeTable::conforms("public.png", "public.movie"));
  // A type missing from the table does not even conform to itself, so conformance needs a table
  // entry.
  EXPECT_FALSE(TypeTable::conforms("com.example.unknown", "com.example.unknown"));
  // A folder-shaped RTFD is a package, not data; only the flat form is found as data.
  EXPECT_FALSE(TypeTable::conforms(std::string(TypeTable::kRTFD), "public.data"));
  // Extension lookup ignores case, and with public.data as the target it finds the flat RTFD form
  // rather than the package.
  EXPECT_EQ(TypeTable::forExtension("RTFD", "public.data"), "com.apple.flat-rtfd");
  // MIME lookup ignores case as well.
  EXPECT_EQ(TypeTable::forMime("Image/JPEG", "public.data"), "public.jpeg");
  // A match that does not conform to the target counts as no match.
  EXPECT_EQ(TypeTable::forMime("image/jpeg", "public.text"), std::nullopt);
  EXPECT_EQ(TypeTable::forExtension("", "public.data"), std::nullopt);
}

// Both RTFD forms map to the same DocumentType, while plain text and unknown types get nullopt, so
// plain text is never taken for rich text.
TEST(RichTextTypeTest, NamesTheWordProcessorFormats) {
  EXPECT_EQ(AttachmentReader::richTextType("public.rtf"), DocumentType::rtf);
  EXPECT_EQ(AttachmentReader::richTextType("com.apple.rtfd"), DocumentType::rtfd);
  EXPECT_EQ(AttachmentReader::richTextType("com.apple.flat-rtfd"), DocumentType::rtfd);
  EXPECT_EQ(AttachmentReader::richTextType("org.openxmlformats.wordprocessingml.document"),
            DocumentType::officeOpenXML);
  EXPECT_EQ(AttachmentReader::richTextType("com.microsoft.word.doc"), DocumentType::wordDoc);
  EXPECT_EQ(AttachmentReader::richTextType("org.oasis-open.opendocument.text"),
            DocumentType::openDocument);
  EXPECT_EQ(AttachmentReader::richTextType("public.plain-text"), std::nullopt);
  EXPECT_EQ(AttachmentReader::richTextType("com.example.unknown"), std::nullopt);
}

}  // namespace
}  // namespace messagesd
