#include "platform/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/descriptors.h"

namespace messagesd {
namespace {

constexpr size_t kMaxRtfBytes = 64u << 20;  // RTF source read from disk
constexpr size_t kMaxGroupDepth = 1000;

void appendCodePoint(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

// UTF-8 as it came, each ill-formed sequence replaced by U+FFFD: the text must keep its length
// when it is written out as JSON, which would replace them.
void appendRepairedUtf8(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      appendCodePoint(out, 0xFFFD);
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
}

// `text` (well-formed UTF-8) cut to at most `maxBytes` bytes, never inside a character's bytes.
std::string cutToBound(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && U8_IS_TRAIL(static_cast<uint8_t>(text[end]))) --end;
  text.resize(end);
  return text;
}

// ---- RTF ----

class RtfReader {
 public:
  RtfReader(std::string_view src, size_t maxBytes) : src_(src), maxBytes_(maxBytes) {}
  ~RtfReader() {
    if (converter_ != nullptr) ucnv_close(converter_);
  }

  std::optional<std::string> run() {
    if (src_.substr(0, 5) != "{\\rtf") return std::nullopt;
    while (pos_ < src_.size() && out_.size() + bytes_.size() <= maxBytes_) {
      const char c = src_[pos_++];
      if (c == '{') {
        flushBytes();
        if (stack_.size() >= kMaxGroupDepth) return std::nullopt;
        stack_.push_back(stack_.back());
        stack_.back().groupStart = true;
      } else if (c == '}') {
        flushBytes();
        if (stack_.size() == 1) break;
        stack_.pop_back();
      } else if (c == '\\') {
        controlWord();
        stack_.back().groupStart = false;
      } else if (c == '\r' || c == '\n') {
        continue;
      } else {
        stack_.back().groupStart = false;
        textByte(static_cast<uint8_t>(c));
      }
    }
    flushBytes();
    return cutToBound(std::move(out_), maxBytes_);
  }

 private:
  struct Group {
    bool skip = false;
    bool groupStart = true;
    int ucSkip = 1;
  };

  bool skipping() const { return stack_.back().skip; }

  void textByte(uint8_t b) {
    if (skipping()) return;
    if (fallbackLeft_ > 0) {
      --fallbackLeft_;
      return;
    }
    bytes_.push_back(static_cast<char>(b));
  }

  void emit(std::string_view utf8) {
    if (skipping()) return;
    flushBytes();
    out_.append(utf8);
  }

  void emitCodePoint(uint32_t c) {
    if (skipping()) return;
    flushBytes();
    appendCodePoint(out_, c);
  }

  // Decodes the pending 8-bit text in the document's code page.
  void flushBytes() {
    if (bytes_.empty()) return;
    if (codePage_ == 65001) {
      appendRepairedUtf8(out_, bytes_);
    } else {
      if (converter_ == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        const std::string name = codePage_ == 10000 ? "macintosh" : "windows-" + std::to_string(codePage_);
        converter_ = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status)) {
          status = U_ZERO_ERROR;
          converter_ = ucnv_open("windows-1252", &status);
        }
      }
      if (converter_ != nullptr) {
        std::vector<UChar> wide(bytes_.size() * 2 + 4);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(converter_, wide.data(), static_cast<int32_t>(wide.size()),
                                        bytes_.data(), static_cast<int32_t>(bytes_.size()), &status);
        if (U_SUCCESS(status)) {
          for (int32_t i = 0; i < n;) {
            UChar32 c;
            U16_NEXT(wide.data(), i, n, c);
            appendCodePoint(out_, static_cast<uint32_t>(c));
          }
        }
      }
    }
    bytes_.clear();
  }

