#include "tests/support/plist_payloads.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace messagesd::testing {
namespace {

size_t widthOf(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void appendBigEndian(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A marker with its count: in the low four bits, or after them as an integer object.
void appendMarker(Bytes& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    out.push_back(static_cast<uint8_t>(type | count));
    return;
  }
  out.push_back(static_cast<uint8_t>(type | 0x0f));
  size_t width = count < (1u << 8) ? 1 : count < (1u << 16) ? 2 : count < (uint64_t{1} << 32) ? 4 : 8;
  uint8_t log = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  out.push_back(static_cast<uint8_t>(0x10 | log));
  appendBigEndian(out, count, width);
}

// Objects 0 to 4 of an archive: the top dictionary {"$objects": [...]} whose array holds "$null",
// the address and, with `withTail`, object 5.
std::vector<BinaryObject> archiveHead(const std::string& url, bool withTail) {
  using K = BinaryObject::Kind;
  std::vector<uint64_t> objects = {3, 4};
  if (withTail) objects.push_back(5);
  return {{K::kDict, "", {1, 2}}, {K::kString, "$objects"}, {K::kArray, "", objects}, {K::kString, "$null"},
          {K::kString, url}};
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Bytes binaryPlist(const std::vector<BinaryObject>& objects) {
  const size_t refSize = widthOf(objects.empty() ? 0 : objects.size() - 1);
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (const BinaryObject& o : objects) {
    offsets.push_back(out.size());
    switch (o.kind) {
      case BinaryObject::Kind::kString:
        appendMarker(out, 0x50, o.text.size());
        out.insert(out.end(), o.text.begin(), o.text.end());
        break;
      case BinaryObject::Kind::kArray:
        appendMarker(out, 0xa0, o.refs.size());
        for (uint64_t r : o.refs) appendBigEndian(out, r, refSize);
        break;
      case BinaryObject::Kind::kDict:
        appendMarker(out, 0xd0, o.refs.size() / 2);
        for (uint64_t r : o.refs) appendBigEndian(out, r, refSize);
        break;
      case BinaryObject::Kind::kTrue:
        out.push_back(0x09);
        break;
    }
  }
  const uint64_t table = out.size();
  const size_t offsetSize = widthOf(table);
  for (uint64_t off : offsets) appendBigEndian(out, off, offsetSize);
  out.insert(out.end(), 6, 0);
  out.push_back(static_cast<uint8_t>(offsetSize));
  out.push_back(static_cast<uint8_t>(refSize));
  appendBigEndian(out, objects.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

Bytes nestedLinkPreviewPayload(const std::string& url, size_t levels, bool xml) {
  if (xml) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n<key>$objects</key>\n<array>\n<string>$null</string>\n<string>" +
        escaped(url) + "</string>\n";
    s.reserve(s.size() + levels * 15 + 40);
    for (size_t i = 0; i < levels; ++i) s += "<array>";
    for (size_t i = 0; i < levels; ++i) s += "</array>";
    s += "\n</array>\n</dict>\n</plist>\n";
    return Bytes(s.begin(), s.end());
  }
  std::vector<BinaryObject> objects = archiveHead(url, levels > 0);
  for (size_t i = 0; i < levels; ++i) {
    BinaryObject a{BinaryObject::Kind::kArray};
    if (i + 1 < levels) a.refs = {objects.size() + 1};
    objects.push_back(std::move(a));
  }
  return binaryPlist(objects);
}

Bytes sharedLinkPreviewPayload(const std::string& url, size_t levels) {
  std::vector<BinaryObject> objects = archiveHead(url, levels > 0);
  for (size_t i = 0; i < levels; ++i) {
    BinaryObject a{BinaryObject::Kind::kArray};
    if (i + 1 < levels) a.refs = {objects.size() + 1, objects.size() + 1};
    objects.push_back(std::move(a));
  }
  return binaryPlist(objects);
}

Bytes cyclicLinkPreviewPayload(const std::string& url) {
  std::vector<BinaryObject> objects = archiveHead(url, true);
  objects.push_back({BinaryObject::Kind::kArray, "", {5}});
  return binaryPlist(objects);
}

Bytes wideLinkPreviewPayload(const std::string& url, size_t count) {
  using K = BinaryObject::Kind;
  std::vector<uint64_t> objects(count, 3);
  objects.push_back(4);
  return binaryPlist({{K::kDict, "", {1, 2}}, {K::kString, "$objects"}, {K::kArray, "", objects}, {K::kTrue},
                      {K::kString, url}});
}

Bytes fanOutLinkPreviewPayload(const std::string& url, size_t width) {
  using K = BinaryObject::Kind;
  std::vector<uint64_t> objects = {3, 4};
  objects.insert(objects.end(), width, 5);
  return binaryPlist({{K::kDict, "", {1, 2}}, {K::kString, "$objects"}, {K::kArray, "", objects},
                      {K::kString, "$null"}, {K::kString, url}, {K::kArray, "", std::vector<uint64_t>(width, 6)},
                      {K::kTrue}});
}

Bytes nulNestedLinkPreviewPayload(const std::string& url, size_t levels, bool closed) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>$objects</key>\n"
                  "<array>\n<string>$null</string>\n<string>" + escaped(url) + "</string>\n";
  const std::string open("<array\0>", 8);
  s.reserve(s.size() + levels * (open.size() + 8) + 40);
  for (size_t i = 0; i < levels; ++i) s += open;
  if (!closed) return Bytes(s.begin(), s.end());
  for (size_t i = 0; i < levels; ++i) s += "</array>";
  s += "\n</array>\n</dict>\n</plist>\n";
  return Bytes(s.begin(), s.end());
}

Bytes linkPreviewPayloadOfSize(const std::string& url, size_t size, bool xml) {
  size_t padding = size / 2;
  for (int tries = 0; tries < 8; ++tries) {
    Bytes payload = linkPreviewPayload({url, std::string(padding, 'x')}, xml);
    if (payload.size() == size) return payload;
    padding = padding + size - payload.size();
  }
  return {};
}

std::optional<PlistShape> libraryShape(const Bytes& bytes) {
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
  if (!raw) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> root(raw, plist_free);
  PlistShape shape;
  std::vector<std::pair<plist_t, size_t>> todo = {{raw, 0}};  // a value and the containers above it
  while (!todo.empty()) {
    auto [node, above] = todo.back();
    todo.pop_back();
    ++shape.values;
    plist_type type = plist_get_node_type(node);
    if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
    shape.depth = std::max(shape.depth, above + 1);
    if (type == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) todo.push_back({plist_array_get_item(node, i), above + 1});
      continue;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      plist_t value = nullptr;
      plist_dict_next_item(node, it, nullptr, &value);  // the key's copying getter asserts on a NUL in it
      if (!value) break;
      todo.push_back({value, above + 1});
    }
    std::free(it);
  }
  return shape;
}

}  // namespace messagesd::testing
