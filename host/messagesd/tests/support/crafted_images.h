// Image files written by hand, small on disk and costly to decode, for the image tests and the
// decoder's tests: what a sender can put into an attachment. Each is a valid file of its format.
#pragma once

#include <cstdint>
#include <string>

namespace messagesd::testing_support {

// An SVG of 64 x 64 that draws a data: SVG declaring side x side at that image's own size
// (librsvg renders it whole: 30000 takes about 7 GB).
std::string svgHoldingDataSvg(int side);

// An SVG whose turbulence filter has `octaves` octaves (2,000,000,000 never ends).
std::string svgTurbulence(int64_t octaves);

// A grey JPEG of width x height with `components` components (1 grey, 3 colour), none
// subsampled. One scan is a baseline JPEG; more make it progressive: a DC scan, then AC scans
// over each component in turn, each coding every block as an end-of-block run. 14110 x 14110
// with 3 components and 10,000 scans is 4.6 MB and decodes in minutes into 1.2 GB.
std::string flatJpeg(int width, int height, int components, int scans);

// A GIF of 35 bytes: a 1 x 1 screen whose one 1 x 1 frame sits at (x, y), so that its canvas
// is (x + 1) x (y + 1).
std::string gifWithFrameAt(int x, int y);

// The start of a PNG that claims width x height pixels of RGB with 8 or 16 bits a sample,
// interlaced or not: the signature and the header chunk, enough for a header to be read and no
// more.
std::string pngHeaderClaiming(uint32_t width, uint32_t height, bool interlaced, int bitDepth = 8);

}  // namespace messagesd::testing_support
