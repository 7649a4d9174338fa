#include "bench/reference_pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "core/quality.h"
#include "platform/encoder_backend.h"

namespace lumend::bench {

namespace {

// lumend's sessions: no frame delay, scene cuts off, key frames at its interval, a VBV of one
// second at the average rate (x264 and x265 take kbit).
std::string libraryParams(const ReferenceSettings& s, int64_t share, int threads, int width,
                          int rows) {
  const int64_t kbit = std::max<int64_t>(share / 1000, 1);
  const int keyint = s.fps * 600;
  const std::string rate =
      "vbv-maxrate=" + std::to_string(kbit) + ":vbv-bufsize=" + std::to_string(kbit);
  if (s.codec == Codec::h264) {
    return "scenecut=0:keyint=" + std::to_string(keyint) + ":bframes=0:" + rate;
  }
  // The largest coding-tree unit the picture holds at least once each way, as lumend's.
  const int side = std::min(width, rows);
  const int ctu = side >= 64 ? 64 : side >= 32 ? 32 : 16;
  return "keyint=" + std::to_string(keyint) + ":min-keyint=1:scenecut=0:open-gop=0:bframes=0:" +
         "frame-threads=1:pools=" + std::to_string(threads) + ":ctu=" + std::to_string(ctu) +
         ":info=0:hash=0:log-level=none:" + rate;
}

void noFree(void*, uint8_t*) {}

}  // namespace

struct ReferencePipeline::Part {
  int index = 0;
  Stripe rows;
  AVCodecContext* context = nullptr;
  AVBufferRef* page = nullptr;  // the page's planes, not owned
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<int, uint64_t>> jobs;
  bool stop = false;

  ~Part() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
    av_buffer_unref(&page);
    avcodec_free_context(&context);
  }

  void run(ScrollingPage& source, FrameTracker& tracker) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const int w = source.width();
    while (true) {
      std::pair<int, uint64_t> job;
      {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return stop || !jobs.empty(); });
        if (stop) break;
        job = jobs.front();
        jobs.pop_front();
      }
      const auto [n, id] = job;
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = w;
      frame->height = rows.height;
      frame->buf[0] = av_buffer_ref(page);
      frame->data[0] = const_cast<uint8_t*>(source.y(n)) + static_cast<size_t>(rows.y) * w;
      frame->data[1] = const_cast<uint8_t*>(source.u(n)) + static_cast<size_t>(rows.y / 2) * (w / 2);
      frame->data[2] = const_cast<uint8_t*>(source.v(n)) + static_cast<size_t>(rows.y / 2) * (w / 2);
      frame->linesize[0] = w;
      frame->linesize[1] = frame->linesize[2] = w / 2;
      frame->pts = static_cast<int64_t>(id);
      const int sent = avcodec_send_frame(context, frame);
      av_frame_unref(frame);
      if (sent < 0) std::abort();
      while (avcodec_receive_packet(context, packet) == 0) {
        tracker.out(index, static_cast<uint64_t>(packet->pts), packet->data,
                    static_cast<size_t>(packet->size));
        av_packet_unref(packet);
      }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

ReferencePipeline::ReferencePipeline(const ReferenceSettings& s, ScrollingPage& page)
    : Pipeline(s.codec, stripeLayout(page.height(), s.stripes)) {
  const AVCodec* codec =
      avcodec_find_encoder_by_name(s.codec == Codec::h264 ? "libx264" : "libx265");
  if (!codec) {
    error_ = "no encoder";
    return;
  }
  for (const Stripe& stripe : parts()) {
    auto part = std::make_unique<Part>();
    part->index = stripe.id;
    part->rows = stripe;
    const int64_t share = stripeBitRate(stripe.height, page.height(), s.bitRate);
    const int threads = std::max(s.threads, 1);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    part->context = c;
    c->width = page.width();
    c->height = stripe.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    c->bit_rate = share;
    c->rc_max_rate = share;
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(share, INT32_MAX));
    c->gop_size = s.fps * 600;
    c->max_b_frames = 0;
    c->thread_count = threads;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    av_opt_set(c->priv_data, "preset", presetName(s.codec, true), 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, s.codec == Codec::h264 ? "x264-params" : "x265-params",
               libraryParams(s, share, threads, page.width(), stripe.height).c_str(), 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
      error_ = "the library refused the settings";
      return;
    }
    part->page = av_buffer_create(page.yuvBase(), page.yuvSize(), noFree, nullptr, 0);
    parts_.push_back(std::move(part));
  }
  for (auto& part : parts_) {
    Part* p = part.get();
    p->thread = std::thread([p, &page, this] { p->run(page, tracker()); });
  }
}

ReferencePipeline::~ReferencePipeline() { parts_.clear(); }

void ReferencePipeline::submit(int n, uint64_t frame) {
  tracker().begin(frame);
  for (auto& part : parts_) {
    std::lock_guard<std::mutex> guard(part->lock);
    part->jobs.emplace_back(n, frame);
    part->wake.notify_one();
  }
  tracker().expect(frame, static_cast<int>(parts_.size()));
}

void ReferencePipeline::finish() { tracker().waitInFlight(0); }

}  // namespace lumend::bench
