#include "decoder/decode_service.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/attachment_images.h"
#include "decoder/decoder_requests.h"
#include "decoder/held_threads.h"
#include "decoder/link_service.h"
#include "decoder/sandbox.h"
#include "platform/documents.h"
#include "platform/images.h"
#include "platform/media.h"
#include "platform/pdf.h"
#include "platform/speech.h"

namespace messagesd {
namespace {

using nlohmann::json;

// What a picture's decode runs on at most, with libvips' two workers a pipeline (VIPS_CONCURRENCY,
// confinement.cc): libvips keeps the threads it was given between pictures (four for a thumbnail
// and its encoding), and libheif decodes a grid's tiles on four more beside them; and room to
// spare.
constexpr int kHeldThreads = 12;

int64_t budgetOf(const json& request) {
  const json b = request.value("budget", json());
  return b.is_number_integer() ? std::max<int64_t>(b.get<int64_t>(), 0) : 0;
}

json image(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  const json formats = request.value("formats", json());
  if (!formats.is_number_unsigned()) return json::object();
  const std::optional<ImageSource> source =
      ImageSource::open(fd, ImageFormats::fromBits(static_cast<uint8_t>(formats.get<uint64_t>())));
  if (!source) return json::object();
  std::optional<json> object = AttachmentImages::image(*source, budget);
  return object ? json{{"image", std::move(*object)}} : json::object();
}

json pdf(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  std::optional<int> pages;
  if (const json p = request.value("pages", json()); p.is_number_integer()) pages = p.get<int>();
  json fields = json::object();
  if (const std::unique_ptr<PdfDocument> doc = PdfDocument::open(fd)) {
    AttachmentImages::pdf(*doc, pages, budget, fields);
  } else {
    fields["note"] = "Couldn't open this PDF.";
  }
  return {{"fields", std::move(fields)}};
}

json duration(int fd) {
  const std::optional<double> d = media::duration(fd);
  return d && std::isfinite(*d) ? json{{"seconds", *d}} : json::object();
}

json videoFrame(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  const json at = request.value("at", json());
  const double seconds = at.is_number() ? std::max(at.get<double>(), 0.0) : 0.0;
  const std::optional<Image> picture = media::frame(fd, seconds, AttachmentCaps::imagePixels);
  if (!picture) return json::object();
  std::optional<json> object = AttachmentImages::bitmapImage(*picture, budget, std::nullopt);
  return object ? json{{"image", std::move(*object)}} : json::object();
}

json document(const json& request, int fd) {
  const json type = request.value("type", json());
  const json most = request.value("maxBytes", json());
  if (!type.is_number_integer() || !most.is_number_integer() || most.get<int64_t>() < 0) return json::object();
  const int t = type.get<int>();
  if (t < static_cast<int>(DocumentType::rtf) || t > static_cast<int>(DocumentType::openDocument))
    return json::object();
  const std::optional<std::string> text = documentText(fd, static_cast<DocumentType>(t), most.get<size_t>());
  return text ? json{{"text", *text}} : json::object();
}

json transcribe(const json& request, int fd) {
  const json model = request.value("model", json());
  const json seconds = request.value("seconds", json());
  if (!model.is_string() || !seconds.is_number_integer()) return json::object();
  OnDeviceSpeech speech(model.get<std::string>());
  const std::optional<std::string> said =
      speech.transcribe(fd, std::chrono::seconds(seconds.get<int64_t>()));
  return said ? json{{"text", *said}} : json::object();
}

json answer(const json& request, const wire::Frame& frame) {
  const json op = request.value("op", json());
  if (op == "link") return linkAnswer(request, frame);
  if (!frame.fd) return json::object();
  const int fd = frame.fd.get();
  if (op == "image") return image(request, fd);
  if (op == "pdf") return pdf(request, fd);
  if (op == "duration") return duration(fd);
  if (op == "frame") return videoFrame(request, fd);
  if (op == "document") return document(request, fd);
  if (op == "transcribe") return transcribe(request, fd);
  return json::object();
}

}  // namespace

void prepareDecoding() {
  // Each is also made ready on first use; here it happens before anything hostile is read.
  ImageSource::prepare();
  xmlInitParser();
}

namespace {

// Fills in the page tables of the program's and libraries' mappings (their code and read-only
// data): a fork shares the zygote's pages but not its page tables, and faulting them in one by one
// on the first request costs a fresh decoder more than its decode.
void populateMappings() {
  const UniqueFd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!maps) return;
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(maps.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // "start-end perms offset dev inode path": file mappings that are not written.
    uintptr_t start = 0, stop = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    if (std::sscanf(std::string(line).c_str(), "%lx-%lx %4s %*s %*s %lu", &start, &stop, perms, &inode) != 4) continue;
    if (inode == 0 || perms[0] != 'r' || perms[1] == 'w') continue;
    ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_READ);
  }
}

// Makes and reads back a small picture of its own: the picture libraries' first use (their worker
// threads, their tables) is had before any sender's picture.
void drawOnce() {
  VipsImage* black = nullptr;
  if (vips_black(&black, 64, 48, "bands", 3, nullptr) != 0) return;
  void* jpeg = nullptr;
  size_t bytes = 0;
  const bool saved = vips_jpegsave_buffer(black, &jpeg, &bytes, nullptr) == 0;
  g_object_unref(black);
  if (!saved) return;
  VipsImage* thumbnail = nullptr;
  if (vips_thumbnail_buffer(jpeg, bytes, &thumbnail, 32, nullptr) == 0) {
    void* again = nullptr;
    size_t againBytes = 0;
    if (vips_jpegsave_buffer(thumbnail, &again, &againBytes, nullptr) == 0) g_free(again);
    g_object_unref(thumbnail);
  }
  g_free(jpeg);
  vips_error_clear();
}

}  // namespace

void startDecoding() { holdThreads(kHeldThreads, kDecoderLimits.threads); }

void warmDecoder() {
  populateMappings();
  drawOnce();
  // Blocks under the decoder's mapping threshold come from the heap, whose top is kept when they
  // are freed (decoder_run.cc): what they touch stays faulted in.
  constexpr size_t kBlock = 4u << 20, kBlocks = 4;
  try {
    std::vector<std::vector<char>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(kBlock);  // zeroed: every page written
  } catch (const std::bad_alloc&) {
  }
}

std::string answerRequest(const wire::Frame& frame, const std::function<bool()>& ending) {
  return answerWith(frame, ending, answer);
}

}  // namespace messagesd
