#include "app/run_grpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <filesystem>
#include <fstream>

#include "tests/fake_emulator.h"
#include "tests/recording_sink.h"
#include "tests/temp_folder.h"

namespace lumend {
namespace {

using testing::Bytes;
using testing::FakeEmulator;
using testing::FakeFrame;
using testing::FakeScript;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempFolder;

class RunGrpcTest : public ::testing::Test {
 protected:
  TempFolder home_, tmp_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  ScopedEnv tmpEnv_{"TMPDIR", tmp_.path().string()};
  RecordingSink sink_;
  int finished_ = 0;
  std::function<void()> finish_ = [this] { ++finished_; };

  // A discovery file under the test's home folder, as a running emulator leaves it.
  void writeDiscoveryFile(int port, const std::string& token) {
    const auto folder = discoveryFolder(home_.path());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "pid_42.ini") << "grpc.port=" << port << "\ngrpc.token=" << token << "\n";
  }
};

TEST_F(RunGrpcTest, FailureLineNamesTheEndpointAndTheMappingOutlivesTheCall) {
  FakeScript script;
  script.screenWidth = 16;
  script.screenHeight = 16;
  Bytes picture(16 * 16 * 4);
  std::iota(picture.begin(), picture.end(), 0);
  script.frames = {FakeFrame::mappedFrame(16, 16, picture), FakeFrame::mappedFrame(17, 16)};
  FakeEmulator fake(script);
  Options options;
  options.grpcArg = fake.address();

  ::testing::internal::CaptureStderr();
  const int code = runGrpc(options, sink_, finish_);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, 1);
  EXPECT_EQ(finished_, 0);
  EXPECT_TRUE(err.ends_with("lumend: gRPC " + fake.address() +
                            ": Error Domain=lumend Code=4 \"display grew past the mapping; "
                            "restart lumend\"\n"))
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  // The encoder's timers may still re-encode the last frame from the mapping.
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::equal(picture.begin(), picture.end(), frames[0].frame.base));
}

TEST_F(RunGrpcTest, StreamEndFinishesThroughTheDiscoveredEndpoint) {
  FakeScript script;
  script.screenWidth = 8;
  script.screenHeight = 8;
  script.token = "from-file";
  script.frames = {FakeFrame::inBandFrame(8, 8, Bytes(8 * 8 * 4, 9))};
  FakeEmulator fake(script);
  writeDiscoveryFile(fake.port(), "from-file");
  Options options;
  options.transportArg = "inband";

  ::testing::internal::CaptureStderr();
  const int code = runGrpc(options, sink_, finish_);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(err, "lumend: display 8×8, transport in-band\n");
  EXPECT_EQ(sink_.frames().size(), 1u);
}

TEST_F(RunGrpcTest, TokenOptionReplacesTheDiscoveredOne) {
  FakeScript script;
  script.screenWidth = 8;
  script.screenHeight = 8;
  script.token = "given";
  FakeEmulator fake(script);
  writeDiscoveryFile(fake.port(), "from-file");
  Options options;
  options.tokenArg = "given";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runGrpc(options, sink_, finish_), 0);
  ::testing::internal::GetCapturedStderr();
  for (const auto& call : fake.calls()) EXPECT_EQ(call.authorization, "Bearer given");
}

}  // namespace
}  // namespace lumend
