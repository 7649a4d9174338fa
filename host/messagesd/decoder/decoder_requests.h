// Requests as a decoder takes them and answers as it gives them, whatever it decodes: a page of
// link previews comes as one request and is answered preview by preview; every answer repeats the
// number of the request it answers and says whether the decoder ends after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/wire.h"

namespace messagesd {

// The parts of a request that are answered one by one: a page of link previews ("links", its
// payloads one after another in the blob, their sizes listed) is one request, and each preview
// is a "link" request of its own with the page's CPU share for each. Any other request is its own
// one part. A page whose sizes do not add up to its blob has no parts.
std::vector<wire::Frame> requestParts(wire::Frame request);

// The answer to `request` as JSON text: what `decode` makes of the request's JSON object and the
// frame it came in (an empty object for content it cannot decode), numbered as the request is.
// When `ending` says so once the work is done, the answer tells the server that the decoder ends
// after it ("end": true). Never throws: a request that is not an object, or a failure (out of
// memory), is answered with no content.
using Decode = std::function<nlohmann::json(const nlohmann::json& request, const wire::Frame& frame)>;
std::string answerWith(const wire::Frame& request, const std::function<bool()>& ending, const Decode& decode);

}  // namespace messagesd
