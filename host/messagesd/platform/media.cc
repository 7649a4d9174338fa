#include "platform/media.h"

#include "platform/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace messagesd::media {
namespace {

constexpr int kMaxPackets = 4000;  // packets read while looking for the frame
constexpr int kMaxFrames = 600;    // frames decoded while looking for it

using ffmpeg::Format;
using ffmpeg::openInput;

// Clockwise quarter turns the display matrix asks for.
int quarterTurns(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(int32_t)) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(ccw)) return 0;
  const long turns = std::lround(-ccw / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// Turns packed RGB pixels clockwise by quarter turns.
std::vector<uint8_t> turn(const std::vector<uint8_t>& rgb, int& w, int& h, int quarters) {
  std::vector<uint8_t> out = rgb;
  for (int q = 0; q < quarters; ++q) {
    std::vector<uint8_t> next(out.size());
    // (x, y) of a w × h picture goes to (h - 1 - y, x) of the h × w picture.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::copy_n(&out[(static_cast<size_t>(y) * w + x) * 3], 3,
                    &next[(static_cast<size_t>(x) * h + (h - 1 - y)) * 3]);
    out.swap(next);
    std::swap(w, h);
  }
  return out;
}

std::optional<Image> toImage(const AVFrame* frame, int maxSide, int quarters) {
  int w = frame->width, h = frame->height;
  if (w <= 0 || h <= 0) return std::nullopt;
  if (std::max(w, h) > maxSide) {
    const double s = static_cast<double>(maxSide) / std::max(w, h);
    w = std::max(1, static_cast<int>(w * s));
    h = std::max(1, static_cast<int>(h * s));
  }
  ffmpeg::Scaler sws(sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
      SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return std::nullopt;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int stride[4] = {w * 3, 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride) != h)
    return std::nullopt;
  if (quarters != 0) rgb = turn(rgb, w, h, quarters);
  return Image::fromRGB(w, h, rgb.data(), static_cast<size_t>(w) * 3);
}

}  // namespace

std::optional<double> duration(int fd) {
  Format fmt = openInput(fd);
  if (!fmt) return std::nullopt;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  double longest = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* s = fmt->streams[i];
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
      longest = std::max(longest, s->duration * av_q2d(s->time_base));
  }
  if (longest > 0) return longest;
  return std::nullopt;
}

std::optional<Image> frame(int fd, double at, int maxSide) {
  Format fmt = openInput(fd);
  if (!fmt) return std::nullopt;
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return std::nullopt;
  AVStream* stream = fmt->streams[index];
  if (static_cast<int64_t>(stream->codecpar->width) * stream->codecpar->height > maxFramePixels)
    return std::nullopt;

  ffmpeg::Codec dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0) return std::nullopt;
  dec->max_pixels = maxFramePixels;
  dec->thread_count = 1;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;

  const int64_t target = av_rescale_q(static_cast<int64_t>(std::max(at, 0.0) * 600), AVRational{1, 600},
                                      stream->time_base);
  if (at > 0) {
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (av_seek_frame(fmt.get(), index, start + target, AVSEEK_FLAG_BACKWARD) >= 0)
      avcodec_flush_buffers(dec.get());
  }
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;

  ffmpeg::Packet packet(av_packet_alloc());
  ffmpeg::Frame decoded(av_frame_alloc());
  ffmpeg::Frame last(av_frame_alloc());
  if (!packet || !decoded || !last) return std::nullopt;
  bool haveLast = false;
  int frames = 0;
  bool draining = false;
  for (int packets = 0; packets < kMaxPackets && frames < kMaxFrames;) {
    if (!draining) {
      const int rc = av_read_frame(fmt.get(), packet.get());
      if (rc < 0) {
        draining = true;
        avcodec_send_packet(dec.get(), nullptr);
      } else {
        ++packets;
        const bool ours = packet->stream_index == index;
        if (ours && avcodec_send_packet(dec.get(), packet.get()) < 0) {
          av_packet_unref(packet.get());
          continue;
        }
        av_packet_unref(packet.get());
        if (!ours) continue;
      }
    }
    int rc;
    while ((rc = avcodec_receive_frame(dec.get(), decoded.get())) >= 0) {
      ++frames;
      const int64_t pts = decoded->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts - start >= target)
        return toImage(decoded.get(), maxSide, quarterTurns(stream));
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), decoded.get());
      haveLast = true;
    }
    if (draining) break;  // AVERROR_EOF or an error while flushing
  }
  if (haveLast) return toImage(last.get(), maxSide, quarterTurns(stream));
  return std::nullopt;
}

}  // namespace messagesd::media
