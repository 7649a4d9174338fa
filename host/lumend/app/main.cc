// lumend: streams a display as striped H.264/HEVC records on standard output, steered by
// one-line commands on standard input. Start-up decides every usage error before any thread
// exists; afterwards the process ends only through `finish` (exit 0), a failed source (exit 1)
// or a signal's default action.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/encoder_sink.h"
#include "app/frame_file.h"
#include "app/options.h"
#include "app/pattern_source.h"
#include "app/process_control.h"
#include "app/run_grpc.h"
#include "app/stdin_commands.h"
#include "core/dispatch_queue.h"
#include "core/encode_stats.h"
#include "core/record_writer.h"
#include "core/striped_encoder.h"

namespace lumend {
namespace {

class EncoderCommands final : public EncoderControl {
 public:
  explicit EncoderCommands(StripedEncoder& encoder) : encoder_(encoder) {}
  void requestKeyframe(std::optional<int> stripe) override { encoder_.requestKeyframe(stripe); }
  void setBitRate(int64_t bitsPerSecond) override { encoder_.setBitRate(bitsPerSecond); }
  void setQuality(int scale, int64_t bitRate, int fps, int maxQP, int minQP) override {
    encoder_.setQuality(Quality{scale, bitRate, fps, maxQP, minQP});
  }
  void refine(int stripe, int scale, int maxQP) override { encoder_.refine(stripe, scale, maxQP); }

 private:
  StripedEncoder& encoder_;
};

// The emulator source's single call site; it answers the exit code of a failed stream and
// calls `finish` when the stream ends normally.
int runEmulator(const Options& options, StripedEncoder& encoder, Shutdown& shutdown) {
  EncoderSink sink(encoder);
  return runGrpc(options, sink, [&shutdown] { shutdown.finish(); });
}

// `_exit`, not `exit`: static destructors would race the threads that are still running.
// The frame file goes with every end of the process.
[[noreturn]] void exitNow(int code) {
  removeFrameFileAtExit();
  _exit(code);
}

int run(int argc, char** argv) {
  ParseResult parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    writeAllTo(STDOUT_FILENO, parsed.out);
    writeStderr(parsed.err);
    return parsed.exitCode;
  }
  const Options& options = *parsed.options;

  std::unique_ptr<TestPattern> pattern;
  if (options.source == "test-pattern") {
    PatternSetup setup = makeTestPattern(options);
    if (!setup.pattern) {
      writeStderr(setup.error);
      return 2;
    }
    pattern = std::move(setup.pattern);
  }

  // Before any thread exists, so that every thread inherits the mask and only the signal
  // thread ever takes SIGUSR1 and SIGINT.
  blockControlSignals();

  // Everything below lives in this frame, which is never left: the process ends through
  // `exitNow` while other threads may still use these objects.
  EncodeStats stats;
  RecordWriter writer(STDOUT_FILENO, !options.discard, exitNow);
  ThreadPoolQueue queue(2);
  // Ids 254 and 255 mark group and info records, so no layout may have more stripes.
  const int stripeCount = static_cast<int>(std::clamp<int64_t>(options.stripes, 0, 254));
  StripedEncoder encoder(options.config, stripeCount, writer, options.showStats ? &stats : nullptr,
                         StripedEncoder::Environment{nullptr, nullptr, &queue});
  EncoderCommands commands(encoder);

  Shutdown::Hooks hooks;
  hooks.flush = [&encoder] { encoder.flush(); };
  if (options.showStats) {
    hooks.statsLine = [&stats, &options] {
      return "lumend: " + std::string(codecText(options.config.codec)) + " stripes " +
             std::to_string(options.stripes) + ": " + stats.summary() + "\n";
    };
  }
  hooks.exit = [&writer](int code) {
    // A record still being written goes out whole before the process ends.
    writer.seal(std::chrono::milliseconds(100));
    exitNow(code);
  };
  Shutdown shutdown(std::move(hooks));

  // The threads below may use everything in this frame by reference: it is never left.
  // SIGINT's finish runs on the signal thread itself: the queue's threads can all be waiting
  // for a submission that a stalled reader holds up, and the orderly end must not wait for them.
  startSignalThread([&] { queue.post([&] { encoder.requestKeyframe(); }); },
                    [&] { shutdown.finish(); });

  const bool stdinIsPipe = !isatty(STDIN_FILENO);
  const pid_t parentAtStart = getppid();
  std::thread([&shutdown, parentAtStart] {
    watchParent(parentAtStart, getppid, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    shutdown.quit("parent gone");
  }).detach();
  std::thread([&shutdown, &commands, stdinIsPipe, fps = options.config.fps] {
    const auto report = [](std::string_view text) { writeStderr(text); };
    LineFramer framer([&](std::string_view line) { runCommand(line, fps, commands, report); },
                      [&](std::string_view start) { reportOverLongLine(start, report); });
    FdSource input(STDIN_FILENO);
    readLines(input, framer);
    if (stdinIsPipe) shutdown.quit("stdin closed");
  }).detach();

  if (pattern) {
    SystemLoopClock clock;
    runTestPatternLoop(
        *pattern, options.config.fps, options.maxFrames, clock,
        [&](const SourceFrame& frame) {
          // Once the process is ending, new frames would only race the final flush and the
          // exit; this thread waits for the exit instead.
          if (shutdown.finishing()) shutdown.finish();
          if (auto error = encoder.encode(frame)) {
            // An encoder that cannot be made ends the stream like a failed source does.
            writeStderr("lumend: test pattern: " + error->description + "\n");
            exitNow(1);
          }
        },
        [&shutdown] { shutdown.finish(); });
    exitNow(0);  // not reached: the loop ends in finish
  }
  const int code = runEmulator(options, encoder, shutdown);
  if (code == 0) shutdown.finish();
  exitNow(code);
}

}  // namespace
}  // namespace lumend

int main(int argc, char** argv) {
  lumend::exitNow(lumend::run(argc, argv));
}
