#include "test_pages.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace zelk::testing {

std::vector<unsigned char> brotliCompress(const std::string& bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

TestPages::TestPages(std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [name, body] : files) addStored(name, brotliCompress(body));
}

void TestPages::addStored(const std::string& name, std::vector<unsigned char> stored) {
  names_.push_back(name);
  stored_.push_back(std::move(stored));
  entries_.push_back({names_.back().c_str(), stored_.back().data(), stored_.back().size()});
}

}  // namespace zelk::testing
