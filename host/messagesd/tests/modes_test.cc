// The short modes run in-process with fakes for what the system answers.
#include "app/modes.h"

#include <gtest/gtest.h>

#include "core/audio_transcriber.h"
#include "tests/recording_console.h"

namespace messagesd {
namespace {

class FixedSpeech : public AudioTranscriber {
 public:
  explicit FixedSpeech(std::string word) : word_(std::move(word)) {}
  std::string access() override { return word_; }
  std::optional<std::string> transcribe(const std::string&, std::chrono::duration<double>) override {
    return std::nullopt;
  }

 private:
  std::string word_;
};

TEST(SpeechAuth, PrintsThePermissionWordAndExits0OnlyWhenAuthorized) {
  struct Case {
    const char* word;
    int code;
  } cases[] = {{"authorized", 0}, {"denied", 3}, {"restricted", 3}, {"notDetermined", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    testing::RecordingConsole console;
    FixedSpeech speech(c.word);
    EXPECT_EQ(runSpeechAuth({{"zelk-messages", "speech-auth"}, "/db"}, console, speech), c.code);
    EXPECT_EQ(console.outText, "{\"speech\":\"" + std::string(c.word) + "\"}\n");
    EXPECT_EQ(console.errText, "");
  }
}

}  // namespace
}  // namespace messagesd
