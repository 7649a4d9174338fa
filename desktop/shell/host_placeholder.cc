#include <cstdlib>
#include "host.h"
namespace zelk {
std::string guiPath() {
  const char* home = std::getenv("HOME");
  const char* path = std::getenv("PATH");
  return std::string(home ? home : "") + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + (path ? path : "");
}
}
