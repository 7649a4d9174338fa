#include "recording_program.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelk::testing {

namespace fs = std::filesystem;

RecordingProgram::RecordingProgram(const fs::path& folder, const std::string& name, int status,
                                   const std::string& output)
    : path_(folder / name), log_(folder / (name + ".log")) {
  const fs::path outputFile = folder / (name + ".out");
  std::ofstream(outputFile, std::ios::binary) << output;
  {
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
           << "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '" << log_.string() << "'\n"
           << "cat '" << outputFile.string() << "'\n"
           << "exit " << status << "\n";
  }
  ::chmod(path_.c_str(), 0755);
}

std::vector<std::vector<std::string>> RecordingProgram::calls() const {
  std::ifstream in(log_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> calls;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::vector<std::string> args;
    for (size_t a = at, sep; (sep = text.find('\x1f', a)) < end; a = sep + 1) args.push_back(text.substr(a, sep - a));
    calls.push_back(std::move(args));
  }
  return calls;
}

std::vector<std::vector<std::string>> RecordingProgram::waitForCalls(size_t count,
                                                                     std::chrono::milliseconds limit) const {
  std::vector<std::vector<std::string>> seen;
  eventually(
      [&] {
        seen = calls();
        return seen.size() >= count;
      },
      limit);
  return seen;
}

}  // namespace zelk::testing
