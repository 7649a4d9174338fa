// AudioTranscriber turns an audio file into text on this machine. NoTranscriber serves setups
// without a speech engine.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace messagesd {

class AudioTranscriber {
 public:
  virtual ~AudioTranscriber() = default;
  // "authorized" when transcription is allowed; other permission words otherwise.
  virtual std::string access() = 0;
  // The transcript, or none (nothing recognised, failure, or past the timeout).
  virtual std::optional<std::string> transcribe(const std::string& path,
                                                std::chrono::duration<double> timeout) = 0;
};

class NoTranscriber : public AudioTranscriber {
 public:
  std::string access() override { return "unavailable"; }
  std::optional<std::string> transcribe(const std::string&, std::chrono::duration<double>) override {
    return std::nullopt;
  }
};

}  // namespace messagesd
