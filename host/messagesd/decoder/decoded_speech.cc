#include "decoder/decoded_speech.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "platform/speech.h"

namespace messagesd {
DecodedSpeech::DecodedSpeech(std::shared_ptr<Decoders> decoders, std::string modelDir)
    : decoders_(std::move(decoders)), modelDir_(modelDir.empty() ? OnDeviceSpeech::kDefaultModel : std::move(modelDir)) {}

std::string DecodedSpeech::access() { return OnDeviceSpeech(modelDir_).access(); }

std::optional<std::string> DecodedSpeech::transcribe(const std::string& path, std::chrono::duration<double> timeout) {
  // Callers ask for the permission first, and the recogniser in the decoder checks it again.
  // Opened without blocking, so a FIFO put in the file's place cannot hold the caller.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto seconds = std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(timeout.count()))));
  return decoders_->transcribe(file.get(), modelDir_, seconds);
}

}  // namespace messagesd
