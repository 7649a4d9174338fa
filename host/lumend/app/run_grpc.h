// The emulator source as the program runs it (--source grpc): the endpoint from discovery
// and the command line, the source run into `sink` until the stream ends, and the process's
// last word on it.
#pragma once

#include <functional>

#include "app/emulator_source.h"
#include "app/options.h"

namespace lumend {

// When the stream ends normally, calls `finish` (which ends the process). When the source
// fails, writes "lumend: gRPC <host>:<port>: <error>" to standard error and answers 1, the
// exit code. Either way the frame mapping stays until the next call (the program makes one):
// the encoder's timers may still re-read the last frame until the process is gone.
int runGrpc(const Options& options, FrameSink& sink, const std::function<void()>& finish);

}  // namespace lumend
