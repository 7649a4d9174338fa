// Link-preview payloads written by hand, in shapes the property-list library's own writer cannot
// make: nested deeper than it can recurse, or sharing containers between references (it never
// shares one). For the link-preview tests and the fuzz seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_db.h"

namespace messagesd::testing {

// One object of a binary property list: an ASCII string, true, or an array or dictionary of
// references to other objects by index (a dictionary's keys first, then its values).
struct BinaryObject {
  enum class Kind { kString, kArray, kDict, kTrue };
  Kind kind;
  std::string text{};
  std::vector<uint64_t> refs{};
};

// A "bplist00" property list of `objects`, the first of them at the top.
Bytes binaryPlist(const std::vector<BinaryObject>& objects);

// An archive whose "$objects" array holds "$null", `url` and then arrays nested `levels` deep, so
// that containers nest `levels` + 2 deep in all.
Bytes nestedLinkPreviewPayload(const std::string& url, size_t levels, bool xml = false);

// An archive whose "$objects" array holds "$null", `url` and then a chain of `levels` arrays, each
// holding the next one twice: read as a tree, 2^levels empty arrays.
Bytes sharedLinkPreviewPayload(const std::string& url, size_t levels);

// An archive whose "$objects" array holds "$null", `url` and an array that holds itself.
Bytes cyclicLinkPreviewPayload(const std::string& url);

// An archive whose "$objects" array holds `count` times true and then `url`: one byte a value
// (520,000 fit in 1 MiB).
Bytes wideLinkPreviewPayload(const std::string& url, size_t count);

// An archive whose "$objects" array holds "$null", `url` and then one array of `width` times
// true, referred to `width` times: a few bytes a reference, width x width values when read.
Bytes fanOutLinkPreviewPayload(const std::string& url, size_t width);

// nestedLinkPreviewPayload in XML, with a NUL after the name in the opening tag of each nested array
// ("<array\0>"), which the library's parser reads as "<array>". Unclosed, the arrays take 8
// bytes a level (120,000 in under 1 MiB); the library builds them all before it finds the list
// cut short, then frees them one level within another.
Bytes nulNestedLinkPreviewPayload(const std::string& url, size_t levels, bool closed = true);

// A keyed archive of exactly `size` bytes whose first web address is `url`, padded after it.
Bytes linkPreviewPayloadOfSize(const std::string& url, size_t size, bool xml);

// What the property-list library builds of `bytes`: how deep its arrays and dictionaries nest
// and how many values (keys aside) it holds. None when the library cannot read them.
struct PlistShape {
  size_t depth = 0;
  size_t values = 0;
};
std::optional<PlistShape> libraryShape(const Bytes& bytes);

}  // namespace messagesd::testing
