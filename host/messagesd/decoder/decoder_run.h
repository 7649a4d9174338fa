// How a decoder program runs: zelk-messages-decoder, zelk-messages-link-decoder and the decoders
// tests put in their place. The program starts as a zygote: it prepares its libraries once, says it
// is ready on descriptor 3, and then, for each order of the server's, forks a decoder with the
// order's socket. The zygote never decodes and reads nothing but orders; it works in /, leads a
// session of its own without a terminal, is neither root nor holds a capability (privileges.h), and
// its decoders die with it. Each decoder takes the socket it was given as its descriptor 3 and
// nothing else of the zygote's, starts a process group of its own in the zygote's session (so that
// a zygote's decoders share one scheduling group where the kernel groups sessions), enters its
// limits, walls and filter, says it is ready, and answers requests one at a time until the server
// closes the socket or ends, or its heap holds so much freed space that a fresh decoder would serve
// the next read better (its last answer says so).
//
// The zygote's side of its socket, after {"ready":true}:
//   order   {"op":"fork","n":K} or {"op":"fork","n":K,"warm":true}, with the new decoder's socket;
//           K is a positive number the server gives each decoder of the zygote, and "warm" asks
//           for a spare, readied for its first request before it says it is ready.
//   report  {"ended":K,"cpu":C,"peak":P,"signal":S,"status":X} once decoder K has ended and been
//           reaped: C its CPU seconds (user and system, every thread), P its peak resident bytes,
//           S the signal that ended it (0 when it exited), X its exit status (0 when signalled).
//           A report the socket has no room for is dropped: the zygote never waits to tell one.
//
// The command line is: <program> <parent> <walls> <user>, where the parent is the server's process
// (or 1 inside a process namespace of its own), the walls are "namespaces", "landlock" or "filter",
// and the user is the id the zygote becomes (privileges.h), or "-" to stay who it was started as.
// <program> check-namespaces <user> tries, inside the sandbox a zygote runs in, what a zygote and
// its decoders do there to make their namespaces, and exits 0 when they can (else saying why on
// its standard error).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "decoder/sandbox.h"
#include "decoder/wire.h"

namespace messagesd {

inline constexpr const char* kCheckNamespaces = "check-namespaces";

// What a decoder's heap may hold free once a request is answered. Freed holes between live blocks
// keep their address space; past this (a video's frames leave over 100 MiB), the decoder ends and
// the next read gets a fresh one with the whole limit.
inline constexpr size_t kMostFreeHeldBytes = 64u << 20;

struct DecoderProgram {
  // The limits each of its decoders enters.
  DecoderLimits limits = kDecoderLimits;
  // Prepares the libraries, once in the zygote, before anything hostile is read.
  std::function<void()> prepare;
  // Readies each decoder, spare or not, as it starts, within its limits but before its bound on
  // threads: what must be had whatever room its user's other processes leave it.
  std::function<void()> start;
  // Readies a spare for its first request before it says it is ready (it waits for a sender
  // meanwhile); a decoder started for a sender that waits starts at once.
  std::function<void()> warm;
  // Whether the zygote and its decoders enter their limits: a test decoder that plays the pool's
  // peer does not.
  bool sandboxed = true;
};

// Starts as a zygote and returns in each decoder it forks, ready to serve: none then, else (in
// the zygote, once the server has gone, or when starting failed) the code to exit with at once.
std::optional<int> startDecoder(int argc, char** argv, const DecoderProgram& program);

// Answers requests until the server goes, each part with `answer` (see answerWith in
// decoder_requests.h). `before` runs before each part is answered (a test decoder slows itself
// down there).
using Answerer = std::function<std::string(const wire::Frame& request, const std::function<bool()>& ending)>;
void serveDecoder(const Answerer& answer, const std::function<void(const wire::Frame&)>& before = {});

}  // namespace messagesd
