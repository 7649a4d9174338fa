// The decoder's side of the exchange: what a decoder process does with one request. Each
// request names an operation and brings what it reads, an open descriptor or a payload; the
// answer is a JSON object, empty when nothing could be decoded. It runs the content readers on
// the calling thread and never throws. Inside a decoder process it runs under the sandbox's
// limits; tests and fuzz targets call it in-process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "decoder/wire.h"

namespace messagesd {

// Prepares the libraries before any request: what they would set up lazily on first use is set
// up while nothing hostile has been read, and sized to the sandbox (one worker thread, caches
// off).
void prepareDecoding();

// The answer to `request` as JSON text. When `ending` says so once the work is done, the answer
// tells the server that the decoder ends after it ("end": true).
std::string answerRequest(const wire::Frame& request, const std::function<bool()>& ending = {});

// The parts of a request that are answered one by one: a page of link previews ("links", its
// payloads one after another in the blob, their sizes listed) is one request, and each preview
// is a "link" request of its own with the page's CPU share for each. Any other request is its own
// one part. A page whose sizes do not add up to its blob has no parts.
std::vector<wire::Frame> requestParts(wire::Frame request);

}  // namespace messagesd
