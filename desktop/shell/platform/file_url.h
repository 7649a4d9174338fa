// Files opened on the app arrive as URLs; only file URLs on this machine become local paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The local path a "file" URL names: percent-escapes decoded, "." and ".." segments resolved,
// query and fragment dropped. None for another scheme, a host other than "localhost", a port or
// user name, or a path that would hold a NUL byte.
std::optional<std::string> fileUrlToPath(std::string_view url);

// The local paths of `urls` in their order; URLs that do not convert are left out.
std::vector<std::string> localPaths(const std::vector<std::string>& urls);

}  // namespace zelk