  static bool skippedDestination(std::string_view w) {
    static constexpr std::array<std::string_view, 32> kSkip = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "objdata", "header", "headerl",
        "headerr", "headerf", "footer", "footerl", "footerr", "footerf", "fldinst", "themedata",
        "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "listtable",
        "listoverridetable", "rsidtbl", "generator", "filetbl", "revtbl", "bkmkstart", "bkmkend",
        "footnote", "annotation", "nonshppict", "listtext"};
    for (std::string_view s : kSkip)
      if (s == w) return true;
    return false;
  }

  void controlWord() {
    if (pos_ >= src_.size()) return;
    const char c = src_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      switch (c) {
        case '\\': case '{': case '}': textByte(static_cast<uint8_t>(c)); break;
        case '\'': {
          if (pos_ + 2 <= src_.size()) {
            const std::string hex(src_.substr(pos_, 2));
            pos_ += 2;
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) textByte(static_cast<uint8_t>(v));
          }
          break;
        }
        case '~': emitCodePoint(0xA0); break;
        case '_': emitCodePoint(0x2011); break;
        case '*': if (stack_.back().groupStart) stack_.back().skip = true; break;
        case '\n': case '\r': emit("\n"); break;
        default: break;
      }
      return;
    }
    size_t start = pos_;
    while (pos_ < src_.size() && std::isalpha(static_cast<unsigned char>(src_[pos_])) && pos_ - start < 32) ++pos_;
    const std::string_view word = src_.substr(start, pos_ - start);
    bool hasParam = false;
    long param = 0;
    if (pos_ < src_.size() && (src_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(src_[pos_])))) {
      const bool negative = src_[pos_] == '-';
      if (negative) ++pos_;
      size_t digits = 0;
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
        if (digits++ < 10) param = param * 10 + (src_[pos_] - '0');
        ++pos_;
      }
      if (negative) param = -param;
      hasParam = true;
    }
    if (pos_ < src_.size() && src_[pos_] == ' ') ++pos_;

    if (stack_.back().groupStart && skippedDestination(word)) {
      stack_.back().skip = true;
      return;
    }
    if (word == "bin") {
      flushBytes();
      pos_ += static_cast<size_t>(std::max(0L, std::min<long>(param, static_cast<long>(src_.size() - pos_))));
    } else if (word == "ansicpg" && hasParam) {
      codePage_ = static_cast<int>(param);
    } else if (word == "mac") {
      codePage_ = 10000;
    } else if (word == "pc") {
      codePage_ = 437;
    } else if (word == "pca") {
      codePage_ = 850;
    } else if (word == "uc" && hasParam) {
      stack_.back().ucSkip = static_cast<int>(std::max(0L, std::min(param, 16L)));
    } else if (word == "u" && hasParam) {
      uint32_t unit = static_cast<uint32_t>(param < 0 ? param + 65536 : param) & 0xFFFF;
      if (!skipping()) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          highSurrogate_ = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate_ != 0) {
          emitCodePoint(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
          highSurrogate_ = 0;
        } else {
          highSurrogate_ = 0;
          emitCodePoint(unit);
        }
        fallbackLeft_ = stack_.back().ucSkip;
      }
      return;
    } else if (word == "par" || word == "sect" || word == "row" || word == "line" || word == "page") {
      emit("\n");
    } else if (word == "tab" || word == "cell") {
      emit("\t");
    } else if (word == "emdash") {
      emitCodePoint(0x2014);
    } else if (word == "endash") {
      emitCodePoint(0x2013);
    } else if (word == "bullet") {
      emitCodePoint(0x2022);
    } else if (word == "lquote") {
      emitCodePoint(0x2018);
    } else if (word == "rquote") {
      emitCodePoint(0x2019);
    } else if (word == "ldblquote") {
      emitCodePoint(0x201C);
    } else if (word == "rdblquote") {
      emitCodePoint(0x201D);
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
      emit(" ");
    }
    fallbackLeft_ = 0;
  }

  std::string_view src_;
  size_t maxBytes_;
  size_t pos_ = 0;
  std::vector<Group> stack_{Group{}};
  std::string out_;
  std::string bytes_;
  int codePage_ = 1252;
  UConverter* converter_ = nullptr;
  int fallbackLeft_ = 0;
  uint32_t highSurrogate_ = 0;
};

// ---- Office XML ----

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char* kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
// No network, no entities expanded (they stay references, which are not text), no size limits
// lifted.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// Elements nest at most this far below the body; deeper ones are passed over.
constexpr int kMaxBodyDepth = 256;
// The body is looked for this far below the root.
constexpr int kMaxBodySearchDepth = 8;

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderFree>;

void initXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The text of a document part, read node by node as the reader parses it: no tree is built, and
// reading stops at the node budget (the part is refused) or once the text passes `maxBytes`
// (where it is cut). Otherwise the part is read to its end, so that a malformed one is refused as
// a whole. The text is that of a walk over the body element's tree: a paragraph's text and a line
// feed, tabs and breaks as characters, tracked deletions, field codes, notes and comments left
// out.
class OfficeXmlWalk {
 public:
  OfficeXmlWalk(DocumentType type, size_t maxBytes) : word_(type == DocumentType::officeOpenXML), maxBytes_(maxBytes) {}

