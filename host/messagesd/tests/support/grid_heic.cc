#include "tests/support/grid_heic.h"

#include <glib.h>
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace messagesd::testing_support {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("grid HEIC: " + what); }

void check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) fail(std::string(what) + ": " + e.message);
}

template <auto release>
struct Releaser {
  template <typename T>
  void operator()(T* p) const {
    release(p);
  }
};
using HeifContext = std::unique_ptr<heif_context, Releaser<heif_context_free>>;
using HeifEncoder = std::unique_ptr<heif_encoder, Releaser<heif_encoder_release>>;
using HeifImage = std::unique_ptr<heif_image, Releaser<heif_image_release>>;
using Pixels = std::unique_ptr<void, Releaser<g_free>>;

// libheif's plugins, loaded once before encoders are asked for on several threads and kept for the
// life of the process: libheif unloads them when its last user lets go, under libvips' feet.
void startLibheif() {
  static const heif_error started = heif_init(nullptr);
  check(started, "libheif");
}

// --- writing boxes ---

void put(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

std::string box(std::string_view type, std::string_view body) {
  std::string out;
  put(out, 8 + body.size(), 4);
  out += type;
  out += body;
  return out;
}

std::string fullBox(std::string_view type, int version, uint32_t flags, std::string_view body) {
  std::string head;
  put(head, static_cast<uint64_t>(version) << 24 | flags, 4);
  return box(type, head + std::string(body));
}

std::string ispe(int width, int height) {
  std::string body;
  put(body, static_cast<uint32_t>(width), 4);
  put(body, static_cast<uint32_t>(height), 4);
  return fullBox("ispe", 0, 0, body);
}

// --- reading boxes ---

// Big-endian fields read in turn from a box's body.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  uint64_t take(int bytes) {
    if (static_cast<size_t>(bytes) > bytes_.size()) fail("a box ends before its fields");
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[static_cast<size_t>(i)]);
    bytes_.remove_prefix(static_cast<size_t>(bytes));
    return value;
  }

 private:
  std::string_view bytes_;
};

struct Box {
  std::string_view type;
  std::string_view body;   // past the header
  std::string_view whole;  // with it
};

// The boxes laid end to end in `bytes`.
std::vector<Box> boxesIn(std::string_view bytes) {
  std::vector<Box> boxes;
  while (!bytes.empty()) {
    Fields f(bytes);
    uint64_t size = f.take(4);
    f.take(4);
    size_t header = 8;
    if (size == 1) {
      size = f.take(8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size();
    }
    if (size < header || size > bytes.size()) fail("a box runs past its end");
    boxes.push_back({bytes.substr(4, 4), bytes.substr(header, size - header), bytes.substr(0, size)});
    bytes.remove_prefix(size);
  }
  return boxes;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  const auto it = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return b.type == type; });
  return it == boxes.end() ? nullptr : &*it;
}

const Box& child(const std::vector<Box>& boxes, std::string_view type) {
  const Box* b = find(boxes, type);
  if (!b) fail("no " + std::string(type) + " box");
  return *b;
}

// A tile taken out of the HEIF it was encoded into: its HEVC configuration and colour boxes (the
// latter may be empty) and its coded data, NAL units with their lengths as the file holds them.
struct CodedTile {
  std::string hvcC;
  std::string colr;
  std::string data;
};

// The bytes of item `item` as `iloc` (any version) places them in `file`.
std::string itemData(std::string_view iloc, uint64_t item, std::string_view file) {
  Fields f(iloc);
  const int version = static_cast<int>(f.take(1));
  f.take(3);
  const uint64_t sizes = f.take(1), more = f.take(1);
  const int offsetSize = static_cast<int>(sizes >> 4), lengthSize = static_cast<int>(sizes & 15);
  const int baseSize = static_cast<int>(more >> 4), indexSize = version >= 1 ? static_cast<int>(more & 15) : 0;
  const uint64_t items = f.take(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items; ++i) {
    const uint64_t id = f.take(version < 2 ? 2 : 4);
    const uint64_t method = version >= 1 ? f.take(2) & 15 : 0;
    f.take(2);  // data reference
    const uint64_t base = f.take(baseSize);
    const uint64_t extents = f.take(2);
    std::string data;
    for (uint64_t e = 0; e < extents; ++e) {
      f.take(indexSize);
      const uint64_t offset = base + f.take(offsetSize), length = f.take(lengthSize);
      if (id != item) continue;
      if (method != 0 || offset > file.size() || length > file.size() - offset) fail("a tile's data is not in its file");
      data += file.substr(offset, length);
    }
    if (id == item) return data;
  }
  fail("no location for a tile's data");
}

