// Owning handles for FFmpeg objects, and the one way this service opens a media file: through a
// descriptor open on it, never by a name, in containers that hold one recording, with FFmpeg's
// logging silenced so that nothing of the file reaches the log.
#pragma once

#include <cstdint>
#include <memory>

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
struct IoFreer {
  // FFmpeg may have replaced the buffer it was given; the one it holds now is freed.
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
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

using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Scaler = std::unique_ptr<SwsContext, SwsFreer>;
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;

// Where FFmpeg reads a descriptor: an offset of its own, so the descriptor's offset, which the
// process that handed it over shares, is neither relied on nor moved.
struct FdCursor {
  int fd = -1;
  int64_t offset = 0;
};

// An opened input: the format context and what it reads through, freed in turn.
class Format {
 public:
  AVFormatContext* get() const { return context_.get(); }
  AVFormatContext* operator->() const { return context_.get(); }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  friend Format openInput(int fd);
  std::unique_ptr<FdCursor> cursor_;
  std::unique_ptr<AVIOContext, IoFreer> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> context_;  // freed first: it reads through io_
};

// Silences FFmpeg's log for the whole process (once).
void quiet();

// The file open at `fd` with its stream information read; none when it cannot be opened. Only
// the formats of one recording are read; playlists, concatenation lists and image sequences are
// refused, and no demuxer may open another input (a movie's data references, say) by any name.
// The file is read by offset; `fd` must stay open as long as the input.
Format openInput(int fd);

}  // namespace messagesd::ffmpeg
