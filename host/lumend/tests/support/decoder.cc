#include "tests/support/decoder.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <libyuv.h>

namespace lumend::testing {

struct AnnexBDecoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  bool receive(std::vector<DecodedPicture>& out) {
    while (true) {
      const int got = avcodec_receive_frame(context, frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      DecodedPicture picture;
      picture.width = frame->width;
      picture.height = frame->height;
      picture.rgba.resize(static_cast<size_t>(frame->width) * frame->height * 4);
      if (frame->format != AV_PIX_FMT_YUV420P) return false;
      // libyuv's ABGR is R, G, B, A in memory; BT.601 limited range, as the encoder converts.
      libyuv::I420ToABGR(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                         frame->data[2], frame->linesize[2], picture.rgba.data(),
                         frame->width * 4, frame->width, frame->height);
      out.push_back(std::move(picture));
      av_frame_unref(frame);
    }
  }
};

AnnexBDecoder::AnnexBDecoder(Codec codec) : impl_(std::make_unique<Impl>()) {
  const AVCodec* decoder =
      avcodec_find_decoder(codec == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  impl_->context = avcodec_alloc_context3(decoder);
  impl_->context->thread_count = 1;
  impl_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(impl_->context, decoder, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

AnnexBDecoder::~AnnexBDecoder() = default;

std::optional<std::vector<DecodedPicture>> AnnexBDecoder::decode(std::span<const uint8_t> bytes) {
  std::vector<DecodedPicture> out;
  if (av_new_packet(impl_->packet, static_cast<int>(bytes.size())) < 0) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), impl_->packet->data);
  const int sent = avcodec_send_packet(impl_->context, impl_->packet);
  av_packet_unref(impl_->packet);
  if (sent < 0) return std::nullopt;
  if (!impl_->receive(out)) return std::nullopt;
  return out;
}

std::vector<DecodedPicture> AnnexBDecoder::flush() {
  std::vector<DecodedPicture> out;
  avcodec_send_packet(impl_->context, nullptr);
  impl_->receive(out);
  return out;
}

double psnrRgb(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
    ++count;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

}  // namespace lumend::testing
