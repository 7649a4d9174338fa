#include "content/link_preview.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "content/plist_bounds.h"

namespace messagesd {
namespace {

// Real previews are a few kilobytes of a few hundred objects, and their archives nest a handful
// of levels (objects refer to one another by UID, not by nesting). Anything beyond is refused
// before the property-list library sees it: the library recurses per level and copies an object
// per reference to it.
constexpr PlistBounds kPayloadBounds{
    .maxNesting = 64, .maxBytes = LinkPreview::maxPayloadBytes, .maxNodes = 50'000};

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

bool LinkPreview::isLink(std::string_view text) {
  if (text.size() > maxLinkBytes) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return text::characterCount(text) <= maxLinkCharacters;
}

std::optional<std::string> LinkPreview::url(std::span<const uint8_t> payload) {
  if (payload.empty() || !kPayloadBounds.admit(payload)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(payload.data()), static_cast<uint32_t>(payload.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return std::nullopt;
  // The iterator steps from one item to the next; the getter by index walks from the first item
  // each time in an array the binary parser built.
  plist_array_iter rawIter = nullptr;
  plist_array_new_iter(objects, &rawIter);
  std::unique_ptr<void, decltype(&std::free)> iter(rawIter, std::free);
  if (!iter) return std::nullopt;
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(objects, iter.get(), &item);
    if (!item) break;
    if (plist_get_node_type(item) != PLIST_STRING) continue;
    // The pointer form: the copying getter asserts when a string holds a NUL, which a hostile
    // archive can do. A web address never holds one.
    uint64_t length = 0;
    const char* s = plist_get_string_ptr(item, &length);
    if (!s) continue;
    const std::string_view value(s, static_cast<size_t>(length));
    if (value.size() > maxLinkBytes) continue;
    // As the answer carries it: its ill-formed bytes repaired, which never shortens a text.
    std::string link = text::repairUtf8(value);
    if (isLink(link)) return link;
  }
  return std::nullopt;
}

}  // namespace messagesd
