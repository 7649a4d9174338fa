#include "tests/support/minisign_tool.h"

#include <stdexcept>

#include "platform/process.h"
#include "tests/support/file_text.h"
#include "updates/minisign.h"

namespace zelk::testing {
namespace {

void run(std::vector<std::string> argv) {
  RunResult r = runToEnd({std::move(argv), std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  if (!r.started || r.status != 0) throw std::runtime_error("minisign failed: " + r.error + r.err);
}

}  // namespace

MinisignTool::MinisignTool(const std::filesystem::path& folder, const std::string& name)
    : pub_(folder / (name + ".pub")), key_(folder / (name + ".key")) {
  std::filesystem::create_directories(folder);
  run({"/usr/bin/minisign", "-G", "-f", "-W", "-p", pub_.string(), "-s", key_.string()});
}

std::string MinisignTool::publicKeyBase64() const { return updates::encodeBase64(testing::fileText(pub_)); }

std::string MinisignTool::sign(const std::filesystem::path& file, const std::string& trustedComment,
                               bool legacy) const {
  std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", key_.string(), "-m", file.string(),
                                "-x", sig.string(), "-t", trustedComment};
  if (legacy) argv.push_back("-l");
  run(argv);
  return updates::encodeBase64(testing::fileText(sig));
}

}  // namespace zelk::testing
