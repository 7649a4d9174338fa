/*
 * Tests AttachmentReader::read, which turns an AttachmentRef into a JSON result by its kind, and
 * AttachmentReader::size, the size shown to people. The cases cover files not downloaded, files
 * past the source size limit, kinds it can't read, images and link previews, PDFs, text and
 * contact files, and documents told apart by type or extension. Each case writes a fixture into a
 * TempDir, builds a ref with attachmentRef and reads it. Failures are checked through
 * HelperError's code, message and description. FIFOs and folders are checked to fail for every
 * kind.
 */
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "base/helper_error.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using testing_support::attachmentRef;
using testing_support::repeat;
using testing_support::makeDocx;
using testing_support::makeOdt;
using testing_support::makePdf;
using testing_support::makeZip;
using testing_support::PdfPage;
using testing_support::TempDir;

// Reads with a reader built on nullptr and with no page count asked.
nlohmann::json read(const AttachmentRef& r) { return AttachmentReader(nullptr).read(r, std::nullopt); }

// Collects the top-level keys so a test can check the exact set the result holds.
std::set<std::string> keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST(SizeTextTest, KilobytesBelowAMillionElseMegabytesToOneDecimal) {
  // Below 1,000,000 bytes the size is rounded to whole KB with a floor of 1 KB: 0 gives 1 KB,
  // 1,500 gives 2 KB, and 999,999 gives 1000 KB. From 1,000,000 it is decimal MB to one place:
  // 104,857,600 gives 104.9 MB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1 KB"},          {999, "1 KB"},         {1'500, "2 KB"},           {2'048, "2 KB"},
      {999'499, "999 KB"},  {999'999, "1000 KB"},  {1'000'000, "1.0 MB"},     {104'857'600, "104.9 MB"},
      {250'000'001, "250.0 MB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(AttachmentReader::size(bytes), text) << bytes;
}

TEST(ReadTest, AttachmentNotOnThisMacIsNotDownloaded) {
  AttachmentRef r;
  r.name = "IMG_2.jpg";
  r.kind = "image";
  // A ref with no path is not downloaded. The size goes into the message only when the ref records
  // it.
  for (const auto& [bytes, prefix] : {std::pair<std::optional<int64_t>, std::string>{std::nullopt, "IMG_2.jpg isn't"},
                                      {2048, "IMG_2.jpg (2 KB) isn't"}}) {
    r.bytes = bytes;
    try {
      read(r);
      ADD_FAILURE() << "no error";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), "not_downloaded");
      EXPECT_EQ(e.message(), prefix + " downloaded on this Mac: Messages in iCloud keeps it in the cloud until someone "
                                      "opens it in Messages on this Mac (or turns off Optimize Storage)");
    }
  }
}

TEST(ReadTest, FilePastTheSourceLimitIsNotOpened) {
  TempDir dir;
  // A sparse file one byte past the limit is described but never opened. The result holds only the
  // description keys and a note with the size.
  AttachmentRef over = attachmentRef(dir.sparse("huge.png", AttachmentCaps::sourceBytes + 1), "image", "huge.png");
  over.type = "image/png";
  const nlohmann::json r = read(over);
  EXPECT_EQ(r["note"], "Too big to open here (250.0 MB).");
  EXPECT_EQ(r["bytes"], AttachmentCaps::sourceBytes + 1);
  EXPECT_EQ(keys(r), (std::set<std::string>{"name", "kind", "type", "bytes", "note"}));
  // Exactly at the limit the file is read.
  const nlohmann::json at = read(attachmentRef(dir.sparse("edge.txt", AttachmentCaps::sourceBytes), "text", "edge.txt"));
  EXPECT_FALSE(at.contains("note"));
  EXPECT_EQ(at["truncated"], true);
}

TEST(ReadTest, SizeFallsBackToTheRecordedSizeThenZero) {
  TempDir dir;
  // dir.file only names a path, so the file doesn't exist. The size then comes from the ref, and
  // without one it is 0.
  AttachmentRef r = attachmentRef(dir.file("vanished.zip"), "file", "vanished.zip");
  r.bytes = 5000;
  EXPECT_EQ(read(r)["bytes"], 5000);
  r.bytes.reset();
  EXPECT_EQ(read(r)["bytes"], 0);
}

TEST(ReadTest, UnknownKindGetsOnlyItsDescriptionAndTheNote) {
  TempDir dir;
  AttachmentRef r = attachmentRef(dir.write("a.zip", makeZip({{"x", "y"}})), "file", "a.zip");
  r.type = "application/zip";
  r.bytes = 1;  // what Messages recorded; the disk says otherwise
  r.link = "https://example.com/a";
  const nlohmann::json out = read(r);
  EXPECT_EQ(keys(out), (std::set<std::string>{"name", "kind", "type", "bytes", "link", "note"}));
  EXPECT_EQ(out["note"], "Zelk can't open this kind of file; only its name, type and size are known.");
  EXPECT_EQ(out["bytes"], std::filesystem::file_size(*r.path));
  EXPECT_EQ(out["link"], "https://example.com/a");
}

