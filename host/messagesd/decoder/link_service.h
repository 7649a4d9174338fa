// The link-preview decoder's side of the exchange: each request brings one preview's payload and
// is answered with the address it previews ("url"), or with no content. It runs on the calling
// thread and never throws. It needs only the property-list library, so the program that runs it
// is a small one with a small memory limit.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "decoder/wire.h"

namespace messagesd {

// What a "link" request's payload previews, as an answer's keys.
nlohmann::json linkAnswer(const nlohmann::json& request, const wire::Frame& frame);

// The answer to a "link" request as JSON text; see answerWith (decoder_requests.h).
std::string answerLinkRequest(const wire::Frame& request, const std::function<bool()>& ending = {});

}  // namespace messagesd
