// OnDeviceSpeech transcribes audio files on this machine: FFmpeg decodes the file to 16 kHz
// mono, pocketsphinx with its US English model recognises it; no audio leaves the machine.
// The audio is read through a descriptor open on the file, never by a name; the calls that
// take a path open the file and read it so.
// The permission word follows the model: "authorized" when it is installed and readable,
// "denied" when it is there but cannot be read, "restricted" when it is not installed.
// The model is US English, so recordings are only transcribed for an English (or unset)
// locale. Each call makes its own decoder, so calls on different threads are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_transcriber.h"

namespace messagesd {

class OnDeviceSpeech : public AudioTranscriber {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr const char* kDefaultModel = "/usr/share/pocketsphinx/model/en-us";

  // `modelDir` holds the acoustic model folder "en-us", "en-us.lm.bin" and
  // "cmudict-en-us.dict". `now` is the clock of the time limit. Audio past `longest` is not
  // decoded: callers pass only recordings that say they are no longer than ten minutes, and a
  // file that understates its length must not fill memory.
  explicit OnDeviceSpeech(std::string modelDir = kDefaultModel, Clock now = std::chrono::steady_clock::now,
                          std::chrono::seconds longest = std::chrono::seconds(600));

  std::string access() override;
  // Never throws; none for no permission, undecodable audio, nothing recognised or the time
  // limit reached (recognition then stops at once).
  std::optional<std::string> transcribe(const std::string& path,
                                        std::chrono::duration<double> timeout) override;
  // The same for the file open at `fd`.
  std::optional<std::string> transcribe(int fd, std::chrono::duration<double> timeout);

  // What one recognition did.
  struct Run {
    std::optional<std::string> text;
    bool timedOut = false;
    int64_t samplesRecognised = 0;  // 16 kHz samples handed to the recogniser
  };
  Run recognise(int fd, std::chrono::duration<double> timeout);
  // The same for the file at `path`; nothing is recognised when it cannot be opened.
  Run recognise(const std::string& path, std::chrono::duration<double> timeout);

  // Whether the model serves a locale name such as "en_US.UTF-8", "de_DE" or "C".
  static bool speaks(std::string_view locale);
  // The locale of messages: LC_ALL, else LC_MESSAGES, else LANG.
  static std::string currentLocale();

 private:
  std::string modelDir_;
  Clock now_;
  std::chrono::seconds longest_;
};

}  // namespace messagesd
