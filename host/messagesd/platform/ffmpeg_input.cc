#include "platform/ffmpeg_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace messagesd::ffmpeg {
namespace {

constexpr const char* kFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mp3,wav,aiff,caf,flac,ogg,aac,amr,amrnb,amrwb,"
    "mpeg,mpegts,asf,flv,m4v,h264,hevc,opus";

// What FFmpeg's own file reading uses.
constexpr int kBufferSize = 32768;

int readAt(void* opaque, uint8_t* buf, int size) {
  auto* cursor = static_cast<FdCursor*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(cursor->fd, buf, static_cast<size_t>(size), cursor->offset);
    if (n > 0) {
      cursor->offset += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekTo(void* opaque, int64_t offset, int whence) {
  auto* cursor = static_cast<FdCursor*>(opaque);
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
    case SEEK_END: {
      struct stat st {};
      if (::fstat(cursor->fd, &st) != 0) return AVERROR(errno);
      if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return st.st_size;
      base = st.st_size;
      break;
    }
    case SEEK_CUR:
      base = cursor->offset;
      break;
    case SEEK_SET:
      break;
    default:
      return AVERROR(EINVAL);
  }
  int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to) || to < 0) return AVERROR(EINVAL);
  cursor->offset = to;
  return to;
}

// Every further input a demuxer would open goes through here, and none is opened.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

void quiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

Format openInput(int fd) {
  quiet();
  if (fd < 0) return {};
  Format input;
  input.cursor_ = std::make_unique<FdCursor>(FdCursor{.fd = fd});
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) return {};
  input.io_.reset(avio_alloc_context(buffer, kBufferSize, 0, input.cursor_.get(), readAt, nullptr, seekTo));
  if (!input.io_) {
    av_free(buffer);
    return {};
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return {};
  raw->pb = input.io_.get();
  raw->io_open = refuseOpen;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // No name: the format is told by the bytes alone, as it was from a name without an extension.
  const int rc = avformat_open_input(&raw, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return {};  // the context was freed; the I/O is the caller's, freed with `input`
  input.context_.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return {};
  return input;
}

}  // namespace messagesd::ffmpeg
