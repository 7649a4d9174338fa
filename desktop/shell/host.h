// (placeholder until the host helpers land)
#pragma once
#include <string>
namespace zelk {
std::string guiPath();
}
