#include "app/run_grpc.h"

#include <memory>

#include "app/discovery.h"
#include "app/process_control.h"

namespace lumend {

int runGrpc(const Options& options, FrameSink& sink, const std::function<void()>& finish) {
  const Endpoint endpoint =
      chooseEndpoint(discoverEndpoint(homeFolder()), options.grpcArg, options.tokenArg);
  EmulatorOptions settings;
  settings.mmap = options.transportArg == "mmap";
  settings.bottomUp = options.bottomUp;
  settings.maxSize = options.maxSizeArg;

  auto source = std::make_unique<EmulatorSource>(endpoint, settings);
  std::optional<SourceError> error = source->run(sink);
  // Deliberately never destroyed: the process ends while encoder threads may still read the
  // mapping that the source owns.
  source.release();
  if (!error) {
    finish();
    return 0;
  }
  writeStderr("lumend: gRPC " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " +
              error->description + "\n");
  return 1;
}

}  // namespace lumend
