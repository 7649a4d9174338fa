// Measures lumend's striped encoder on phone-sized frames of scrolling content beside the
// same frames through FFmpeg's libavcodec wrappers of libx264 and libx265 (the reference).
//
// Overload: hevc with 4 stripes fed faster than it encodes; resident memory and frame
// latency over the run, which stay flat when sessions skip what they cannot take.
//
// Comparison, each case run in turn and the whole round repeated, medians reported:
// - fps and CPU per frame with up to 3 frames in flight;
// - latency (submission to the frame's last picture out) and CPU per frame at 60 frames a
//   second;
// - bit rate (at 60 frames a second) and luma PSNR, one frame at a time;
// - for lumend, the cost of a frame whose stripes are all unchanged.
// The reference gets the frames as 4:2:0, converted before anything is timed; lumend gets
// RGBA and converts it itself, as the program does, in memory handed over with the frame as
// the in-band source hands a message's bytes (with --lent: lent for the call only, as the
// test pattern lends its buffer, so the encoder copies each frame). "ref frame" encodes the whole frame with
// 4 threads; "ref stripes" encodes lumend's stripes, each with its own encoder on a thread of
// its own, the 4 threads shared among them.
//
//   lumend_bench [--frames N] [--paced N] [--quality N] [--repeat R] [--bitrate bps] [--width W]
//                [--height H] [--stripes S] [--codecs h264,hevc] [--overload-frames N]
//                [--overload-fps F] [--only overload|compare] [--cases text]
//                [--session-threads N,…] [--lent]
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/luma_psnr.h"
#include "bench/reference_pipeline.h"
#include "bench/striped_pipeline.h"

extern "C" {
#include <libavutil/log.h>
}

namespace lumend::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  int frames = 120;
  int paced = 300;
  int quality = 240;
  int repeat = 3;
  int64_t bitRate = 8000000;
  int width = 1080;
  int height = 2346;
  int stripes = 4;
  std::vector<Codec> codecs = {Codec::h264, Codec::hevc};
  int overloadFrames = 720;
  int overloadFps = 240;
  std::string only;
  std::string cases;  // run only the cases whose name holds this
  std::vector<int> sessionThreads;  // lumend cases with these threads a session, beside its own
  bool lent = false;                // lumend's frames lent for the call only
};

