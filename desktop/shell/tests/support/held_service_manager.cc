#include "held_service_manager.h"

#include "platform/service_control.h"

namespace zelk::testing {

HeldServiceManager::HeldServiceManager(const ScratchFolder& dir) : program_(dir, "systemctl", 0) {
  ServiceControl::setDefaultProgram(program_.path().string());
}

HeldServiceManager::~HeldServiceManager() {
  release();
  ServiceControl::setDefaultProgram(ServiceControl::kSystemProgram);
}

}  // namespace zelk::testing
