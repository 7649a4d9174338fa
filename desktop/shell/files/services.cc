#include "files/services.h"

#include <atomic>

#include "app_handle.h"
#include "files/files.h"
#include "platform/file_url.h"

namespace zelk::files::services {
namespace {

std::atomic<App*> registered{nullptr};

}  // namespace

void registerProvider(App& app) {
  App* none = nullptr;
  registered.compare_exchange_strong(none, &app);
}

void sendToZelk(const std::vector<std::string>& urls) {
  App* app = registered.load();
  if (app) handed(*app, localPaths(urls));
}


}  // namespace zelk::files::services
