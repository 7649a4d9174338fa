// Measures the striped encoder on phone-sized frames of scrolling content: throughput with a
// few frames in flight, per-frame latency (submission to the frame's last stripe record on
// the pipe) at 60 frames a second, and the cost of a frame whose stripes are all unchanged.
// The same frames through FFmpeg's libx264 encoder, at matching settings, give a reference.
//
//   lumend_bench [--frames N] [--width W] [--height H]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <libyuv.h>

#include "core/record_writer.h"
#include "core/striped_encoder.h"

namespace lumend {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A tall page of grey word blocks on white, scrolled 12 rows a frame through the frame.
class ScrollingPage {
 public:
  ScrollingPage(int width, int height) : width_(width), height_(height) {
    const int rows = height * 3;
    page_.assign(static_cast<size_t>(width) * rows * 4, 255);
    std::mt19937 random(24301);
    for (int y = 40; y + 28 < rows; y += 34 + (random() % 7 == 0 ? 86 : 0)) {
      for (int x = 48; x < width - 60;) {
        const int len = 6 + static_cast<int>(random() % 9) * 8;
        const uint8_t g = static_cast<uint8_t>(random() % 91);
        for (int r = y; r < y + 18; ++r) {
          for (int c = x; c < std::min(x + len, width - 48); ++c) {
            uint8_t* p = &page_[(static_cast<size_t>(r) * width + c) * 4];
            p[0] = g;
            p[1] = g;
            p[2] = random() % 2 ? 200 : g;
          }
        }
        x += len + 12;
      }
    }
    frame_.resize(static_cast<size_t>(width) * height * 4);
  }

  const std::vector<uint8_t>& frame(int n) {
    const int rows = height_ * 3;
    for (int i = 0; i < height_; ++i) {
      const int from = (n * 12 + i) % rows;
      std::memcpy(&frame_[static_cast<size_t>(i) * width_ * 4],
                  &page_[static_cast<size_t>(from) * width_ * 4], static_cast<size_t>(width_) * 4);
    }
    return frame_;
  }

 private:
  int width_, height_;
  std::vector<uint8_t> page_, frame_;
};

// Reads the record stream from a pipe and notes when every stripe of a frame is out.
class StreamWatch {
 public:
  explicit StreamWatch(int stripes) : stripes_(stripes) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    readFd_ = fds[0];
    writeFd_ = fds[1];
    reader_ = std::thread([this] { read(); });
  }
  ~StreamWatch() {
    close(writeFd_);
    reader_.join();
    close(readFd_);
  }
  int fd() const { return writeFd_; }

  void submitted(uint64_t pts) {
    std::lock_guard<std::mutex> guard(lock_);
    start_[pts] = Clock::now();
  }
  // Waits until at most `inFlight` submitted frames are incomplete.
  void waitInFlight(size_t inFlight) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return start_.size() <= inFlight; });
  }
  std::vector<double> takeLatencies() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(latencies_, {});
  }

 private:
  void read() {
    std::vector<uint8_t> buffer;
    uint8_t chunk[1 << 16];
    ssize_t n;
    while ((n = ::read(readFd_, chunk, sizeof chunk)) > 0) {
      buffer.insert(buffer.end(), chunk, chunk + n);
      size_t pos = 0;
      while (buffer.size() - pos >= 14) {
        const uint8_t* h = &buffer[pos];
        uint64_t pts = 0;
        for (int i = 2; i < 10; ++i) pts = pts << 8 | h[i];
        const uint32_t length = (uint32_t{h[10]} << 24) | (uint32_t{h[11]} << 16) |
                                (uint32_t{h[12]} << 8) | h[13];
        if (buffer.size() - pos - 14 < length) break;
        if (h[0] < 254 && !(h[1] & 0x20)) stripeOut(pts);
        pos += 14 + length;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
    }
  }
  void stripeOut(uint64_t pts) {
    std::lock_guard<std::mutex> guard(lock_);
    if (++count_[pts] < stripes_) return;
    count_.erase(pts);
    if (auto it = start_.find(pts); it != start_.end()) {
      latencies_.push_back(msSince(it->second));
      start_.erase(it);
    }
    changed_.notify_all();
  }

  const int stripes_;
  int readFd_, writeFd_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, Clock::time_point> start_;
  std::map<uint64_t, int> count_;
  std::vector<double> latencies_;
};

struct Result {
  double fps = 0, p50 = 0, p99 = 0, unchangedInBand = 0, unchangedShared = 0;
};