  std::optional<std::string> run(xmlTextReaderPtr r) {
    xmlTextReaderSetStructuredErrorHandler(r, [](void*, xmlErrorPtr) {}, nullptr);
    size_t nodes = 0;
    bool seeking = true;
    for (;;) {
      const int rc = xmlTextReaderRead(r);
      if (rc == 0) break;
      if (rc < 0) return std::nullopt;
      const int type = xmlTextReaderNodeType(r);
      if (type != XML_READER_TYPE_END_ELEMENT && type != XML_READER_TYPE_END_ENTITY &&
          ++nodes > kMaxDocumentXmlNodes)
        return std::nullopt;
      if (seeking) {
        if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(r) <= kMaxBodySearchDepth &&
            is(r, word_ ? kWordNs : kOfficeNs, "body")) {
          seeking = false;
          stack_.push_back({Frame::kWalk, 0, false, false});
          if (xmlTextReaderIsEmptyElement(r)) stack_.clear();
        }
        continue;
      }
      if (stack_.empty()) continue;  // after the body: read on only to see the part is whole
      if (!step(r, type)) return cutToBound(std::move(out_), maxBytes_);
    }
    if (seeking) return std::nullopt;
    return cutToBound(std::move(out_), maxBytes_);
  }

 private:
  struct Frame {
    enum Kind { kWalk, kText, kSkip };
    Kind kind;
    int depth;         // of the walk below the body
    bool paragraph;    // ends with a line feed
    bool inParagraph;  // OpenDocument: its text is the document's
  };

  static bool is(xmlTextReaderPtr r, const char* ns, const char* name) {
    const xmlChar* uri = xmlTextReaderConstNamespaceUri(r);
    const xmlChar* local = xmlTextReaderConstLocalName(r);
    return uri != nullptr && local != nullptr && std::strcmp(reinterpret_cast<const char*>(uri), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(local), name) == 0;
  }

  bool full() const { return out_.size() > maxBytes_; }

  // One node within the body; false once the text is full.
  bool step(xmlTextReaderPtr r, int type) {
    const Frame top = stack_.back();
    switch (type) {
      case XML_READER_TYPE_ELEMENT: {
        Frame frame{Frame::kSkip, 0, false, false};
        if (top.kind == Frame::kWalk) {
          if (full()) return false;
          if (top.depth <= kMaxBodyDepth) frame = word_ ? wordElement(r, top) : openDocumentElement(r, top);
        }
        if (xmlTextReaderIsEmptyElement(r)) {
          if (frame.kind == Frame::kWalk && frame.paragraph) out_ += '\n';
        } else {
          stack_.push_back(frame);
        }
        return true;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const bool kept = word_ ? top.kind == Frame::kText : top.kind == Frame::kWalk && top.inParagraph;
        if (!word_ && top.kind == Frame::kWalk && full()) return false;
        if (kept)
          if (const xmlChar* v = xmlTextReaderConstValue(r)) out_ += reinterpret_cast<const char*>(v);
        return true;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (top.kind == Frame::kWalk && top.paragraph) out_ += '\n';
        stack_.pop_back();
        return true;
      default:
        return true;
    }
  }

  Frame wordElement(xmlTextReaderPtr r, const Frame& parent) {
    const Frame skip{Frame::kSkip, 0, false, false};
    if (is(r, kWordNs, "t")) return {Frame::kText, 0, false, false};
    if (is(r, kWordNs, "tab")) {
      out_ += '\t';
      return skip;
    }
    if (is(r, kWordNs, "br") || is(r, kWordNs, "cr")) {
      out_ += '\n';
      return skip;
    }
    if (is(r, kWordNs, "noBreakHyphen")) {
      out_ += '-';
      return skip;
    }
    if (is(r, kWordNs, "pPr") || is(r, kWordNs, "rPr") || is(r, kWordNs, "sectPr") || is(r, kWordNs, "del") ||
        is(r, kWordNs, "instrText"))
      return skip;
    return {Frame::kWalk, parent.depth + 1, is(r, kWordNs, "p"), false};
  }

  Frame openDocumentElement(xmlTextReaderPtr r, const Frame& parent) {
    const Frame skip{Frame::kSkip, 0, false, false};
    if (is(r, kTextNs, "p") || is(r, kTextNs, "h")) return {Frame::kWalk, parent.depth + 1, true, true};
    if (is(r, kTextNs, "s")) {
      long count = 1;
      if (xmlChar* v = xmlTextReaderGetAttributeNs(r, reinterpret_cast<const xmlChar*>("c"),
                                                   reinterpret_cast<const xmlChar*>(kTextNs))) {
        count = std::strtol(reinterpret_cast<const char*>(v), nullptr, 10);
        xmlFree(v);
      }
      out_.append(static_cast<size_t>(std::max(1L, std::min(count, 1000L))), ' ');
      return skip;
    }
    if (is(r, kTextNs, "tab")) {
      out_ += '\t';
      return skip;
    }
    if (is(r, kTextNs, "line-break")) {
      out_ += '\n';
      return skip;
    }
    if (is(r, kTextNs, "note-citation") || is(r, kTextNs, "tracked-changes") || is(r, kTextNs, "sequence-decls") ||
        is(r, kOfficeNs, "annotation"))
      return skip;
    return {Frame::kWalk, parent.depth + 1, false, parent.inParagraph};
  }

  bool word_;
  size_t maxBytes_;
  std::string out_;
  std::vector<Frame> stack_;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One part of the archive, handed to the XML reader as it is inflated, up to
// kMaxDocumentXmlBytes (a larger part is not read: none).
class ZipPart {
 public:
  ZipPart(std::unique_ptr<zip_t, ZipCloser> archive, std::unique_ptr<zip_file_t, ZipFileCloser> file)
      : archive_(std::move(archive)), file_(std::move(file)) {}

  static std::optional<ZipPart> open(int fd, const char* name) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(copy, ZIP_RDONLY, &error));
    if (!archive) {
      ::close(copy);
      return std::nullopt;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive.get(), name, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size > kMaxDocumentXmlBytes)
      return std::nullopt;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen(archive.get(), name, 0));
    if (!file) return std::nullopt;
    return std::optional<ZipPart>(std::in_place, std::move(archive), std::move(file));
  }

  std::optional<std::string> text(DocumentType type, size_t maxBytes) {
    Reader reader(xmlReaderForIO(&ZipPart::read, nullptr, this, nullptr, nullptr, kXmlOptions));
    if (!reader) return std::nullopt;
    return OfficeXmlWalk(type, maxBytes).run(reader.get());
  }

 private:
  static int read(void* context, char* buffer, int length) {
    ZipPart& part = *static_cast<ZipPart*>(context);
    const zip_int64_t n = zip_fread(part.file_.get(), buffer, static_cast<zip_uint64_t>(std::max(length, 0)));
    if (n < 0) return -1;
    part.total_ += static_cast<size_t>(n);
    return part.total_ > kMaxDocumentXmlBytes ? -1 : static_cast<int>(n);
  }

  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::unique_ptr<zip_file_t, ZipFileCloser> file_;
  size_t total_ = 0;
};

