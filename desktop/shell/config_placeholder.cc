#include "config.h"
namespace zelk {
std::atomic<bool> QUITTING{false};
std::atomic<uint32_t> RUN_ID{0};
}