TEST(ReadTest, StickersAndLinkPreviewsTakeTheImagePath) {
  TempDir dir;
  const std::string png = dir.file("s.png");
  // A 40×30 four-band PNG, so the image path has an alpha channel to handle.
  vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 4)).write_to_file(png.c_str());
  for (const char* kind : {"image", "sticker", "link_preview"}) {
    const nlohmann::json r = read(attachmentRef(png, kind, "s.png"));
    ASSERT_EQ(r["images"].size(), 1u) << kind;
    EXPECT_EQ(r["images"][0]["mediaType"], "image/png") << kind;
    EXPECT_FALSE(r.contains("note"));
  }
  // A link preview whose payload isn't a picture gets the decode note and no images.
  const nlohmann::json notImage =
      read(attachmentRef(dir.write("p.pluginPayloadAttachment", "bplist00 not a picture"), "link_preview", "p.pluginPayloadAttachment"));
  EXPECT_EQ(notImage["note"], "Couldn't decode this image.");
  EXPECT_FALSE(notImage.contains("images"));
}

TEST(ReadTest, PdfKindFillsTheResultFromTheDocument) {
  TempDir dir;
  PdfPage page;
  page.lines = {std::string(100, 'x')};
  const nlohmann::json r = read(attachmentRef(dir.write("d.pdf", makePdf({page})), "pdf", "d.pdf"));
  EXPECT_EQ(r["pages"], 1);
  EXPECT_EQ(r["text"], "[page 1]\n" + std::string(100, 'x'));
}

struct TextCase {
  const char* label;
  std::string content;
  std::string expect;
  bool truncated;
};

TEST(TextFileTest, TextIsCutByCharactersAndByBytesRead) {
  const std::string fourByte = "\xF0\x9D\x90\x80";  // U+1D400, one character
  const std::string accented = "e\xCC\x81\xCC\x82\xCC\x83";  // one character of 7 bytes
  // "Characters" here are whole clusters, like the seven-byte accented letter. The third case has
  // 30,000 clusters, under the 40,000 limit, yet 210,000 bytes. Only 160,004 bytes are kept:
  // 22,857 whole clusters and the first 5 bytes of the next, which ends after a whole code point.
  const TextCase cases[] = {
      {"ascii past the limit", std::string(200'000, 'a'), std::string(40'000, 'a'), true},
      {"25,000 four-byte characters", repeat(fourByte, 25'000), repeat(fourByte, 25'000), false},
      {"more bytes than are read, fewer characters than the limit", repeat(accented, 30'000),
       repeat(accented, 160'004 / 7) + accented.substr(0, 160'004 % 7), true},
      {"invalid bytes", "ok\xFF\xC3(\xE2\x82 end", "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD end", false},
      {"empty", "", "", false},
  };
  TempDir dir;
  for (const TextCase& c : cases) {
    const nlohmann::json r = read(attachmentRef(dir.write("t.txt", c.content), "text", "t.txt"));
    EXPECT_EQ(r["text"], c.expect) << c.label;
    EXPECT_EQ(r.contains("truncated"), c.truncated) << c.label;
  }
}

TEST(TextFileTest, ContactCardIsShownAsTextAndAFileThatCannotBeOpenedAsEmpty) {
  TempDir dir;
  const std::string card = "BEGIN:VCARD\nVERSION:3.0\nFN:Jane Roe\nEND:VCARD\n";
  EXPECT_EQ(read(attachmentRef(dir.write("j.vcf", card), "contact", "j.vcf"))["text"], card);
  const std::string locked = dir.write("locked.txt", "kept from nobody");
  // The folder is opened to everyone so that only the file's own mode 0 keeps nobody out.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // A text file that can't be opened gives empty text, not an error. The result holds exactly the
  // four keys shown.
  EXPECT_EQ(testing::runAsNobody([&] { return read(attachmentRef(locked, "text", "locked.txt")).dump(); }),
            R"({"bytes":16,"kind":"text","name":"locked.txt","text":""})");
}

// A FIFO would give no bytes and a folder no text: neither may pass for an empty attachment.
TEST(ReadTest, AFifoOrAFolderOfAnyKindCannotBeOpened) {
  TempDir dir;
  testing::FifoTrap fifo(dir.file("pipe"));
  std::filesystem::create_directory(dir.file("folder"));
  for (const std::string& path : {fifo.path(), dir.file("folder")}) {
    // All ten kinds must fail the same way, with the ref's own name in the error.
    for (const char* kind : {"image", "sticker", "link_preview", "pdf", "audio", "video", "text", "contact",
                             "document", "file"}) {
      AttachmentRef r = attachmentRef(path, kind, "x.txt");
      try {
        read(r);
        ADD_FAILURE() << path << " " << kind;
      } catch (const HelperError& e) {
        EXPECT_EQ(e.description(), "io: couldn't open x.txt") << path << " " << kind;
      }
    }
  }
  // The pipe is never opened, so the check happens before any open that would wait for a writer.
  EXPECT_FALSE(fifo.opened());
}

struct DocCase {
  const char* label;
  const char* name;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> text;  // none: the note
};

TEST(DocumentReadTest, DocumentsAreReadByTheirTypeElseByTheirExtension) {
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;}\\f0 Caf\\'e9 au lait\\par Line two}";
  // The RTF has a code-page escape \'e9 that must come out as UTF-8 é, and \par becomes a newline.
  // A MIME type decides even against the name r.bin. A UTI type is not a MIME type, so Report.docx
  // is read by its extension. A binary Word header, a broken or partless archive, an unknown type
  // with no extension, and a .rtf that isn't RTF all give the note.
  const DocCase cases[] = {
      {"rtf by mime", "notes", "text/rtf", rtf, "Caf\xC3\xA9 au lait\nLine two"},
      {"docx by mime", "r.bin", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       makeDocx({"First", "a\tb"}), "First\na\tb\n"},
      {"odt by extension", "essay.odt", std::nullopt, makeOdt({"Hello", "World"}), "Hello\nWorld\n"},
      {"uti type falls to the extension", "Report.docx", "org.openxmlformats.wordprocessingml.document",
       makeDocx({"By extension"}), "By extension\n"},
      {"binary word is not read", "old.doc", "application/msword", std::string("\xD0\xCF\x11\xE0", 4), std::nullopt},
      {"broken archive", "bad.docx", std::nullopt, "PK\x03\x04 truncated", std::nullopt},
      {"archive without the document part", "empty.docx", std::nullopt, makeZip({{"other.xml", "<a/>"}}), std::nullopt},
      {"no type from anything", "mystery", "application/x-unheard", "{\\rtf1 x}", std::nullopt},
      {"not rtf inside", "fake.rtf", std::nullopt, "plain words", std::nullopt},
  };
  TempDir dir;
  for (const DocCase& c : cases) {
    AttachmentRef r = attachmentRef(dir.write(c.name, c.content), "document", c.name);
    r.type = c.type;
    const nlohmann::json out = read(r);
    if (c.text) {
      EXPECT_EQ(out["text"], *c.text) << c.label;
      EXPECT_FALSE(out.contains("note")) << c.label;
    } else {
      EXPECT_EQ(out["note"], "Couldn't read this document's text.") << c.label;
      EXPECT_FALSE(out.contains("text")) << c.label;
    }
  }
}

