// The decoder's side of the exchange: what a decoder process does with one request. Each
// request names an operation and brings what it reads, an open descriptor or a payload; the
// answer is a JSON object, empty when nothing could be decoded. It runs the content readers on
// the calling thread and never throws. Inside a decoder process it runs under the sandbox's
// limits; tests and fuzz targets call it in-process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder_requests.h"
#include "decoder/wire.h"

namespace messagesd {

// Prepares the libraries before any request: what they would set up lazily on first use is set
// up while nothing hostile has been read, and sized to the sandbox (one worker thread, caches
// off).
void prepareDecoding();

// Readies a decoder as it starts, spare or not: holds the threads the picture library borrows when
// the kernel refuses it another (held_threads.h).
void startDecoding();

// Readies a fresh decoder for its first request, so that it costs about what a warm decoder's
// does: fills in the page tables of the libraries (a fork shares the zygote's pages but not its
// page tables) and faults in the heap a picture's decode works in.
void warmDecoder();

// The answer to `request` as JSON text. When `ending` says so once the work is done, the answer
// tells the server that the decoder ends after it ("end": true).
std::string answerRequest(const wire::Frame& request, const std::function<bool()>& ending = {});

}  // namespace messagesd
