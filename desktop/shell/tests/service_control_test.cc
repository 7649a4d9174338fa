#include "platform/service_control.h"

#include <gtest/gtest.h>

#include "support/held_program.h"
#include "support/recording_program.h"

namespace zelk {
namespace {

using testing::RecordingProgram;
using testing::ScratchFolder;
using Calls = std::vector<std::vector<std::string>>;

TEST(ServiceControl, RestartNamesTheUserUnitOfTheTarget) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl", 5);
  LimitedRun r = ServiceControl(systemctl.path()).restart("gui/1000/com.corvane.host");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.overran);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(systemctl.calls(), (Calls{{"--user", "restart", "com.corvane.host.service"}}));
}

TEST(ServiceControl, AManagerThatDoesNotAnswerWithinTheLimitIsGivenUp) {
  ScratchFolder dir;
  testing::HeldProgram systemctl(dir, "systemctl", 0);
  LimitedRun r = ServiceControl(systemctl.path(), std::chrono::milliseconds(50)).restart("gui/1000/com.corvane.host");
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.overran);
}

TEST(ServiceControl, UnitOfALabelOrATarget) {
  EXPECT_EQ(ServiceControl::unitOf("com.corvane.host"), "com.corvane.host.service");
  EXPECT_EQ(ServiceControl::unitOf("gui/501/com.corvane.host"), "com.corvane.host.service");
}

struct CountCase {
  const char* name;
  int status;
  const char* output;
  std::optional<unsigned> count;
};

const CountCase kCountCases[] = {
    {"Number", 0, "3\n", 3u},
    {"Zero", 0, "0\n", 0u},
    {"NoOutput", 0, "", std::nullopt},
    {"NotANumber", 0, "[not set]\n", std::nullopt},
    {"Negative", 0, "-1\n", std::nullopt},
    {"TooLarge", 0, "99999999999999\n", std::nullopt},
    {"FailedRun", 1, "3\n", std::nullopt},
};

class RunCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(RunCount, ReadsNRestarts) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl", GetParam().status, GetParam().output);
  EXPECT_EQ(ServiceControl(systemctl.path()).runCount("com.corvane.host"), GetParam().count);
  EXPECT_EQ(systemctl.calls(), (Calls{{"--user", "show", "-p", "NRestarts", "--value", "com.corvane.host.service"}}));
}

INSTANTIATE_TEST_SUITE_P(Table, RunCount, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceControl, MissingProgram) {
  ServiceControl absent("/nonexistent/systemctl");
  LimitedRun r = absent.restart("gui/1/com.corvane.host");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
  EXPECT_EQ(absent.runCount("com.corvane.host"), std::nullopt);
}

TEST(ServiceControl, DefaultProgramIsSettable) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl");
  EXPECT_EQ(ServiceControl::defaultProgram(), ServiceControl::kSystemProgram);
  ServiceControl::setDefaultProgram(systemctl.path());
  ServiceControl().restart("gui/1/com.corvane.host");
  ServiceControl::setDefaultProgram(ServiceControl::kSystemProgram);
  EXPECT_EQ(systemctl.calls().size(), 1u);
}

}  // namespace
}  // namespace zelk
