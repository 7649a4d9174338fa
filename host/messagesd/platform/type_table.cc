/*
 * Holds the type table as one function-local static vector, built on first use and never changed,
 * and answers every query with a linear scan of it. find maps an identifier to its row;
 * conformsFrom climbs parent names, looking each one up again through find; byTag lowercases a
 * MIME type or extension and returns the first row, in table order, that lists it and conforms to
 * the asked type. The public TypeTable calls are thin wrappers over these helpers, and the table
 * is the only state.
 */
#include "platform/type_table.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

namespace messagesd {
namespace {

// Parents name other rows by identifier rather than pointing at them, so a parent missing from the
// table just ends that branch of a conformance walk.
struct Entry {
  std::string_view id;
  std::vector<std::string_view> parents;
  // byTag lowercases only the query, so a tag written here with an upper-case letter could never
  // match.
  std::vector<std::string_view> mimes;       // lower case
  std::vector<std::string_view> extensions;  // lower case, no dot
};

// Parents are listed before their children only for readability; lookups never depend on it.
// MPEG-4 audio conforms to audio alone so that an .m4a voice note is never taken for a movie.
const std::vector<Entry>& table() {
  // A function-local static is initialised once, and thread-safely, on the first call, so
  // concurrent first lookups all see the same table.
  static const std::vector<Entry> entries = {
      {"public.item", {}, {}, {}},
      {"public.content", {"public.item"}, {}, {}},
      {"public.data", {"public.item"}, {}, {}},
      {"public.composite-content", {"public.content"}, {}, {}},
      {"public.directory", {"public.item"}, {}, {}},
      {"public.folder", {"public.directory"}, {}, {}},
      {"com.apple.package", {"public.directory"}, {}, {}},
      {"public.contact", {"public.item"}, {}, {}},
      {"public.archive", {"public.data"}, {}, {}},

      {"public.image", {"public.data", "public.content"}, {}, {}},
      {"public.jpeg", {"public.image"}, {"image/jpeg", "image/jpg", "image/pjpeg"}, {"jpg", "jpeg", "jpe"}},
      {"public.png", {"public.image"}, {"image/png"}, {"png"}},
      {"com.compuserve.gif", {"public.image"}, {"image/gif"}, {"gif"}},
      {"public.tiff", {"public.image"}, {"image/tiff"}, {"tif", "tiff"}},
      {"com.microsoft.bmp", {"public.image"}, {"image/bmp", "image/x-bmp"}, {"bmp"}},
      {"public.heif", {"public.image"}, {"image/heif"}, {"heif", "hif"}},
      {"public.heic", {"public.heif"}, {"image/heic"}, {"heic"}},
      {"public.avif", {"public.image"}, {"image/avif"}, {"avif"}},
      {"org.webmproject.webp", {"public.image"}, {"image/webp"}, {"webp"}},
      {"public.svg-image", {"public.image", "public.xml"}, {"image/svg+xml"}, {"svg"}},

      {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
      {"public.movie", {"public.audiovisual-content"}, {}, {}},
      {"public.video", {"public.movie"}, {}, {}},
      {"public.mpeg-4", {"public.movie"}, {"video/mp4", "video/mp4v"}, {"mp4", "mp4v"}},
      {"com.apple.quicktime-movie", {"public.movie"}, {"video/quicktime"}, {"mov", "qt"}},
      {"public.avi", {"public.movie"}, {"video/avi", "video/msvideo", "video/x-msvideo"}, {"avi"}},
      {"public.mpeg", {"public.movie"}, {"video/mpeg"}, {"mpg", "mpeg"}},
      {"public.3gpp", {"public.movie"}, {"video/3gpp", "audio/3gpp"}, {"3gp", "3gpp"}},
      {"public.3gpp2", {"public.movie"}, {"video/3gpp2", "audio/3gpp2"}, {"3g2", "3gp2"}},
      {"org.matroska.mkv", {"public.movie"}, {"video/x-matroska"}, {"mkv"}},
      {"org.webmproject.webm", {"public.movie"}, {"video/webm"}, {"webm"}},

      {"public.audio", {"public.audiovisual-content"}, {}, {}},
      {"public.mp3", {"public.audio"}, {"audio/mpeg", "audio/mp3", "audio/mpeg3"}, {"mp3"}},
      {"public.mpeg-4-audio", {"public.audio"}, {"audio/mp4", "audio/mpeg4"}, {"mp4a"}},
      {"com.apple.m4a-audio", {"public.mpeg-4-audio"}, {"audio/x-m4a", "audio/m4a"}, {"m4a"}},
      {"com.apple.coreaudio-format", {"public.audio"}, {"audio/x-caf"}, {"caf"}},
      {"public.aiff-audio", {"public.audio"}, {"audio/aiff", "audio/x-aiff"}, {"aif", "aiff"}},
      {"public.aifc-audio", {"public.audio"}, {"audio/x-aifc"}, {"aifc"}},
      {"com.microsoft.waveform-audio", {"public.audio"},
       {"audio/wav", "audio/wave", "audio/x-wav", "audio/vnd.wave"}, {"wav", "wave"}},
      {"public.aac-audio", {"public.audio"}, {"audio/aac", "audio/x-aac"}, {"aac"}},
      {"public.amr-audio", {"public.audio"}, {"audio/amr"}, {"amr"}},
      {"org.xiph.flac", {"public.audio"}, {"audio/flac", "audio/x-flac"}, {"flac"}},
      {"org.xiph.ogg-audio", {"public.audio"}, {"audio/ogg"}, {"oga", "ogg"}},
      {"org.xiph.opus", {"public.audio"}, {"audio/opus"}, {"opus"}},

      {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"application/pdf"}, {"pdf"}},

      {"public.text", {"public.data", "public.content"}, {}, {}},
      {"public.plain-text", {"public.text"}, {"text/plain"}, {"txt", "text"}},
      {"public.utf8-plain-text", {"public.plain-text"}, {}, {}},
      {"public.utf16-plain-text", {"public.plain-text"}, {}, {}},
      {"public.vcard", {"public.text", "public.contact"},
       {"text/vcard", "text/x-vcard", "text/directory"}, {"vcf", "vcard"}},
      {"public.html", {"public.text"}, {"text/html"}, {"html", "htm"}},
      {"public.xml", {"public.text"}, {"application/xml", "text/xml"}, {"xml"}},
      {"public.json", {"public.text"}, {"application/json"}, {"json"}},
      {"public.comma-separated-values-text", {"public.text"},
       {"text/csv", "text/comma-separated-values"}, {"csv"}},
      {"public.tab-separated-values-text", {"public.text"}, {"text/tab-separated-values"}, {"tsv"}},
      {"net.daringfireball.markdown", {"public.plain-text"}, {"text/markdown"}, {"md", "markdown"}},

      {"public.rtf", {"public.text"}, {"text/rtf", "application/rtf"}, {"rtf"}},
      {"com.apple.rtfd", {"com.apple.package", "public.composite-content"}, {}, {}},
      {"com.apple.flat-rtfd", {"public.data", "public.composite-content"}, {}, {"rtfd"}},
      {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.composite-content"},
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, {"docx"}},
      {"com.microsoft.word.doc", {"public.data", "public.composite-content"},
       {"application/msword"}, {"doc"}},
      {"org.oasis-open.opendocument.text", {"public.data", "public.composite-content"},
       {"application/vnd.oasis.opendocument.text"}, {"odt"}},
      {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"},
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"xlsx"}},
      {"org.openxmlformats.presentationml.presentation", {"public.data", "public.composite-content"},
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}, {"pptx"}},

