/*
 * Builds a child's environment as NAME=VALUE strings and the char* array exec-style calls need.
 */
#include "base/environment.h"

#include <string_view>

extern char** environ;

namespace messagesd {

std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& setting : settings) {
      // Matches on the setting's name including its "=", so a setting for HOME does not drop
      // HOMEPATH.
      replaced = replaced || entry.starts_with(std::string_view(setting).substr(0, setting.find('=') + 1));
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

std::vector<char*> execArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  // The pointers point into the strings' own buffers, so the array must not outlive `texts`.
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace messagesd
