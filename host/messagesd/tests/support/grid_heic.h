// HEIC files laid out as current phones save a photo: the picture is one `grid` item derived from
// HEVC tiles of tileSide x tileSide pixels (hidden items, referenced in raster order), the grid's
// output cropped from the whole of its tiles. Decoding such a file is a decode per tile and a
// paste, unlike the one large image libvips writes. libheif's public API writes only single
// images, so each tile is encoded as a HEIF of its own, and its coded data and HEVC configuration
// are moved into the grid's file.
#pragma once

#include <vips/vips8>

#include <string>

namespace messagesd::testing_support {

// Writes `picture` (its first three bands as 8-bit sRGB) to `path` as a grid of tiles of
// `tileSide` (a multiple of 8) encoded at `quality` (libheif's 0 to 100); the tiles past the
// picture's right and bottom edges are filled out by repeating the edge. Throws
// std::runtime_error when it cannot.
void writeGridHeic(const vips::VImage& picture, const std::string& path, int tileSide = 512, int quality = 50);

}  // namespace messagesd::testing_support
