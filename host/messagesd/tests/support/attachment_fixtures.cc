/*
 * Builds inputs for attachment tests: temporary folders that still clean up after tests that
 * remove permissions, hand-built PDF files (some with page trees that repeat or stack subtrees),
 * DOCX and ODT packages written with libzip, padded XML, PNG images from libvips, WAV headers, and
 * a runner for the ffmpeg command. PDFs go through pdfFile, which lays out numbered objects and
 * records each one's byte offset in the cross-reference table. The zip-based documents go through
 * makeZip, which writes a temporary archive and reads it back into memory. libvips is started
 * during static initialization, before any test runs.
 */
#include "tests/support/attachment_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The current environment is passed to posix_spawnp, so ffmpeg sees the same variables as the
// tests.
extern char** environ;

// fontconfig, which poppler asks for fonts, keeps a cache for the life of the process; x265,
// which libheif writes HEIC fixtures with, keeps one buffer of its encoder, and the CPU masks it
// asks libnuma for each time an encoder starts.
extern "C" const char* __lsan_default_suppressions() {
  // Each line names a library whose leaks LeakSanitizer ignores.
  return "leak:libfontconfig.so\nleak:libx265.so\nleak:libnuma.so\n";
}

namespace messagesd::testing_support {

// Tests draw and inspect pictures with libvips before the code under test has started it.
[[maybe_unused]] const bool vipsStarted = vips_init("messagesd_tests") == 0;

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  // One allocation for all n copies.
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer from
  // pattern.data().
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-attach-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every call takes ec, so the destructor never throws; the walk stops at the first error.
  std::error_code ec;
  // Tests may have taken permissions away; give them back so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get owner permissions back, because removing their entries depends on
    // them; skipping symlinks keeps modes outside the folder untouched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  // remove_all runs even if the walk stopped early.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write, so a failed open or write both throw.
  if (!out) throw std::runtime_error("cannot write fixture");
  return p;
}

std::string TempDir::sparse(std::string_view name, int64_t size) const {
  const std::string p = file(name);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate grows the empty file to size without writing data, which on file systems with holes
  // leaves it sparse.
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot make sparse fixture");
  ::close(fd);
  return p;
}

AttachmentRef attachmentRef(const std::string& path, const std::string& kind, const std::string& name,
                            std::optional<std::string> type) {
  AttachmentRef r;
  r.path = path;
  r.name = name;
  r.kind = kind;
  r.type = std::move(type);
  return r;
}

namespace {

// The file of objects 1..n (their bodies given), with a cross-reference table and a trailer
// that declares `declaredSize` objects.
std::string pdfFile(const std::vector<std::string>& objects, size_t declaredSize) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each object's first byte offset goes into the xref table, where readers look up objects.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // Entry 0 is the free head, so a file of n objects has n + 1 entries starting at object 0.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  // startxref holds the offset of the xref keyword, so readers can find the table from the end of
  // the file.
  out += "trailer\n<< /Size " + std::to_string(declaredSize) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace

std::string makePdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;  // bodies of objects 1..n
  // Objects 1 to 3 are the catalog, the page tree and the font; page i is object 4 + 2i and its
  // content stream 5 + 2i. For two pages: kids 4 and 6, contents 5 and 7.
  const size_t firstPage = 4;
  std::ostringstream kids;
  for (size_t i = 0; i < pages.size(); ++i) kids << (firstPage + 2 * i) << " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids.str() + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& p = pages[i];
    std::ostringstream content;
    // A filled box inset 20 units from each edge.
    if (p.drawBox) content << "0.2 0.4 0.6 rg 20 20 " << p.width - 40 << " " << p.height - 40 << " re f\n";
    // The first baseline is two font sizes below the top, and each further line is 1.5 sizes
    // lower.
    double y = p.height - 2 * p.fontSize;
    for (const std::string& line : p.lines) {
      std::string escaped;
      for (char c : line) {
        // Parentheses and backslashes are escaped, so the text cannot end the PDF string early.
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
      }
      content << "BT /F1 " << p.fontSize << " Tf 4 " << y << " Td (" << escaped << ") Tj ET\n";
      y -= p.fontSize * 1.5;
    }
    const std::string stream = content.str();
    std::ostringstream page;
    page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << p.width << " " << p.height
         << "] /Resources << /Font << /F1 3 0 R >> >> /Contents " << firstPage + 2 * i + 1 << " 0 R";
    if (p.rotate != 0) page << " /Rotate " << p.rotate;
    page << " >>";
    objects.push_back(page.str());
    // Length counts exactly the stream bytes; each drawn line ends in a newline, so "endstream"
    // starts on its own line.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  // The declared size, objects + 1, matches the xref entries.
  return pdfFile(objects, objects.size() + 1);
}

