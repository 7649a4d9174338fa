// Page tables made in a test: each file brotli-compressed as the build step stores it.
#pragma once

#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_assets.h"

namespace zelk::testing {

std::vector<unsigned char> brotliCompress(const std::string& bytes);

class TestPages {
 public:
  TestPages() = default;
  TestPages(std::initializer_list<std::pair<std::string, std::string>> files);
  // Adds a file whose stored bytes are given as they are (for damaged entries).
  void addStored(const std::string& name, std::vector<unsigned char> stored);
  std::span<const EmbeddedFile> files() const { return entries_; }

 private:
  std::deque<std::string> names_;
  std::deque<std::vector<unsigned char>> stored_;
  std::vector<EmbeddedFile> entries_;
};

}  // namespace zelk::testing