const char* argOf(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

Options parse(int argc, char** argv) {
  Options o;
  const auto number = [&](const char* name, auto& into) {
    if (const char* v = argOf(argc, argv, name)) into = std::atoll(v);
  };
  number("--frames", o.frames);
  number("--paced", o.paced);
  number("--quality", o.quality);
  number("--repeat", o.repeat);
  number("--bitrate", o.bitRate);
  number("--width", o.width);
  number("--height", o.height);
  number("--stripes", o.stripes);
  number("--overload-frames", o.overloadFrames);
  number("--overload-fps", o.overloadFps);
  if (const char* v = argOf(argc, argv, "--codecs")) {
    o.codecs.clear();
    const std::string list = v;
    if (list.find("h264") != std::string::npos) o.codecs.push_back(Codec::h264);
    if (list.find("hevc") != std::string::npos) o.codecs.push_back(Codec::hevc);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lent") == 0) o.lent = true;
  }
  if (const char* v = argOf(argc, argv, "--only")) o.only = v;
  if (const char* v = argOf(argc, argv, "--cases")) o.cases = v;
  if (const char* v = argOf(argc, argv, "--session-threads")) {
    for (const char* p = v; *p; ++p) {
      if (p == v || p[-1] == ',') o.sessionThreads.push_back(std::atoi(p));
    }
  }
  return o;
}

// Submits frames of the page; numbers them 1, 2, … across the phases of one pipeline.
class Feeder {
 public:
  explicit Feeder(Pipeline& pipeline) : pipeline_(pipeline) {}
  uint64_t submit() {
    const uint64_t frame = ++frame_;
    pipeline_.submit(n_, frame);
    shown_[frame] = n_++;
    return frame;
  }
  int next() const { return n_; }
  std::map<uint64_t, int> takeShown() { return std::exchange(shown_, {}); }

 private:
  Pipeline& pipeline_;
  uint64_t frame_ = 0;
  int n_ = 0;
  std::map<uint64_t, int> shown_;
};

// Process CPU less what the bench's own threads spent.
double pipelineCpuMs(Pipeline& p) { return processCpuMs() - p.benchCpuMs(); }

struct Row {
  double fps = 0, cpuUnpaced = 0, p50 = 0, p99 = 0, cpuPaced = 0, kbps = 0, psnr = 0;
  double skipped = 0, unchangedInBand = -1, unchangedShared = -1;
};

Row measure(Pipeline& pipeline, const Options& o, StripedPipeline* striped) {
  Row row;
  Feeder feed(pipeline);
  FrameTracker& tracker = pipeline.tracker();
  // Warm-up: encoders open, rate control settles.
  for (int i = 0; i < 10; ++i) {
    tracker.waitInFlight(2);
    feed.submit();
  }
  pipeline.finish();
  tracker.takePhase();
  feed.takeShown();

  // Throughput with up to three frames in flight.
  double cpu0 = pipelineCpuMs(pipeline);
  auto t0 = SteadyClock::now();
  for (int i = 0; i < o.frames; ++i) {
    tracker.waitInFlight(2);
    feed.submit();
  }
  pipeline.finish();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  row.fps = o.frames / seconds;
  row.cpuUnpaced = (pipelineCpuMs(pipeline) - cpu0) / o.frames;
  Phase phase = tracker.takePhase();
  row.skipped = phase.skippedParts;
  feed.takeShown();

  // 60 frames a second, as the program runs.
  cpu0 = pipelineCpuMs(pipeline);
  auto next = SteadyClock::now();
  for (int i = 0; i < o.paced; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    feed.submit();
  }
  pipeline.finish();
  row.cpuPaced = (pipelineCpuMs(pipeline) - cpu0) / o.paced;
  phase = tracker.takePhase();
  row.p50 = percentile(phase.latencies, 0.5);
  row.p99 = percentile(phase.latencies, 0.99);
  row.skipped += phase.skippedParts;
  feed.takeShown();

  if (striped) {
    // The newest frame again: copied (in-band) or read in place (shared memory).
    std::vector<double> inBand, shared;
    const int n = feed.next() - 1;
    for (int i = 0; i < 30; ++i) {
      inBand.push_back(striped->unchangedMs(n, 1000000 + 2 * i, false));
      shared.push_back(striped->unchangedMs(n, 1000001 + 2 * i, true));
    }
    row.unchangedInBand = median(inBand);
    row.unchangedShared = median(shared);
  }
  return row;
}

// Bit rate and luma PSNR of a fresh encoder fed one frame at a time after the warm-up: no
// stripe skips a frame however busy the machine is, both sides encode every frame, and the
// figures do not depend on timing.
void measureQuality(Pipeline& pipeline, const ScrollingPage& page, const Options& o, Row& row) {
  Feeder feed(pipeline);
  FrameTracker& tracker = pipeline.tracker();
  for (int i = 0; i < 10; ++i) {
    feed.submit();
    tracker.waitInFlight(0);
  }
  tracker.takePhase();
  feed.takeShown();
  for (int i = 0; i < o.quality; ++i) {
    feed.submit();
    tracker.waitInFlight(0);
  }
  pipeline.finish();
  const Phase phase = tracker.takePhase();
  row.kbps = phase.bytes * 8.0 / (o.quality / 60.0) / 1000;
  row.psnr = lumaPsnr(pipeline, page, feed.takeShown());
}

void overload(const Options& o) {
  ScrollingPage page(o.width, o.height);
  StripedPipeline pipeline(Codec::hevc, 4, page, o.bitRate);
  FrameTracker& tracker = pipeline.tracker();
  Feeder feed(pipeline);
  for (int i = 0; i < 10; ++i) {
    tracker.waitInFlight(2);
    feed.submit();
  }
  pipeline.finish();
  tracker.takePhase();
  resetPeakRss();

  std::printf("\noverload: hevc, 4 stripes, %d frames at %d fps (RSS after warm-up %.0f MiB)\n",
              o.overloadFrames, o.overloadFps, rssMiB());
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %9s %8s\n", "frames", "picture", "", "frame",
              "", "pictures", "frames", "frames", "RSS");
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %9s %8s\n", "", "p50 ms", "p99 ms", "p50 ms",
              "p99 ms", "out", "out", "skipped", "MiB");
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(1.0 / o.overloadFps));
  const int slices = 6;
  const int perSlice = std::max(o.overloadFrames / slices, 1);
  auto next = SteadyClock::now();
  for (int s = 0; s < slices; ++s) {
    for (int i = 0; i < perSlice; ++i) {
      std::this_thread::sleep_until(next);
      next += interval;
      feed.submit();
    }
    const Phase phase = tracker.takePhase();
    std::printf("%4d-%-5d %9.1f %9.1f %9.1f %9.1f %9zu %9d %9d %8.0f\n", s * perSlice + 1,
                (s + 1) * perSlice, percentile(phase.pictureLatencies, 0.5),
                percentile(phase.pictureLatencies, 0.99), percentile(phase.latencies, 0.5),
                percentile(phase.latencies, 0.99), phase.pictureLatencies.size(), phase.frames,
                phase.skippedFrames, rssMiB());
    std::fflush(stdout);
  }
  pipeline.finish();
  std::printf("peak RSS %.0f MiB. Counted as they come out during the slice: picture: each "
              "stripe picture, from its frame's submission; frame: each frame some stripe "
              "took, to the last of those out; skipped: frames no stripe took. Re-encodes of "
              "the newest frame for stripes that were behind are not counted.\n",
              peakRssMiB());
}

