#include "platform/speech.h"

#include "platform/ffmpeg_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
}

namespace messagesd {

namespace {

constexpr int kRate = 16000;
constexpr size_t kStep = kRate / 10;    // samples per recogniser call
constexpr size_t kWarmUp = kRate * 5;  // samples of the warm-up pass

struct Model {
  std::string hmm, lm, dict;
};

Model modelFiles(const std::string& dir) {
  return {dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
}

void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    ffmpeg::quiet();
  });
}

struct ConfigFreer {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct DecoderFreer {
  void operator()(ps_decoder_t* d) const { ps_free(d); }
};

// The audio of one file as 16 kHz mono samples, handed over piece by piece.
class AudioSource {
 public:
  bool open(int fd) {
    format_ = ffmpeg::openInput(fd);
    if (!format_) return false;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) return false;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ ||
        avcodec_parameters_to_context(codec_.get(), format_->streams[stream_]->codecpar) < 0 ||
        avcodec_open2(codec_.get(), codec, nullptr) < 0)
      return false;
    AVChannelLayout in;
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec_->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in, codec_->ch_layout.nb_channels > 0 ? codec_->ch_layout.nb_channels : 1);
    } else if (av_channel_layout_copy(&in, &codec_->ch_layout) < 0) {
      return false;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kRate, &in, codec_->sample_fmt,
                                 codec_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    swr_.reset(swr);
    if (rc < 0 || swr_init(swr_.get()) < 0) return false;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    return frame_ && packet_;
  }

  // Calls `sink` with each piece of converted audio until the file ends or `sink` says stop.
  // False when the audio could not be decoded at all.
  bool run(const std::function<bool(const int16_t*, size_t)>& sink) {
    bool more = true;
    bool any = false;
    while (more) {
      int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        avcodec_send_packet(codec_.get(), nullptr);  // end of file: flush the decoder
        more = false;
      } else {
        bool ours = packet_->stream_index == stream_;
        if (ours) avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (!ours) continue;
      }
      while (avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
        any = true;
        bool go = convert(const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples, sink);
        av_frame_unref(frame_.get());
        if (!go) return true;
      }
    }
    convert(nullptr, 0, sink);  // what the resampler still holds
    return any;
  }

 private:
  bool convert(const uint8_t** in, int count, const std::function<bool(const int16_t*, size_t)>& sink) {
    int capacity = swr_get_out_samples(swr_.get(), count);
    if (capacity <= 0) return true;
    buffer_.resize(static_cast<size_t>(capacity));
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
    int got = swr_convert(swr_.get(), &out, capacity, in, count);
    if (got <= 0) return true;
    return sink(buffer_.data(), static_cast<size_t>(got));
  }

  ffmpeg::Format format_;
  ffmpeg::Codec codec_;
  ffmpeg::Resampler swr_;
  ffmpeg::Frame frame_;
  ffmpeg::Packet packet_;
  std::vector<int16_t> buffer_;
  int stream_ = -1;
};

bool readable(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }
bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

OnDeviceSpeech::OnDeviceSpeech(std::string modelDir, Clock now, std::chrono::seconds longest)
    : modelDir_(std::move(modelDir)), now_(std::move(now)), longest_(longest) {}

std::string OnDeviceSpeech::access() {
  Model m = modelFiles(modelDir_);
  if (readable(m.hmm, R_OK | X_OK) && readable(m.hmm + "/mdef", R_OK) && readable(m.lm, R_OK) &&
      readable(m.dict, R_OK))
    return "authorized";
  if (present(m.hmm) || present(m.lm) || present(m.dict)) return "denied";
  return "restricted";
}

bool OnDeviceSpeech::speaks(std::string_view locale) {
  std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
  return language.empty() || language == "C" || language == "POSIX" || language == "en";
}

std::string OnDeviceSpeech::currentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::optional<std::string> OnDeviceSpeech::transcribe(const std::string& path,
                                                      std::chrono::duration<double> timeout) {
  try {
    return recognise(path, timeout).text;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> OnDeviceSpeech::transcribe(int fd, std::chrono::duration<double> timeout) {
  try {
    return recognise(fd, timeout).text;
  } catch (...) {
    return std::nullopt;
  }
}

OnDeviceSpeech::Run OnDeviceSpeech::recognise(const std::string& path,
                                              std::chrono::duration<double> timeout) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  return recognise(file.get(), timeout);
}

OnDeviceSpeech::Run OnDeviceSpeech::recognise(int fd, std::chrono::duration<double> timeout) {
  Run run;
  const auto deadline = now_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (access() != "authorized" || !speaks(currentLocale())) return run;
  quietLibraries();

  AudioSource audio;
  if (!audio.open(fd)) return run;

  // The whole recording first: decoding is quick next to recognition, a file without audio
  // is refused before the model is loaded, and the recogniser gets a warm-up pass over the
  // opening seconds below.
  std::vector<int16_t> samples;
  const size_t most = static_cast<size_t>(longest_.count()) * kRate;
  bool decoded = audio.run([&](const int16_t* piece, size_t count) {
    if (now_() >= deadline) {
      run.timedOut = true;
      return false;
    }
    size_t take = std::min(count, most - samples.size());
    samples.insert(samples.end(), piece, piece + take);
    return samples.size() < most;
  });
  if (run.timedOut || !decoded || samples.empty()) return run;

  Model m = modelFiles(modelDir_);
  std::unique_ptr<cmd_ln_t, ConfigFreer> config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.hmm.c_str(), "-lm",
                                                            m.lm.c_str(), "-dict", m.dict.c_str(), nullptr));
  if (!config) return run;
  std::unique_ptr<ps_decoder_t, DecoderFreer> decoder(ps_init(config.get()));
  if (!decoder || ps_start_utt(decoder.get()) < 0) return run;

  // Feeds samples in small steps so that the time limit stops recognition promptly.
  auto feed = [&](size_t count, bool counted) {
    for (size_t at = 0; at < count; at += kStep) {
      if (now_() >= deadline) {
        run.timedOut = true;
        return false;
      }
      size_t n = std::min(kStep, count - at);
      if (ps_process_raw(decoder.get(), samples.data() + at, n, FALSE, FALSE) < 0) return false;
      if (counted) run.samplesRecognised += static_cast<int64_t>(n);
    }
    return true;
  };
  // The live cepstral mean starts from the model's generic guess, which costs the first words
  // of a short recording; a discarded pass over the opening seconds tunes it to this audio.
  if (!feed(std::min(samples.size(), kWarmUp), false) || ps_end_utt(decoder.get()) < 0 ||
      ps_start_utt(decoder.get()) < 0 || !feed(samples.size(), true))
    return run;
  if (now_() >= deadline) {
    run.timedOut = true;
    return run;
  }
  if (ps_end_utt(decoder.get()) < 0) return run;
  std::string text = trimmed(ps_get_hyp(decoder.get(), nullptr));
  if (!text.empty()) run.text = std::move(text);
  return run;
}

}  // namespace messagesd
