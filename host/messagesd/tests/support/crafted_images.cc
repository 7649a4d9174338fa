#include "tests/support/crafted_images.h"

#include <string_view>
#include <vector>

#include "base/base64.h"

namespace messagesd::testing_support {
namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v >> 8 & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// A JPEG marker segment: the marker, its length and its payload.
void segment(std::string& out, unsigned marker, std::string_view payload) {
  out += '\xff';
  out += static_cast<char>(marker);
  put16(out, static_cast<unsigned>(payload.size() + 2));
  out += payload;
}

// Entropy-coded bits, most significant first, with a 0 stuffed after every 0xFF and the last
// byte filled with 1s.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | (value >> i & 1));
      if (++count_ == 8) flushByte();
    }
  }
  // Many 0 bits at once, as whole zero bytes where they fall on byte boundaries.
  void zeros(int64_t bits) {
    while (bits > 0 && count_ != 0) {
      put(0, 1);
      --bits;
    }
    out_.append(static_cast<size_t>(bits / 8), '\0');
    put(0, static_cast<int>(bits % 8));
  }
  void finish() {
    while (count_ != 0) put(1, 1);
  }

 private:
  void flushByte() {
    out_ += static_cast<char>(acc_);
    if (acc_ == 0xff) out_ += '\0';
    acc_ = 0;
    count_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// A scan header over the given components, all with Huffman tables 0.
std::string scanHeader(const std::vector<int>& components, int ss, int se) {
  std::string p;
  p += static_cast<char>(components.size());
  for (int c : components) {
    p += static_cast<char>(c);
    p += '\0';
  }
  p += static_cast<char>(ss);
  p += static_cast<char>(se);
  p += '\0';
  return p;
}

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put32(out, crc32(body));
}

}  // namespace

std::string svgHoldingDataSvg(int side) {
  const std::string inner = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(side) +
                            "\" height=\"" + std::to_string(side) + "\"><rect width=\"100%\" height=\"100%\"/></svg>";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
         "height=\"64\"><image xlink:href=\"data:image/svg+xml;base64," +
         base64Encode(inner) + "\"/></svg>";
}

std::string svgTurbulence(int64_t octaves) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"><filter id=\"f\"><feTurbulence "
         "baseFrequency=\"0.05\" numOctaves=\"" +
         std::to_string(octaves) + "\"/></filter><rect width=\"64\" height=\"64\" filter=\"url(#f)\"/></svg>";
}

std::string flatJpeg(int width, int height, int components, int scans) {
  const bool progressive = scans > 1;
  const int64_t blocks = int64_t{(width + 7) / 8} * ((height + 7) / 8);  // of each component
  std::string out = "\xff\xd8";
  segment(out, 0xdb, std::string("\0", 1) + std::string(64, '\x01'));  // quantisation table 0: all 1
  std::string frame = "\x08";
  put16(frame, static_cast<unsigned>(height));
  put16(frame, static_cast<unsigned>(width));
  frame += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) frame += {static_cast<char>(c), '\x11', '\0'};
  segment(out, progressive ? 0xc2 : 0xc0, frame);
  // DC table 0 codes difference category 0 as the one bit 0. AC table 0 codes, in a baseline
  // scan, end-of-block as the one bit 0; in a progressive one, end-of-block runs of 2^n blocks
  // and more (n from 0 to 14) as the 4-bit number n.
  std::string tables = std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0');
  tables += '\x10';
  if (progressive) {
    tables += std::string(3, '\0') + '\x0f' + std::string(12, '\0');
    for (int n = 0; n <= 14; ++n) tables += static_cast<char>(n << 4);
  } else {
    tables += std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
  }
  segment(out, 0xc4, tables);

  std::vector<int> all;
  for (int c = 1; c <= components; ++c) all.push_back(c);
  segment(out, 0xda, scanHeader(all, 0, progressive ? 0 : 63));
  BitWriter first(out);
  first.zeros(blocks * components * (progressive ? 1 : 2));  // each block: DC 0 (and end of block)
  first.finish();
  for (int s = 1; s < scans; ++s) {
    segment(out, 0xda, scanHeader({1 + (s - 1) % components}, 1, 63));
    BitWriter bits(out);
    for (int64_t left = blocks; left > 0;) {
      const int64_t run = left < 32767 ? left : 32767;
      int n = 0;
      while ((int64_t{2} << n) <= run) ++n;
      bits.put(static_cast<uint32_t>(n), 4);
      bits.put(static_cast<uint32_t>(run - (int64_t{1} << n)), n);
      left -= run;
    }
    bits.finish();
  }
  out += "\xff\xd9";
  return out;
}

std::string gifWithFrameAt(int x, int y) {
  auto le16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
  };
  std::string gif = "GIF89a";
  le16(gif, 1);
  le16(gif, 1);
  gif += std::string("\x80\x00\x00", 3);            // a global table of two colours
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
  gif += '\x2c';
  le16(gif, static_cast<unsigned>(x));
  le16(gif, static_cast<unsigned>(y));
  le16(gif, 1);
  le16(gif, 1);
  gif += '\0';
  // LZW with 2-bit codes: clear, colour 0, end, in one sub-block.
  gif += std::string("\x02\x02\x44\x01\x00", 5);
  gif += '\x3b';
  return gif;
}

std::string pngHeaderClaiming(uint32_t width, uint32_t height, bool interlaced, int bitDepth) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, width);
  put32(header, height);
  header += static_cast<char>(bitDepth);
  header += std::string("\x02\x00\x00", 3);  // RGB, deflate, adaptive filtering
  header += interlaced ? '\x01' : '\x00';
  pngChunk(png, "IHDR", header);
  pngChunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));  // deflate of nothing
  pngChunk(png, "IEND", "");
  return png;
}

}  // namespace messagesd::testing_support
