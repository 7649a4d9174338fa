// Host API runs: the setup window's screens read and change the host's settings through one-shot
// runs of `cv <area> api <op>`, a JSON object on standard input and the last standard-output line
// that begins with "{" as the answer. Behind the commands phone_api, messages_api, keys_api, ai_api.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "config.h"

namespace zelk {

// Full Disk Access is a macOS privacy setting; on Linux the permissions of the Messages folder stand
// in for it, so "open-settings" of the messages area has no pane to open and answers this instead.
inline constexpr const char* kNoFullDiskAccessSetting =
    "Linux has no Full Disk Access setting: Zelk Messages can read your Messages once your user account "
    "can read ~/Library/Messages.";

// The tool's answer, or the error text.
CommandResult runApi(const Config& config, const std::string& area, const std::string& op,
                     const nlohmann::ordered_json& body);

}  // namespace zelk
