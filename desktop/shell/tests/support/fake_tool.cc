#include "fake_tool.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelk::testing {

FakeTool::FakeTool(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  path_ = (dir / name).string();
  argsFile_ = path_ + ".args";
  inputFile_ = path_ + ".input";
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << ("#!/bin/sh\n: > '" + argsFile_ + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile_ +
                       "'; done\ninput='" + inputFile_ + "'\n" + body + "\n");
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

std::vector<std::string> FakeTool::args() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(argsFile_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FakeTool::ran() const { return std::filesystem::exists(argsFile_); }

std::string FakeTool::input() const { return readFile(inputFile_); }

}  // namespace zelk::testing
