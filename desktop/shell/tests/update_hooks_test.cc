// The real hooks reach the real peers: a loopback health server, a fake systemctl on the service
// control's path, and the app's own values when start-up registers none.
#include "updates/updater_hooks.h"

#include <gtest/gtest.h>

#include "app_handle.h"
#include "app_values.h"
#include "platform/service_control.h"
#include "support/fake_shell.h"
#include "support/loopback_server.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"

namespace zelk::updates {
namespace {

TEST(RealUpdaterHooks, HealthProbeAnswersFromALoopbackServer) {
  UpdaterHooks hooks = realUpdaterHooks();
  testing::LoopbackServer up("HTTP/1.0 503 Service Unavailable\r\n\r\n");
  EXPECT_TRUE(hooks.hostAnswers(up.port()));
  EXPECT_FALSE(hooks.hostAnswers(testing::LoopbackServer::closedPort()));
}

TEST(RealUpdaterHooks, HostAgentIsRestartedAndCountedThroughTheServiceControl) {
  testing::ScratchFolder dir;
  testing::RecordingProgram systemctl(dir.path(), "systemctl", 0, "4\n");
  ServiceControl::setDefaultProgram(systemctl.path().string());
  UpdaterHooks hooks = realUpdaterHooks();
  hooks.restartHost();
  std::optional<uint64_t> runs = hooks.hostRuns();
  ServiceControl::setDefaultProgram(ServiceControl::kSystemProgram);

  EXPECT_EQ(runs, 4u);
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::vector<std::string>>{
                {"--user", "restart", "com.corvane.host.service"},
                {"--user", "show", "-p", "NRestarts", "--value", "com.corvane.host.service"}}));
}

TEST(RealUpdaterHooks, AppWithoutRegisteredHooksUsesTheRealOnes) {
  testing::FakeShell shell;
  App app(Config{}, shell);
  const UpdaterHooks& hooks = updaterHooks(app);
  EXPECT_EQ(hooks.version, app::kVersion);
  EXPECT_TRUE(hooks.nowIso && hooks.launchAgent && hooks.guiPath && hooks.daemonPort && hooks.hostAnswers &&
              hooks.restartHost && hooks.hostRuns && hooks.relaunch && hooks.setQuitting && hooks.spawnCheck &&
              hooks.setBetaMark);
  EXPECT_FALSE(hooks.clock || hooks.sleep);  // the real clock and sleep

  auto fake = std::make_shared<UpdaterHooks>();
  app.setUpdaterHooks(fake);
  EXPECT_EQ(&updaterHooks(app), fake.get());
}

}  // namespace
}  // namespace zelk::updates