CodedTile codedTile(std::string_view file, int side) {
  const std::vector<Box> top = boxesIn(file);
  const std::vector<Box> meta = boxesIn(child(top, "meta").body.substr(4));
  const std::vector<Box> properties = boxesIn(child(boxesIn(child(meta, "iprp").body), "ipco").body);
  Fields size(child(properties, "ispe").body);
  size.take(4);
  if (size.take(4) != static_cast<uint64_t>(side) || size.take(4) != static_cast<uint64_t>(side))
    fail("a tile was encoded at another size");
  Fields pitm(child(meta, "pitm").body);
  const uint64_t item = pitm.take(4) >> 24 == 0 ? pitm.take(2) : pitm.take(4);  // by version
  const Box* colr = find(properties, "colr");
  return {std::string(child(properties, "hvcC").whole), colr ? std::string(colr->whole) : std::string(),
          itemData(child(meta, "iloc").body, item, file)};
}

// --- encoding tiles ---

heif_error appendTo(heif_context*, const void* data, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The side x side RGB pixels at `pixels` (`stride` bytes a row) as a HEIF file of one image.
std::string encodedTile(const uint8_t* pixels, size_t stride, int side, int quality) {
  heif_image* raw = nullptr;
  check(heif_image_create(side, side, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw), "a tile's image");
  const HeifImage image(raw);
  check(heif_image_add_plane(raw, heif_channel_interleaved, side, side, 8), "a tile's plane");
  int planeStride = 0;
  uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &planeStride);
  for (int y = 0; y < side; ++y)
    std::memcpy(plane + static_cast<size_t>(y) * static_cast<size_t>(planeStride), pixels + y * stride,
                static_cast<size_t>(side) * 3);

  const HeifContext context(heif_context_alloc());
  heif_encoder* rawEncoder = nullptr;
  check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder), "the HEVC encoder");
  const HeifEncoder encoder(rawEncoder);
  check(heif_encoder_set_lossy_quality(rawEncoder, quality), "the quality");
  check(heif_context_encode_image(context.get(), raw, rawEncoder, nullptr, nullptr), "a tile's encoding");
  std::string file;
  heif_writer writer{1, appendTo};
  check(heif_context_write(context.get(), &writer, &file), "a tile's file");
  return file;
}

// --- the grid's file ---

// The properties of the file, each once; indices count from 1.
class Properties {
 public:
  int index(const std::string& property) {
    auto it = std::find(boxes_.begin(), boxes_.end(), property);
    if (it == boxes_.end()) it = boxes_.insert(boxes_.end(), property);
    return static_cast<int>(it - boxes_.begin()) + 1;
  }
  const std::vector<std::string>& boxes() const { return boxes_; }

 private:
  std::vector<std::string> boxes_;
};

struct Association {
  int property;
  bool essential;
};

struct Layout {
  int width, height, rows, columns, side;
};

// The ImageGrid: version, flags (32-bit sizes), rows - 1, columns - 1, the output's size.
std::string gridDescriptor(const Layout& l) {
  const bool wide = l.width > 0xffff || l.height > 0xffff;
  std::string out;
  put(out, 0, 1);
  put(out, wide ? 1 : 0, 1);
  put(out, static_cast<uint64_t>(l.rows - 1), 1);
  put(out, static_cast<uint64_t>(l.columns - 1), 1);
  put(out, static_cast<uint64_t>(l.width), wide ? 4 : 2);
  put(out, static_cast<uint64_t>(l.height), wide ? 4 : 2);
  return out;
}

