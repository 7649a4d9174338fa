#include "bench/luma_psnr.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lumend::bench {

namespace {

// The luma plane of every picture of one part, in order; an empty plane where the decoder
// gave nothing.
std::vector<std::vector<uint8_t>> decodeLuma(Codec codec, const std::vector<Picture>& pictures,
                                             int width, int height) {
  std::vector<std::vector<uint8_t>> planes(pictures.size());
  const AVCodec* decoder =
      avcodec_find_decoder(codec == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  context->thread_count = 1;
  avcodec_open2(context, decoder, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Each picture carries its index as its time, so a decoder that holds pictures back or
  // drops one still puts every plane in its place.
  const auto receive = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      const int64_t i = frame->pts;
      if (i >= 0 && i < static_cast<int64_t>(planes.size()) && frame->width == width &&
          frame->height == height) {
        std::vector<uint8_t>& plane = planes[static_cast<size_t>(i)];
        plane.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
          std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], width,
                      &plane[static_cast<size_t>(y) * width]);
        }
      }
      av_frame_unref(frame);
    }
  };
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::vector<uint8_t> padded(pictures[i].payload);
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(pictures[i].payload.size());
    packet->pts = static_cast<int64_t>(i);
    avcodec_send_packet(context, packet);
    receive();
  }
  avcodec_send_packet(context, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return planes;
}

}  // namespace

double lumaPsnr(Pipeline& pipeline, const ScrollingPage& page,
                const std::map<uint64_t, int>& frames) {
  const int width = page.width();
  // Per frame: squared error and pixels over the parts that have a picture of it.
  std::map<uint64_t, std::pair<double, double>> error;
  for (size_t i = 0; i < pipeline.parts().size(); ++i) {
    const Stripe& rows = pipeline.parts()[i];
    const std::vector<Picture> pictures = pipeline.tracker().pictures(static_cast<int>(i));
    const auto planes = decodeLuma(pipeline.codec(), pictures, width, rows.height);
    for (size_t k = 0; k < pictures.size(); ++k) {
      const auto it = frames.find(pictures[k].frame);
      if (it == frames.end()) continue;
      const size_t pixels = static_cast<size_t>(width) * rows.height;
      const uint8_t* source = page.y(it->second) + static_cast<size_t>(rows.y) * width;
      double sse = 0;
      for (size_t p = 0; p < pixels; ++p) {
        // A picture the decoder refused counts as black.
        const double d = double(source[p]) - (planes[k].empty() ? 0 : planes[k][p]);
        sse += d * d;
      }
      auto& [e, n] = error[it->first];
      e += sse;
      n += static_cast<double>(pixels);
    }
  }
  double sum = 0;
  for (const auto& [frame, en] : error) {
    const double mse = en.first / en.second;
    sum += mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 100;
  }
  return error.empty() ? 0 : sum / static_cast<double>(error.size());
}

}  // namespace lumend::bench