Result benchStriped(Codec codec, int stripes, int width, int height, int frames) {
  Result result;
  const int layoutStripes = static_cast<int>(stripeLayout(height, stripes).size());
  StreamWatch watch(layoutStripes);
  RecordWriter writer(watch.fd(), true);
  EncoderConfig config;
  config.codec = codec;
  StripedEncoder encoder(config, stripes, writer);
  ScrollingPage page(width, height);
  uint64_t pts = 1;
  auto submit = [&](int n) {
    const auto& rgba = page.frame(n);
    SourceFrame frame{rgba.data(), width, height, width * 4, false, pts, false};
    watch.submitted(pts);
    if (encoder.encode(frame)) std::abort();
    ++pts;
  };

  // Warm-up: sessions made, rate control settled.
  for (int i = 0; i < 10; ++i) submit(i);
  watch.waitInFlight(0);
  watch.takeLatencies();

  // Throughput: up to three frames in flight.
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    watch.waitInFlight(2);
    submit(10 + i);
  }
  watch.waitInFlight(0);
  result.fps = frames / (msSince(t0) / 1000);
  watch.takeLatencies();

  // Latency at 60 frames a second.
  const int paced = std::min(frames, 90);
  auto next = Clock::now();
  for (int i = 0; i < paced; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    submit(10 + frames + i);
  }
  watch.waitInFlight(0);
  const auto latencies = watch.takeLatencies();
  result.p50 = percentile(latencies, 0.5);
  result.p99 = percentile(latencies, 0.99);

  // Unchanged frames: the newest frame again, copied (in-band) or in place (shared memory).
  const auto& still = page.frame(10 + frames + paced - 1);
  std::vector<double> inBand, shared;
  for (int i = 0; i < 30; ++i) {
    for (bool persistent : {false, true}) {
      SourceFrame frame{still.data(), width, height, width * 4, false, pts++, persistent};
      const auto t = Clock::now();
      if (encoder.encode(frame)) std::abort();
      (persistent ? shared : inBand).push_back(msSince(t));
    }
  }
  result.unchangedInBand = percentile(inBand, 0.5);
  result.unchangedShared = percentile(shared, 0.5);
  encoder.flush();
  return result;
}

// The same frames through libavcodec's libx264 encoder: one picture, the same rate, key-frame
// interval and real-time settings, RGBA converted to 4:2:0 with the same library.
Result benchReference(int width, int height, int frames) {
  Result result;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return result;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 60};
  context->framerate = AVRational{60, 1};
  context->bit_rate = 8000000;
  context->rc_max_rate = 8000000;
  context->rc_buffer_size = 8000000;
  context->gop_size = 36000;
  context->max_b_frames = 0;
  av_opt_set(context->priv_data, "preset", "superfast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return result;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  ScrollingPage page(width, height);

  std::vector<double> latencies;
  auto encodeOne = [&](int n) {
    const auto t = Clock::now();
    const auto& rgba = page.frame(n);
    av_frame_make_writable(frame);
    libyuv::ABGRToI420(rgba.data(), width * 4, frame->data[0], frame->linesize[0], frame->data[1],
                       frame->linesize[1], frame->data[2], frame->linesize[2], width, height);
    frame->pts = n;
    avcodec_send_frame(context, frame);
    while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
    latencies.push_back(msSince(t));
  };
  for (int i = 0; i < 10; ++i) encodeOne(i);
  latencies.clear();
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) encodeOne(10 + i);
  result.fps = frames / (msSince(t0) / 1000);
  result.p50 = percentile(latencies, 0.5);
  result.p99 = percentile(latencies, 0.99);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return result;
}

int intArg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace
}  // namespace lumend

int main(int argc, char** argv) {
  using namespace lumend;
  const int frames = intArg(argc, argv, "--frames", 120);
  const int width = intArg(argc, argv, "--width", 1080);
  const int height = intArg(argc, argv, "--height", 2346);
  std::printf("frames %dx%d, scrolling 12 rows a frame, %u cores\n", width, height,
              std::thread::hardware_concurrency());
  std::printf("%-24s %9s %12s %12s %16s %16s\n", "encoder", "fps", "p50 ms", "p99 ms",
              "unchanged ms", "unchanged shm ms");
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    for (int stripes : {1, 4}) {
      const Result r = benchStriped(codec, stripes, width, height, frames);
      const std::string name =
          "striped " + std::string(codecText(codec)) + " x" + std::to_string(stripes);
      std::printf("%-24s %9.1f %12.2f %12.2f %16.3f %16.3f\n", name.c_str(), r.fps, r.p50, r.p99,
                  r.unchangedInBand, r.unchangedShared);
      std::fflush(stdout);
    }
  }
  const Result ref = benchReference(width, height, frames);
  std::printf("%-24s %9.1f %12.2f %12.2f %16s %16s\n", "ffmpeg libx264 (ref)", ref.fps, ref.p50,
              ref.p99, "-", "-");
  std::printf("(striped p50/p99: submission to last stripe record at 60 fps; fps: up to 3 frames "
              "in flight. reference: one synchronous encoder, per-frame time)\n");
  return 0;
}