std::optional<std::string> zipPartText(int fd, const char* name, DocumentType type, size_t maxBytes) {
  initXml();
  std::optional<ZipPart> part = ZipPart::open(fd, name);
  if (!part) return std::nullopt;
  return part->text(type, maxBytes);
}

}  // namespace

std::optional<std::string> rtfText(std::string_view rtf, size_t maxBytes) {
  return RtfReader(rtf, maxBytes).run();
}

std::optional<std::string> officeXmlText(std::string_view xml, DocumentType type, size_t maxBytes) {
  initXml();
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (type != DocumentType::officeOpenXML && type != DocumentType::openDocument) return std::nullopt;
  Reader reader(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kXmlOptions));
  if (!reader) return std::nullopt;
  return OfficeXmlWalk(type, maxBytes).run(reader.get());
}

std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes) {
  switch (type) {
    case DocumentType::rtf:
    case DocumentType::rtfd: {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::nullopt;
      int textFd = fd;
      int opened = -1;
      if (S_ISDIR(st.st_mode)) {
        if (type != DocumentType::rtfd) return std::nullopt;
        opened = ::openat(fd, "TXT.rtf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat inner {};
        if (opened < 0 || ::fstat(opened, &inner) != 0 || !S_ISREG(inner.st_mode)) {
          if (opened >= 0) ::close(opened);
          return std::nullopt;
        }
        textFd = opened;
      }
      std::optional<std::string> src = readUpTo(textFd, kMaxRtfBytes);
      if (opened >= 0) ::close(opened);
      if (!src) return std::nullopt;
      return rtfText(*src, maxBytes);
    }
    case DocumentType::officeOpenXML:
      return zipPartText(fd, "word/document.xml", type, maxBytes);
    case DocumentType::openDocument:
      return zipPartText(fd, "content.xml", type, maxBytes);
    case DocumentType::wordDoc:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace messagesd
