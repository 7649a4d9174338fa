// The environment a started program gets: this process's own, with chosen variables set.
#pragma once

#include <string>
#include <vector>

namespace messagesd {

// Every entry of this process's environment, with each NAME=VALUE of `settings` in place of any
// entry of that name.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings);

// The texts as the null-ended array exec and posix_spawn take; valid while `texts` is unchanged.
std::vector<char*> execArray(std::vector<std::string>& texts);

}  // namespace messagesd
