#include "platform/ffmpeg_input.h"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace messagesd::ffmpeg {
namespace {

constexpr const char* kFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mp3,wav,aiff,caf,flac,ogg,aac,amr,amrnb,amrwb,"
    "mpeg,mpegts,asf,flv,m4v,h264,hevc,opus";

}  // namespace

void quiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

Format openInput(const std::string& path) {
  quiet();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return nullptr;
  Format fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return nullptr;
  return fmt;
}

}  // namespace messagesd::ffmpeg
