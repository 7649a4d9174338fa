// Host API runs: the setup window's screens read and change the host's settings through one-shot
// runs of `cv <area> api <op>`, a JSON object on standard input and the last standard-output line
// that begins with "{" as the answer. Behind the commands phone_api, messages_api, keys_api, ai_api.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "config.h"

namespace zelk {

// The tool's answer, or the error text.
CommandResult runApi(const Config& config, const std::string& area, const std::string& op,
                     const nlohmann::ordered_json& body);

}  // namespace zelk
