#include "core/proto.h"

namespace lumend::proto {
namespace {

constexpr uint64_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

}  // namespace

std::optional<uint64_t> Reader::varint() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= bytes_.size()) return std::nullopt;
    const uint8_t byte = bytes_[pos_++];
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);  // bits past 64 fall away
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> Reader::lengthDelimited() {
  const std::optional<uint64_t> length = varint();
  // Compared against what is left, so a huge or "negative" length cannot wrap the position.
  if (!length || *length > bytes_.size() - pos_) return std::nullopt;
  std::span<const uint8_t> sub = bytes_.subspan(pos_, static_cast<size_t>(*length));
  pos_ += sub.size();
  return sub;
}

bool Reader::skip(uint64_t wireType, DecodeError* error) {
  size_t fixed = 0;
  switch (wireType) {
    case kVarint:
      if (varint()) return true;
      break;
    case kLengthDelimited:
      if (lengthDelimited()) return true;
      break;
    case kFixed64:
      fixed = 8;
      [[fallthrough]];
    case kFixed32:
      if (fixed == 0) fixed = 4;
      if (fixed <= bytes_.size() - pos_) {
        pos_ += fixed;
        return true;
      }
      break;
    default:
      *error = DecodeError::badWireType;
      return false;
  }
  *error = DecodeError::truncated;
  return false;
}

void varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> encode(const ImageFormat& format) {
  std::vector<uint8_t> out;
  out.push_back(0x08);
  varint(out, static_cast<uint64_t>(format.format));
  if (format.width != 0) {
    out.push_back(0x18);
    varint(out, format.width);
  }
  if (format.height != 0) {
    out.push_back(0x20);
    varint(out, format.height);
  }
  if (format.display != 0) {
    out.push_back(0x28);
    varint(out, format.display);
  }
  if (format.mmapHandle) {
    std::vector<uint8_t> nested = {0x08, 0x01, 0x12};
    varint(nested, format.mmapHandle->size());
    nested.insert(nested.end(), format.mmapHandle->begin(), format.mmapHandle->end());
    out.push_back(0x32);
    varint(out, nested.size());
    out.insert(out.end(), nested.begin(), nested.end());
  }
  return out;
}

namespace {

// Walks a message, calling `field(number, wireType, reader)` for each tag; the callback
// reads the value itself or returns false to have it skipped.
template <typename Field>
bool walk(std::span<const uint8_t> bytes, DecodeError* error, Field field) {
  Reader reader(bytes);
  while (!reader.atEnd()) {
    const std::optional<uint64_t> tag = reader.varint();
    if (!tag) {
      *error = DecodeError::truncated;
      return false;
    }
    const uint64_t number = *tag >> 3, wireType = *tag & 7;
    bool handled = false;
    if (!field(number, wireType, reader, &handled)) return false;
    if (!handled && !reader.skip(wireType, error)) return false;
  }
  return true;
}

// Reads a varint value for a handled field, failing with truncated.
bool readVarint(Reader& reader, uint64_t* value, DecodeError* error) {
  const std::optional<uint64_t> v = reader.varint();
  if (!v) {
    *error = DecodeError::truncated;
    return false;
  }
  *value = *v;
  return true;
}

bool readNested(Reader& reader, std::span<const uint8_t>* sub, DecodeError* error) {
  const auto s = reader.lengthDelimited();
  if (!s) {
    *error = DecodeError::truncated;
    return false;
  }
  *sub = *s;
  return true;
}

}  // namespace

std::optional<Image> decodeImage(std::span<const uint8_t> bytes, DecodeError* errorOut) {
  DecodeError scratch{};
  DecodeError* error = errorOut ? errorOut : &scratch;
  Image image;
  // Kept apart so that a width (height) in the format wins over field 2 (3) in any order,
  // and field 2 (3) counts whenever the format's is missing or 0.
  uint64_t formatWidth = 0, formatHeight = 0, plainWidth = 0, plainHeight = 0;

  auto rotationField = [&](uint64_t number, uint64_t wireType, Reader& r, bool* handled) {
    if (number != 1 || wireType != kVarint) return true;
    uint64_t v = 0;
    if (!readVarint(r, &v, error)) return false;
    image.rotation = static_cast<uint32_t>(v);
    *handled = true;
    return true;
  };
  auto formatField = [&](uint64_t number, uint64_t wireType, Reader& r, bool* handled) {
    if (number == 2 && wireType == kLengthDelimited) {
      std::span<const uint8_t> sub;
      if (!readNested(r, &sub, error) || !walk(sub, error, rotationField)) return false;
      *handled = true;
    } else if ((number == 3 || number == 4) && wireType == kVarint) {
      if (!readVarint(r, number == 3 ? &formatWidth : &formatHeight, error)) return false;
      *handled = true;
    }
    return true;
  };
  auto imageField = [&](uint64_t number, uint64_t wireType, Reader& r, bool* handled) {
    if (number == 1 && wireType == kLengthDelimited) {
      std::span<const uint8_t> sub;
      if (!readNested(r, &sub, error) || !walk(sub, error, formatField)) return false;
      *handled = true;
    } else if (number == 4 && wireType == kLengthDelimited) {
      std::span<const uint8_t> sub;
      if (!readNested(r, &sub, error)) return false;
      image.image.assign(sub.begin(), sub.end());
      *handled = true;
    } else if (wireType == kVarint && (number == 2 || number == 3 || number == 5 || number == 6)) {
      uint64_t v = 0;
      if (!readVarint(r, &v, error)) return false;
      if (number == 2) plainWidth = v;
      if (number == 3) plainHeight = v;
      if (number == 5) image.seq = static_cast<uint32_t>(v);
      if (number == 6) image.timestampUs = v;
      *handled = true;
    }
    return true;
  };

  if (!walk(bytes, error, imageField)) return std::nullopt;
  const uint32_t fw = static_cast<uint32_t>(formatWidth), fh = static_cast<uint32_t>(formatHeight);
  image.width = fw != 0 ? fw : static_cast<uint32_t>(plainWidth);
  image.height = fh != 0 ? fh : static_cast<uint32_t>(plainHeight);
  return image;
}

}  // namespace lumend::proto