void compare(const Options& o) {
  ScrollingPage page(o.width, o.height);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Pipeline>()> make;
    bool striped = false;
  };
  std::vector<Case> cases;
  for (Codec codec : o.codecs) {
    const std::string c(codecText(codec));
    const std::string lumend =
        "lumend " + c + " x" + std::to_string(o.stripes) + (o.lent ? " lent" : "");
    cases.push_back({lumend,
                     [&, codec] {
                       return std::make_unique<StripedPipeline>(codec, o.stripes, page,
                                                                o.bitRate, 0, o.lent);
                     },
                     true});
    for (int threads : o.sessionThreads) {
      cases.push_back({lumend + " t" + std::to_string(threads),
                       [&, codec, threads] {
                         return std::make_unique<StripedPipeline>(codec, o.stripes, page,
                                                                  o.bitRate, threads, o.lent);
                       },
                       true});
    }
    cases.push_back({"ref " + c + " frame",
                     [&, codec]() -> std::unique_ptr<Pipeline> {
                       return std::make_unique<ReferencePipeline>(
                           ReferenceSettings{codec, 1, 4, o.bitRate, 60}, page);
                     }});
    cases.push_back({"ref " + c + " stripes",
                     [&, codec]() -> std::unique_ptr<Pipeline> {
                       return std::make_unique<ReferencePipeline>(
                           ReferenceSettings{codec, o.stripes, std::max(4 / o.stripes, 1),
                                             o.bitRate, 60},
                           page);
                     }});
  }
  std::map<std::string, std::vector<Row>> rows;
  std::map<std::string, Row> quality;  // the same every round: measured once
  for (int r = 0; r < o.repeat; ++r) {
    for (const Case& c : cases) {
      if (c.name.find(o.cases) == std::string::npos) continue;
      std::unique_ptr<Pipeline> pipeline = c.make();
      if (auto* ref = dynamic_cast<ReferencePipeline*>(pipeline.get()); ref && !ref->error().empty()) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), ref->error().c_str());
        continue;
      }
      Row row = measure(*pipeline, o,
                        c.striped ? static_cast<StripedPipeline*>(pipeline.get()) : nullptr);
      pipeline.reset();
      if (r == 0) {
        quality[c.name] = row;
        measureQuality(*c.make(), page, o, quality[c.name]);
      }
      rows[c.name].push_back(row);
      std::fprintf(stderr, "round %d: %s done\n", r + 1, c.name.c_str());
    }
  }

  std::printf("\n%-20s %8s %10s %8s %8s %10s %9s %8s %8s %10s %10s\n", "encoder", "fps",
              "CPU ms/f", "p50 ms", "p99 ms", "CPU ms/f", "kbit/s", "Y-PSNR", "skipped",
              "unch. ms", "unch. shm");
  std::printf("%-20s %8s %10s %8s %8s %10s %9s %8s %8s %10s %10s\n", "", "3 in", "flight",
              "60 fps", "", "60 fps", "1 by 1", "1 by 1", "stripes", "in-band", "ms");
  for (const Case& c : cases) {
    const auto& list = rows[c.name];
    if (list.empty()) continue;
    const auto pick = [&](double Row::*field) {
      std::vector<double> v;
      for (const Row& row : list) v.push_back(row.*field);
      return median(v);
    };
    std::printf("%-20s %8.1f %10.2f %8.2f %8.2f %10.2f %9.0f %8.2f %8.0f", c.name.c_str(),
                pick(&Row::fps), pick(&Row::cpuUnpaced), pick(&Row::p50), pick(&Row::p99),
                pick(&Row::cpuPaced), quality[c.name].kbps, quality[c.name].psnr,
                pick(&Row::skipped));
    if (c.striped) {
      std::printf(" %10.3f %10.3f\n", pick(&Row::unchangedInBand), pick(&Row::unchangedShared));
    } else {
      std::printf(" %10s %10s\n", "-", "-");
    }
  }
  std::printf("(medians of %d rounds; each round runs every case in turn. CPU: the whole "
              "process's user and system time per frame, less the bench's stream reader. "
              "kbit/s and Y-PSNR: %d frames one at a time, on a fresh encoder.)\n",
              o.repeat, o.quality);
}

}  // namespace
}  // namespace lumend::bench

int main(int argc, char** argv) {
  using namespace lumend::bench;
  const Options o = parse(argc, argv);
  av_log_set_level(AV_LOG_ERROR);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("frames %dx%d, scrolling 12 rows a frame, %d Mbit/s; %u cores, %d usable, load %.1f\n",
              o.width, o.height, static_cast<int>(o.bitRate / 1000000),
              std::thread::hardware_concurrency(), CPU_COUNT(&set), load[0]);
  if (o.only != "compare") overload(o);
  if (o.only != "overload") compare(o);
  return 0;
}