      {"public.zip-archive", {"public.archive"}, {"application/zip", "application/x-zip-compressed"}, {"zip"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}, {"application/gzip", "application/x-gzip"}, {"gz", "gzip"}},
      {"public.tar-archive", {"public.archive"}, {"application/x-tar"}, {"tar"}},
  };
  return entries;
}

// Identifiers match exactly, case included; nullptr stands for an unknown type, which conformsFrom
// answers with false.
const Entry* find(std::string_view id) {
  for (const Entry& e : table())
    if (e.id == id) return &e;
  return nullptr;
}

// Only A to Z shift by 32, so UTF-8 bytes and other characters pass through unchanged whatever the
// C locale is.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool conformsFrom(const Entry* e, std::string_view to, int depth) {
  if (e == nullptr || depth > 16) return false;
  if (e->id == to) return true;
  for (std::string_view p : e->parents)
    if (conformsFrom(find(p), to, depth + 1)) return true;
  return false;
}

// `tags` points at the Entry member to search, so one body serves forMime and forExtension. The
// tag must equal a listed one after lowercasing: "JPG" finds public.jpeg, but ".jpg" with its dot
// finds nothing.
template <typename Tags>
std::optional<std::string> byTag(std::string_view tag, std::string_view conformingTo, Tags tags) {
  if (tag.empty()) return std::nullopt;
  const std::string key = lower(tag);
  for (const Entry& e : table()) {
    const auto& list = e.*tags;
    // The tag test runs first, so conformance is walked only for rows carrying the tag; "M4A"
    // asked as public.audio returns com.apple.m4a-audio through public.mpeg-4-audio.
    if (std::find(list.begin(), list.end(), key) != list.end() && conformsFrom(&e, conformingTo, 0))
      return std::string(e.id);
  }
  return std::nullopt;
}

}  // namespace

bool TypeTable::known(std::string_view identifier) { return find(identifier) != nullptr; }

// An unknown identifier yields false even when `to` is spelled the same.
bool TypeTable::conforms(std::string_view identifier, std::string_view to) {
  return conformsFrom(find(identifier), to, 0);
}

// Passing kData accepts any row that has a MIME type, since every tagged row reaches public.data.
std::optional<std::string> TypeTable::forMime(std::string_view mime, std::string_view conformingTo) {
  return byTag(mime, conformingTo, &Entry::mimes);
}

std::optional<std::string> TypeTable::forExtension(std::string_view extension,
                                                   std::string_view conformingTo) {
  return byTag(extension, conformingTo, &Entry::extensions);
}

}  // namespace messagesd
