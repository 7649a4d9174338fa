#include "updates/updater_hooks.h"

#include <stdexcept>
#include <thread>

#include "app.h"

namespace zelk::updates {

const UpdaterHooks& updaterHooks(App& app) {
  static const UpdaterHooks unset;
  try {
    return app.state<UpdaterHooks>();
  } catch (const std::logic_error&) {
    return unset;
  }
}

std::chrono::steady_clock::time_point hookNow(const UpdaterHooks& hooks) {
  return hooks.clock ? hooks.clock() : std::chrono::steady_clock::now();
}

void hookSleep(const UpdaterHooks& hooks, std::chrono::milliseconds duration) {
  if (hooks.sleep) hooks.sleep(duration);
  else std::this_thread::sleep_for(duration);
}

}  // namespace zelk::updates
