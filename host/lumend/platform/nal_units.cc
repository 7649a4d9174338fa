#include "platform/encoder_backend.h"

namespace lumend {

namespace {

int nalType(Codec codec, const uint8_t* nal) {
  return codec == Codec::h264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
}

// Parameter sets, access-unit delimiters and SEI stay out of the pictures' samples.
bool belongsInSample(Codec codec, int type) {
  if (codec == Codec::h264) return type != 6 && type != 7 && type != 8 && type != 9;
  return type != 32 && type != 33 && type != 34 && type != 35 && type != 39 && type != 40;
}

}  // namespace

bool isParameterSet(Codec codec, const uint8_t* nal, size_t size) {
  if (size < 1) return false;
  const int type = nalType(codec, nal);
  return codec == Codec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

void appendSampleNal(Codec codec, const uint8_t* nal, size_t size, std::vector<uint8_t>& out) {
  if (size < 1 || !belongsInSample(codec, nalType(codec, nal))) return;
  const uint32_t n = static_cast<uint32_t>(size);
  const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), prefix, prefix + 4);
  out.insert(out.end(), nal, nal + size);
}

}  // namespace lumend