// Each level's Pages node lists the next object twice, so the single page is reached 2^levels
// times. For levels 2: object 2 has kids [3 3] and Count 4, object 3 has kids [4 4] and Count 2,
// and object 4 is the page with contents 5.
std::string makeDoublingPageTree(int levels) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int level = 0; level < levels; ++level) {
    const std::string below = std::to_string(level + 3) + " 0 R";
    objects.push_back("<< /Type /Pages /Kids [" + below + " " + below + "] /Count " +
                      std::to_string(int64_t{1} << (levels - level)) + " >>");
  }
  // The page's number is one past the last Pages node, which becomes its Parent.
  const size_t page = objects.size() + 1;
  objects.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) +
                    " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) + " 0 R >>");
  objects.push_back("<< /Length 0 >>\nstream\n\nendstream");
  // A reader believes a page count only up to the number of objects the trailer declares.
  return pdfFile(objects, objects.size() + 1 + (size_t{1} << levels));
}

// The root lists the empty chain twice before the page, with Count 1. For levels 2: object 3 has
// kids [4 4], object 4 has none, and the page is 5 with contents 6. A walk that does not skip
// Count 0 subtrees reaches the bottom node 2^levels times before the page.
std::string makeEmptySubtreesFirst(int levels) {
  // Objects: 1 catalog, 2 the root, 3.. the empty chain, then the page and its contents.
  const std::string first = "3 0 R";
  const size_t page = static_cast<size_t>(levels) + 3;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [" + first + " " + first + " " + std::to_string(page) +
                                          " 0 R] /Count 1 >>"};
  for (int level = 0; level < levels; ++level) {
    const std::string below = std::to_string(level + 4) + " 0 R";
    // The last level has no kids, so the chain ends without pages.
    objects.push_back(level + 1 < levels ? "<< /Type /Pages /Kids [" + below + " " + below + "] /Count 0 >>"
                                         : "<< /Type /Pages /Kids [] /Count 0 >>");
  }
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) +
                    " 0 R >>");
  objects.push_back("<< /Length 0 >>\nstream\n\nendstream");
  return pdfFile(objects, objects.size() + 1);
}

std::string makeHugeDeclaredXref(size_t declared) {
  std::string pdf = makePdf({PdfPage{{"hello"}}});
  // The cross-reference section's first subsection claims `declared` entries; the trailer too.
  const size_t at = pdf.find("xref\n0 ");
  // at + 5 is just past "xref\n", at the subsection header "0 N"; everything up to the line end is
  // replaced, while the entries themselves stay as they were.
  const size_t end = pdf.find('\n', at + 5);
  pdf.replace(at + 5, end - (at + 5), "0 " + std::to_string(declared));
  const size_t size = pdf.find("/Size ");
  // "/Size " is six characters; the number runs to the next space.
  const size_t sizeEnd = pdf.find(' ', size + 6);
  pdf.replace(size + 6, sizeEnd - (size + 6), std::to_string(declared));
  return pdf;
}

std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  char name[] = "/tmp/zelk-zip-XXXXXX";
  // mkstemp makes a unique empty file, which libzip then truncates and fills by name.
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  int error = 0;
  zip_t* z = zip_open(name, ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [entry, content] : entries) {
    // With freep 0, libzip does not own the buffer and reads it at zip_close, so the strings in
    // entries must stay alive until then, which they do.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(z, entry.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // zip_close is where the archive is actually written to disk.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return bytes;
}

namespace {
// Escaping &, < and > is enough for element text; quotes are left alone because the output is
// never placed in an attribute.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}
}  // namespace

