// DecodedSpeech: on-device transcription whose recognition runs in a decoder process. The
// permission word is the on-device engine's (whether its model is installed and readable), told
// here; the audio is decoded and recognised only in a decoder of the speech lane, within the
// caller's timeout once a decoder has it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "decoder/decoders.h"
#include "platform/audio_transcriber.h"

namespace messagesd {

class DecodedSpeech : public AudioTranscriber {
 public:
  explicit DecodedSpeech(std::shared_ptr<Decoders> decoders = Decoders::shared(), std::string modelDir = {});

  std::string access() override;
  // `path` names the audio file; it is opened here and handed to the decoder.
  std::optional<std::string> transcribe(const std::string& path, std::chrono::duration<double> timeout) override;

 private:
  std::shared_ptr<Decoders> decoders_;
  std::string modelDir_;
};

}  // namespace messagesd
