// Owning handles for FFmpeg objects, and the one way this service opens a media file: plain
// files only, in containers that hold one recording, with FFmpeg's logging silenced so that no
// file name reaches the log.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace messagesd::ffmpeg {

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Scaler = std::unique_ptr<SwsContext, SwsFreer>;
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;

// Silences FFmpeg's log for the whole process (once).
void quiet();

// The opened file with its stream information read; none when it cannot be opened. Playlists,
// concatenation lists, image sequences and every protocol but "file" are refused: they would
// read other files than the one given.
Format openInput(const std::string& path);

}  // namespace messagesd::ffmpeg
