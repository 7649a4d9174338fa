#include "fake_tool.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelk::testing {

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

FakeTool::FakeTool(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  path_ = (dir / name).string();
  argsFile_ = path_ + ".args";
  inputFile_ = path_ + ".input";
  writeFile(path_, "#!/bin/sh\n: > '" + argsFile_ + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile_ +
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
