// Decodes Annex B pictures with FFmpeg's libavcodec, as a reader of the record stream would,
// and measures how close a decoded picture is to its source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/encoder_config.h"
#include "core/record.h"

namespace lumend::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  Bytes rgba;  // width * height * 4 bytes, R, G, B, A
};

class AnnexBDecoder {
 public:
  explicit AnnexBDecoder(Codec codec);
  ~AnnexBDecoder();
  AnnexBDecoder(const AnnexBDecoder&) = delete;
  AnnexBDecoder& operator=(const AnnexBDecoder&) = delete;

  // Feeds one picture's bytes; answers the pictures that came out, or none when the decoder
  // refused the bytes.
  std::optional<std::vector<DecodedPicture>> decode(std::span<const uint8_t> bytes);
  // Drains the pictures still inside the decoder.
  std::vector<DecodedPicture> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// PSNR in dB over the R, G and B bytes of two RGBA pictures of `pixels` pixels; 99 when equal.
double psnrRgb(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lumend::testing
