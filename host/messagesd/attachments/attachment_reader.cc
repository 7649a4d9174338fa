#include "attachments/attachment_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/safe_file.h"
#include "base/text.h"
#include "platform/type_table.h"

namespace messagesd {
namespace {

constexpr const char* kPdfUnopened = "Couldn't open this PDF.";
constexpr size_t kTextFileBytes = 160'004;
// Document text kept before counting characters: far more bytes than 40,000 characters take.
constexpr size_t kDocumentTextBytes = 4u << 20;

// A name for the open file that libraries opening by name reach without walking the path again.
std::string procPath(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

UniqueFd openFile(const std::string& path) {
  std::optional<OpenedFile> opened = openRegularFile(path);
  return opened ? std::move(opened->fd) : UniqueFd();
}

// An RTFD document is a folder whose text is its TXT.rtf. Only that file goes to a decoder, opened
// here with the checks every attachment gets: a folder's descriptor would lead a decoder out to
// the whole file system, and the pictures the folder holds are not read for the text.
UniqueFd openRtfdText(const std::string& folder) { return openFile(folder + "/TXT.rtf"); }

std::string extensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// The document type of a document attachment: by its MIME type, else by its name's extension.
std::optional<DocumentType> documentType(const AttachmentRef& ref) {
  std::optional<std::string> type;
  if (ref.type) type = TypeTable::forMime(*ref.type, TypeTable::kData);
  if (!type) type = TypeTable::forExtension(extensionOf(ref.name), TypeTable::kData);
  return type ? AttachmentReader::richTextType(*type) : std::nullopt;
}

// The uniform image type `type` names as an identifier or as a MIME type.
std::optional<std::string> imageTypeOf(const std::string& type) {
  if (TypeTable::known(type)) return TypeTable::conforms(type, TypeTable::kImage) ? std::optional(type) : std::nullopt;
  return TypeTable::forMime(type, TypeTable::kImage);
}

// A FIFO, a device or a folder has no content to show; a folder is a document only as RTFD.
bool readable(const AttachmentRef& ref, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  return S_ISDIR(st.st_mode) && ref.kind == "document" && documentType(ref) == DocumentType::rtfd;
}

}  // namespace

AttachmentReader::AttachmentReader(std::shared_ptr<AudioTranscriber> transcriber, std::shared_ptr<Decoders> decoders,
                                   AttachmentTimeouts timeouts)
    : transcriber_(transcriber ? std::move(transcriber) : std::make_shared<NoTranscriber>()),
      decoders_(decoders ? std::move(decoders) : Decoders::shared()),
      timeouts_(timeouts) {}

std::string AttachmentReader::size(int64_t b) {
  char buf[32];
  if (b < 1'000'000) {
    const long long kb = std::max(1LL, std::llround(static_cast<double>(b) / 1000.0));
    std::snprintf(buf, sizeof buf, "%lld KB", kb);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(b) / 1'000'000.0);
  }
  return buf;
}

ImageFormats AttachmentReader::imageFormats(const AttachmentRef& ref) {
  std::vector<std::string> named;
  if (ref.type)
    if (auto t = imageTypeOf(*ref.type)) named.push_back(*t);
  if (auto t = TypeTable::forExtension(extensionOf(ref.name), TypeTable::kImage)) named.push_back(*t);
  // "Some image" names no format.
  std::erase(named, std::string(TypeTable::kImage));
  if (named.empty()) return ImageFormats::all();
  ImageFormats formats;
  for (const std::string& t : named) formats = formats | ImageFormats::named(t);
  return formats;
}

HelperError AttachmentReader::notDownloaded(const AttachmentRef& ref) {
  std::string message = ref.name;
  if (ref.bytes) message += " (" + size(*ref.bytes) + ")";
  message +=
      " isn't downloaded on this Mac: Messages in iCloud keeps it in the cloud until someone opens "
      "it in Messages on this Mac (or turns off Optimize Storage)";
  return HelperError("not_downloaded", message);
}

HelperError AttachmentReader::cannotOpen(const AttachmentRef& ref) {
  return HelperError("io", "couldn't open " + ref.name);
}

nlohmann::json AttachmentReader::read(const AttachmentRef& ref, std::optional<int> pages) const {
  nlohmann::json result = {{"name", ref.name}, {"kind", ref.kind}};
  if (ref.type) result["type"] = *ref.type;
  if (ref.bytes) result["bytes"] = *ref.bytes;
  if (ref.link) result["link"] = *ref.link;
  if (!ref.path) throw notDownloaded(ref);
  const std::string& path = *ref.path;
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (there && !readable(ref, st)) throw cannotOpen(ref);

  const int64_t sz = there ? static_cast<int64_t>(st.st_size) : ref.bytes.value_or(0);
  result["bytes"] = sz;
  if (sz > AttachmentCaps::sourceBytes) {
    result["note"] = "Too big to open here (" + size(sz) + ").";
    return result;
  }

  // Decoded only by decoders that serve the message's sender.
  const DecodeSender from(ref.sender);
  int64_t budget = AttachmentCaps::totalImageBytes;
  const std::string& kind = ref.kind;
  if (kind == "image" || kind == "sticker" || kind == "link_preview") {
    const std::optional<nlohmann::json> object = thumbnail(path, imageFormats(ref), budget);
    if (object) {
      result["images"] = nlohmann::json::array({std::move(*object)});
    } else {
      result["note"] = "Couldn't decode this image.";
    }
  } else if (kind == "pdf") {
    readPdf(path, pages, budget, result);
  } else if (kind == "audio") {
    readAudio(ref, path, result);
  } else if (kind == "video") {
    const std::optional<double> s = duration(path);
    if (s) result["seconds"] = *s;
    if (auto picture = frame(path, s ? std::min(*s * 0.5, 1.0) : 0.0, budget))
      result["images"] = nlohmann::json::array({std::move(*picture)});
    result["note"] = "One frame from the video (no sound).";
  } else if (kind == "text" || kind == "contact") {
    auto [text, cut] = textFile(path);
    result["text"] = std::move(text);
    if (cut) result["truncated"] = true;
  } else if (kind == "document") {
    readDocument(ref, path, result);
  } else {
    result["note"] = "Zelk can't open this kind of file; only its name, type and size are known.";
  }
  return result;
}

void AttachmentReader::readAudio(const AttachmentRef& ref, const std::string& path,
                                 nlohmann::json& result) const {
  const std::optional<double> s = duration(path);
  if (s) result["seconds"] = *s;
  if (ref.transcript) {
    result["transcript"] = *ref.transcript;
    result["transcriptSource"] = "messages";
    return;
  }
  const std::string access = transcriber_->access();
  if (access == "authorized" && (!s || *s <= AttachmentCaps::transcribeSeconds)) {
    const UniqueFd file = openFile(path);
    std::optional<std::string> said;
    if (file) said = transcriber_->transcribe(procPath(file), timeouts_.transcribe);
    if (said) {
      result["transcript"] = text::prefixCharacters(*said, AttachmentCaps::textChars);
      result["transcriptSource"] = "on-device";
      return;
    }
  }
  if (access == "authorized") {
    result["note"] = "No transcript: on-device speech recognition couldn't transcribe it.";
  } else {
    result["note"] =
        "No transcript: Messages didn't make one and Speech Recognition isn't allowed for Zelk "
        "Messages (speech: " + access + ").";
  }
}

void AttachmentReader::readDocument(const AttachmentRef& ref, const std::string& path,
                                    nlohmann::json& result) const {
  static constexpr const char* kNote = "Couldn't read this document's text.";
  const std::optional<DocumentType> docType = documentType(ref);
  if (!docType) {
    result["note"] = kNote;
    return;
  }
  struct stat st {};
  const bool folder = *docType == DocumentType::rtfd && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const UniqueFd file = folder ? openRtfdText(path) : openFile(path);
  std::optional<std::string> plain;
  if (file) plain = decoders_->documentText(file.get(), *docType, kDocumentTextBytes, timeouts_.document);
  if (!plain) {
    result["note"] = kNote;
    return;
  }
  const std::string cut = text::prefixCharacters(*plain, AttachmentCaps::textChars);
  const bool truncated = cut.size() < plain->size();
  result["text"] = cut;
  if (truncated) result["truncated"] = true;
}

std::optional<double> AttachmentReader::duration(const std::string& path) const {
  const UniqueFd file = openFile(path);
  if (!file) return std::nullopt;
  const std::optional<double> d = decoders_->duration(file.get(), timeouts_.duration);
  if (!d || !std::isfinite(*d) || *d <= 0) return std::nullopt;
  return std::round(*d * 10.0) / 10.0;
}

std::optional<nlohmann::json> AttachmentReader::frame(const std::string& path, double at, int64_t& budget) const {
  const UniqueFd file = openFile(path);
  if (!file) return std::nullopt;
  std::optional<nlohmann::json> object =
      decoders_->videoFrame(file.get(), std::max(at, 0.0), budget, timeouts_.frame);
  if (object) budget -= static_cast<int64_t>((*object)["data"].get_ref<const std::string&>().size());
  return object;
}

std::optional<nlohmann::json> AttachmentReader::thumbnail(const std::string& path, ImageFormats formats,
                                                          int64_t& budget) const {
  const UniqueFd file = openFile(path);
  if (!file) return std::nullopt;
  std::optional<nlohmann::json> object = decoders_->image(file.get(), budget, formats, timeouts_.image);
  if (object) budget -= static_cast<int64_t>((*object)["data"].get_ref<const std::string&>().size());
  return object;
}

void AttachmentReader::readPdf(const std::string& path, std::optional<int> pages, int64_t& budget,
                               nlohmann::json& result) const {
  const UniqueFd file = openFile(path);
  std::optional<Decoders::PdfRead> read;
  if (file) read = decoders_->pdf(file.get(), pages, budget, timeouts_.pdf);
  if (!read) {
    result["note"] = kPdfUnopened;
    return;
  }
  result.update(read->fields);
  budget = read->budget;
}

std::optional<double> AttachmentReader::seconds(const std::string& path) {
  return AttachmentReader(nullptr).duration(path);
}

std::optional<nlohmann::json> AttachmentReader::videoFrame(const std::string& path, double at, int64_t& budget) {
  return AttachmentReader(nullptr).frame(path, at, budget);
}

std::optional<nlohmann::json> AttachmentReader::image(const std::string& path, int64_t& budget,
                                                      ImageFormats formats) {
  return AttachmentReader(nullptr).thumbnail(path, formats, budget);
}

void AttachmentReader::pdf(const std::string& path, std::optional<int> pages, int64_t& budget,
                           nlohmann::json& result) {
  AttachmentReader(nullptr).readPdf(path, pages, budget, result);
}

std::pair<std::string, bool> AttachmentReader::textFile(const std::string& path) {
  const UniqueFd file = openFile(path);
  if (!file) return {"", false};
  std::string bytes(kTextFileBytes, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got = 0;  // a read error counts as no bytes
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  std::string decoded = text::repairUtf8(bytes);
  if (text::characterCount(decoded) > static_cast<size_t>(AttachmentCaps::textChars))
    return {text::prefixCharacters(decoded, AttachmentCaps::textChars), true};
  return {std::move(decoded), got > 160'000};
}

}  // namespace messagesd