// The meta box for the grid (item 1) and the tiles (items 2 on, in raster order) whose data lie
// end to end from `dataAt` in the file: the grid's descriptor, then each tile's.
std::string metaBox(const Layout& l, const std::vector<CodedTile>& tiles, uint64_t dataAt) {
  const uint16_t grid = 1;
  std::string hdlr;
  put(hdlr, 0, 4);
  hdlr += "pict";
  hdlr += std::string(12, '\0');  // reserved
  hdlr += '\0';                    // name

  std::string pitm;
  put(pitm, grid, 2);

  const auto infe = [](uint16_t id, std::string_view type, bool hidden) {
    std::string body;
    put(body, id, 2);
    put(body, 0, 2);  // protection
    body += type;
    body += '\0';  // name
    return fullBox("infe", 2, hidden ? 1 : 0, body);
  };
  std::string iinf;
  put(iinf, 1 + tiles.size(), 2);
  iinf += infe(grid, "grid", false);
  for (size_t t = 0; t < tiles.size(); ++t) iinf += infe(static_cast<uint16_t>(2 + t), "hvc1", true);

  std::string dimg;
  put(dimg, grid, 2);
  put(dimg, tiles.size(), 2);
  for (size_t t = 0; t < tiles.size(); ++t) put(dimg, 2 + t, 2);

  Properties properties;
  std::vector<std::vector<Association>> associations;
  const int tileSize = properties.index(ispe(l.side, l.side));
  associations.push_back({{properties.index(ispe(l.width, l.height)), false}});
  if (!tiles[0].colr.empty()) associations[0].push_back({properties.index(tiles[0].colr), false});
  for (const CodedTile& tile : tiles) {
    associations.push_back({{properties.index(tile.hvcC), true}, {tileSize, false}});
    if (!tile.colr.empty()) associations.back().push_back({properties.index(tile.colr), false});
  }
  std::string ipco;
  for (const std::string& p : properties.boxes()) ipco += p;
  const bool wideIndices = properties.boxes().size() > 127;
  std::string ipma;
  put(ipma, associations.size(), 4);
  for (size_t item = 0; item < associations.size(); ++item) {
    put(ipma, 1 + item, 2);
    put(ipma, associations[item].size(), 1);
    for (const Association& a : associations[item]) {
      put(ipma, static_cast<uint64_t>(a.essential) << (wideIndices ? 15 : 7) | static_cast<uint64_t>(a.property),
          wideIndices ? 2 : 1);
    }
  }

  std::string iloc;
  put(iloc, 0x44, 1);  // offsets and lengths of 4 bytes
  put(iloc, 0, 1);     // no base offset
  put(iloc, 1 + tiles.size(), 2);
  uint64_t at = dataAt;
  const auto extent = [&](uint16_t id, size_t length) {
    put(iloc, id, 2);
    put(iloc, 0, 2);  // data reference: this file
    put(iloc, 1, 2);
    put(iloc, at, 4);
    put(iloc, length, 4);
    at += length;
  };
  extent(grid, gridDescriptor(l).size());
  for (size_t t = 0; t < tiles.size(); ++t) extent(static_cast<uint16_t>(2 + t), tiles[t].data.size());

  return fullBox("meta", 0, 0,
                 fullBox("hdlr", 0, 0, hdlr) + fullBox("pitm", 0, 0, pitm) + fullBox("iinf", 0, 0, iinf) +
                     fullBox("iref", 0, 0, box("dimg", dimg)) +
                     box("iprp", box("ipco", ipco) + fullBox("ipma", 0, wideIndices ? 1 : 0, ipma)) +
                     fullBox("iloc", 0, 0, iloc));
}

}  // namespace

void writeGridHeic(const vips::VImage& picture, const std::string& path, int tileSide, int quality) {
  if (tileSide < 8 || tileSide % 8 != 0) fail("a tile's side must be a multiple of 8");
  const Layout l{picture.width(), picture.height(), (picture.height() + tileSide - 1) / tileSide,
                 (picture.width() + tileSide - 1) / tileSide, tileSide};
  if (l.rows > 256 || l.columns > 256) fail("more than 256 rows or columns of tiles");
  if (l.rows * l.columns > 0xfffe) fail("more tiles than items");

  vips::VImage rgb = picture.colourspace(VIPS_INTERPRETATION_sRGB);
  if (rgb.bands() > 3) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
  const vips::VImage padded = rgb.cast(VIPS_FORMAT_UCHAR).embed(
      0, 0, l.columns * tileSide, l.rows * tileSide, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  size_t bytes = 0;
  const Pixels pixels(padded.write_to_memory(&bytes));
  const size_t stride = static_cast<size_t>(padded.width()) * 3;

  // Tiles are encoded a few at once: one x265 encoder keeps few CPUs busy on a tile this small.
  std::vector<CodedTile> tiles(static_cast<size_t>(l.rows * l.columns));
  {
    startLibheif();
    std::atomic<size_t> next{0};
    std::mutex failed;
    std::exception_ptr failure;
    const auto encodeTiles = [&] {
      for (size_t t; (t = next++) < tiles.size();) {
        const size_t row = t / static_cast<size_t>(l.columns), column = t % static_cast<size_t>(l.columns);
        const uint8_t* corner = static_cast<const uint8_t*>(pixels.get()) + row * tileSide * stride + column * tileSide * 3;
        try {
          tiles[t] = codedTile(encodedTile(corner, stride, tileSide, quality), tileSide);
        } catch (const std::exception&) {
          const std::lock_guard lock(failed);
          failure = std::current_exception();
        }
      }
    };
    std::vector<std::jthread> workers(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    for (std::jthread& w : workers) w = std::jthread(encodeTiles);
    workers.clear();
    if (failure) std::rethrow_exception(failure);
  }

  std::string ftyp = "heic";
  put(ftyp, 0, 4);
  ftyp += "mif1heic";
  ftyp = box("ftyp", ftyp);
  std::string data = gridDescriptor(l);
  for (const CodedTile& tile : tiles) data += tile.data;
  // The meta box's size does not depend on where the data lie.
  const size_t metaSize = metaBox(l, tiles, 0).size();
  const std::string meta = metaBox(l, tiles, ftyp.size() + metaSize + 8);
  if (ftyp.size() + meta.size() + 8 + data.size() > 0xffffffffu) fail("a file of 4 GiB or more");

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ftyp << meta << box("mdat", data);
  if (!out.flush()) fail("could not write " + path);
}

}  // namespace messagesd::testing_support