std::string makeDocx(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) {
    // Each paragraph is one bold run with a left tab stop at 720.
    body += "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:rPr><w:b/></w:rPr>";
    size_t start = 0;
    // Tabs split the text into w:t pieces with w:tab between them. For "a\tb": "a", a tab, then
    // "b"; once find gives npos, substr takes the rest and the loop ends.
    for (size_t tab = p.find('\t'); ; tab = p.find('\t', start)) {
      body += "<w:t xml:space=\"preserve\">" + xmlEscape(p.substr(start, tab - start)) + "</w:t>";
      if (tab == std::string::npos) break;
      body += "<w:tab/>";
      start = tab + 1;
    }
    body += "</w:r></w:p>\n";
  }
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
      "<w:body>\n" + body + "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
  // A minimal content-types part sits beside the document part.
  return makeZip({{"[Content_Types].xml",
                   "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                  {"word/document.xml", document}});
}

std::string makeOdt(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) body += "  <text:p text:style-name=\"P1\">" + xmlEscape(p) + "</text:p>\n";
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">\n"
      " <office:automatic-styles><text:list-style text:name=\"L1\"/></office:automatic-styles>\n"
      " <office:body>\n  <office:text>\n" + body + "  </office:text>\n </office:body>\n</office:document-content>";
  // The mimetype entry is added before content.xml.
  return makeZip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", content}});
}

namespace {
// `head`, then empty elements and blanks up to `bytes` bytes in all with `tail`, then `tail`.
std::string filledXml(const std::string& head, const std::string& tail, size_t bytes) {
  std::string xml = head;
  // room is what remains after head and tail, or 0 if they already exceed bytes. It is filled with
  // four-byte <a/> elements and room % 4 spaces, so when head and tail fit the result is exactly
  // bytes long. For bytes 110, head 50 and tail 50: room 10, two <a/> and two spaces.
  const size_t room = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  xml.reserve(bytes);
  for (size_t n = room / 4; n > 0; --n) xml += "<a/>";
  xml.append(room % 4, ' ');
  return xml + tail;
}
}  // namespace

std::string makeDocxOfEmptyElements(size_t xmlBytes) {
  // The padded document.xml is the package's only entry.
  return makeZip({{"word/document.xml",
                   filledXml("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>",
                             "<w:p><w:r><w:t>end</w:t></w:r></w:p></w:body></w:document>", xmlBytes)}});
}

std::string makeOdtOfEmptyElements(size_t xmlBytes) {
  return makeZip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                  {"content.xml",
                   filledXml("<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>",
                             "<text:p>end</text:p></office:text></office:body></office:document-content>", xmlBytes)}});
}

std::string solidPng(int width, int height, const std::vector<double>& rgb) {
  using vips::VImage;
  // Black with 3 bands plus rgb adds one constant per band; the cast to 8-bit and the sRGB tag
  // make the PNG writer store the bands as color.
  const VImage solid = (VImage::black(width, height, VImage::option()->set("bands", 3)) + rgb)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* png = nullptr;
  size_t bytes = 0;
  // libvips allocates the buffer with glib, so it is copied out and freed with g_free.
  solid.write_to_buffer(".png", &png, &bytes);
  std::string out(static_cast<char*>(png), bytes);
  g_free(png);
  return out;
}

std::string wavHeader(double seconds) {
  // 8-bit mono at 8000 Hz takes one byte per sample, so data is seconds × 8000 bytes: 0.5 s gives
  // 4000.
  const uint32_t rate = 8000;
  const uint32_t data = static_cast<uint32_t>(seconds * rate);
  std::string h;
  // Little-endian, as RIFF stores its numbers.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i) & 0xff); };
  auto u16 = [&](uint16_t v) { h += static_cast<char>(v & 0xff); h += static_cast<char>(v >> 8); };
  // The RIFF length, 36 + data, counts everything after its own 8-byte header; only the header is
  // returned, with no samples after it.
  h += "RIFF"; u32(36 + data); h += "WAVE";
  // fmt chunk of 16 bytes: PCM format 1, 1 channel, the rate, a byte rate equal to the rate, block
  // align 1, 8 bits.
  h += "fmt "; u32(16); u16(1); u16(1); u32(rate); u32(rate); u16(1); u16(8);
  h += "data"; u32(data);
  return h;
}

bool runFfmpeg(const std::vector<std::string>& args) {
  // -nostdin keeps ffmpeg from reading the tests' input, and -y lets it overwrite an output file.
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into all, which stays alive until waitpid returns.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH; if ffmpeg cannot be started, the result is false rather than an
  // exception.
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts as success.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace messagesd::testing_support
