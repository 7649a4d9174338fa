#include "fake_cv.h"

#include <fstream>
#include <sstream>

#include "scratch_folder.h"

namespace zelk::testing {

namespace fs = std::filesystem;

namespace {

// `text` as one single-quoted shell word.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  // Only complete lines: a run may be writing the last one.
  for (std::string line; std::getline(in, line);)
    if (!in.eof()) lines.push_back(line);
  return lines;
}

}  // namespace

FakeCv::FakeCv(const fs::path& folder, const std::vector<std::string>& setupLines,
               const std::vector<Answer>& answers, const std::string& setupFirst)
    : path_(folder / "cv"), runLog_(folder / "cv-runs.log"), requestLog_(folder / "cv-requests.log") {
  std::string script = "#!/bin/sh\n";
  // One line per run, the arguments each ended by \037, written at once so that runs don't mix.
  script += "run=$(printf '%s\\037' \"$@\")\n";
  script += "printf '%s\\n' \"$run\" >> " + quoted(runLog_.string()) + "\n";
  script += "case \"$1\" in\nsetup)\n";
  if (!setupFirst.empty()) script += "  " + setupFirst + "\n";
  for (const auto& line : setupLines) script += "  printf '%s\\n' " + quoted(line) + "\n";
  script += "  exit 0 ;;\nbridge)\n";
  script += "  printf '{\"t\":\"ready\",\"protocol\":" + std::to_string(kFakeProtocol) + "}\\n'\n";
  script += "  while IFS= read -r request; do\n";
  script += "    printf '%s\\n' \"$request\" >> " + quoted(requestLog_.string()) + "\n";
  // The app writes a request with its keys in order (body, id, op): the id is the one before "op".
  script += "    id=$(printf '%s' \"$request\" | sed -n 's/.*\"id\":\"\\([^\"]*\\)\",\"op\":.*/\\1/p')\n";
  script += "    op=$(printf '%s' \"$request\" | sed -n 's/.*\"op\":\"\\([^\"]*\\)\"}$/\\1/p')\n";
  script += "    case \"$op\" in\n";
  for (const auto& answer : answers)
    script += "    " + quoted(answer.op) + ") body=" + quoted(answer.body) + " ;;\n";
  script +=
      "    *) printf '{\"t\":\"res\",\"id\":\"%s\",\"ok\":false,\"err\":{\"code\":\"unknown_op\","
      "\"msg\":\"unknown op: %s\"}}\\n' \"$id\" \"$op\"; continue ;;\n";
  script += "    esac\n";
  script += "    printf '{\"t\":\"res\",\"id\":\"%s\",\"ok\":true,\"body\":%s}\\n' \"$id\" \"$body\"\n";
  script += "  done ;;\nesac\n";
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << script;
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::vector<std::string>> FakeCv::runs() const {
  std::vector<std::vector<std::string>> runs;
  for (const auto& line : linesOf(runLog_)) {
    std::vector<std::string> args;
    std::string arg;
    for (char c : line) {
      if (c == '\037') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    runs.push_back(args);
  }
  return runs;
}

std::vector<nlohmann::json> FakeCv::requests() const {
  std::vector<nlohmann::json> frames;
  for (const auto& line : linesOf(requestLog_)) frames.push_back(nlohmann::json::parse(line, nullptr, false));
  return frames;
}

std::vector<nlohmann::json> FakeCv::requests(const std::string& op) const {
  std::vector<nlohmann::json> matching;
  for (auto& frame : requests())
    if (frame.is_object() && frame.value("op", "") == op) matching.push_back(frame);
  return matching;
}

}  // namespace zelk::testing
