#include "app/run_grpc.h"

#include <optional>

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

  // Kept past the return: the process ends (with _exit, skipping static destructors) while
  // encoder threads may still read the mapping that the source owns.
  static std::optional<EmulatorSource> source;
  source.emplace(endpoint, settings);
  std::optional<SourceError> error = source->run(sink);
  if (!error) {
    finish();
    return 0;
  }
  writeStderr("lumend: gRPC " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " +
              error->description + "\n");
  return 1;
}

}  // namespace lumend