// Passes the folder check because the .rtfd folder is read through the TXT.rtf inside it. The
// final \par gives the trailing newline.
TEST(DocumentReadTest, RtfdFolderIsReadThroughItsTextFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("Note.rtfd"));
  dir.write("Note.rtfd/TXT.rtf", "{\\rtf1\\ansi Inside the folder\\par}");
  const nlohmann::json r = read(attachmentRef(dir.file("Note.rtfd"), "document", "Note.rtfd"));
  EXPECT_EQ(r["text"], "Inside the folder\n");
}

TEST(DocumentReadTest, LongDocumentIsCutAtFortyThousandCharacters) {
  TempDir dir;
  const nlohmann::json r = read(attachmentRef(dir.write("long.odt", makeOdt({std::string(45'000, 'w')})), "document", "long.odt"));
  EXPECT_EQ(r["text"], std::string(40'000, 'w'));
  EXPECT_EQ(r["truncated"], true);
  // 39,999 letters plus the paragraph's newline is exactly 40,000, so the text is kept whole and
  // not marked truncated.
  const nlohmann::json exact = read(attachmentRef(dir.write("exact.odt", makeOdt({std::string(39'999, 'w')})), "document", "exact.odt"));
  EXPECT_EQ(exact["text"].get<std::string>().size(), 40'000u);  // the paragraph's line break is the last
  EXPECT_FALSE(exact.contains("truncated"));
}

TEST(DocumentReadTest, ArchivePartPastTheLimitIsNotUnpacked) {
  TempDir dir;
  // Deflates to a few kilobytes; unpacked it would pass the limit.
  const std::string bomb = makeZip({{"word/document.xml", std::string(kMaxDocumentXmlBytes + 1, ' ')}});
  // Keeps the fixture small, so the limit that is tested is the unpacked size and not the archive
  // size.
  ASSERT_LT(bomb.size(), 1u << 20);
  const nlohmann::json r = read(attachmentRef(dir.write("bomb.docx", bomb), "document", "bomb.docx"));
  EXPECT_EQ(r["note"], "Couldn't read this document's text.");
}

}  // namespace
}  // namespace messagesd
