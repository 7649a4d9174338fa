// Fixtures for the attachment tests and fuzzers: a private temporary folder, files written into
// it, repeated texts, base64 decoding, attachment references, and generated attachments (PDFs, Office and OpenDocument archives,
// WAV headers, clips made with the ffmpeg program).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/attachment_ref.h"

namespace messagesd::testing_support {

// `n` copies of `unit`, one after another.
std::string repeat(std::string_view unit, size_t n);

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes `bytes` to `name` in the folder and answers the file's path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // A file of `size` bytes that takes no disk space (all zeros).
  std::string sparse(std::string_view name, int64_t size) const;

 private:
  std::filesystem::path path_;
};

// The reference to an attachment whose file is at `path`: its kind, its name, and its type when
// given.
AttachmentRef attachmentRef(const std::string& path, const std::string& kind, const std::string& name,
                            std::optional<std::string> type = std::nullopt);

struct PdfPage {
  std::vector<std::string> lines;  // each drawn as one line of Helvetica text
  double width = 612;
  double height = 792;
  int rotate = 0;
  bool drawBox = false;  // a filled rectangle, as a scan would have
  double fontSize = 12;
};
// A complete PDF file with the given pages.
std::string makePdf(const std::vector<PdfPage>& pages);
// A PDF whose page tree is `levels` deep, each node listing the node below it twice: 2^levels
// pages declared with levels + 3 objects, every page the same empty one.
std::string makeDoublingPageTree(int levels);
// A PDF whose root lists an empty subtree twice before its one page, each node of that subtree
// listing the one below twice, `levels` deep: a reader that walks empty subtrees to find the page
// visits 2^levels nodes.
std::string makeEmptySubtreesFirst(int levels);
// A one-page PDF whose cross-reference section and trailer declare `declared` objects.
std::string makeHugeDeclaredXref(size_t declared);

// A zip archive holding the given (name, content) entries, deflated.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries);
// A .docx whose paragraphs are given (each may hold "\t" for a tab).
std::string makeDocx(const std::vector<std::string>& paragraphs);
// An .odt whose paragraphs are given.
std::string makeOdt(const std::vector<std::string>& paragraphs);
// A .docx or an .odt whose main part (word/document.xml, content.xml) is `xmlBytes` bytes of XML:
// a body of empty elements (<a/>) and, last, one paragraph "end". Of 64 MiB, the most read,
// each zips to about 65 KB and holds 16 million elements.
std::string makeDocxOfEmptyElements(size_t xmlBytes);
std::string makeOdtOfEmptyElements(size_t xmlBytes);

// A PNG of `width` x `height` pixels all of one sRGB colour.
std::string solidPng(int width, int height, const std::vector<double>& rgb);

// A 44-byte PCM WAV header for `seconds` of 8 kHz 8-bit mono; the file's length must follow.
std::string wavHeader(double seconds);

// Runs the ffmpeg program with the arguments (quietly, overwriting); true when it succeeded.
bool runFfmpeg(const std::vector<std::string>& args);

}  // namespace messagesd::testing_support
