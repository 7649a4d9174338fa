#include "platform/speech.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool modelInstalled() { return OnDeviceSpeech().access() == "authorized"; }

std::string speak(const TempDir& dir, const std::string& name, const std::string& words) {
  std::string path = dir.file(name);
  std::string cmd = "espeak-ng -v en-us -w '" + path + "' '" + words + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
  return path;
}

// A 16-bit mono PCM WAV file of `seconds` of digital silence.
std::string silence(const TempDir& dir, int seconds) {
  const uint32_t rate = 22050, bytes = rate * 2 * static_cast<uint32_t>(seconds);
  std::string wav = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xff));
    wav.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + bytes);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(bytes);
  wav.append(bytes, '\0');
  std::string path = dir.file("silence.wav");
  testing::writeFile(path, wav);
  return path;
}

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!modelInstalled()) GTEST_SKIP() << "the pocketsphinx en-us model is not installed";
    // The machine's own locale must not decide the outcome.
    if (const char* old = std::getenv("LC_ALL")) oldLocale_ = old;
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (oldLocale_)
      ::setenv("LC_ALL", oldLocale_->c_str(), 1);
    else
      ::unsetenv("LC_ALL");
  }
  TempDir dir_;
  std::optional<std::string> oldLocale_;
};

// A clock that moves one millisecond each time it is read, so a time limit is a number of
// looks at the clock and the test does not depend on the machine's speed.
struct SteppingClock {
  std::shared_ptr<int64_t> reads = std::make_shared<int64_t>(0);
  std::chrono::steady_clock::time_point operator()() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(++*reads));
  }
};

TEST_F(SpeechTest, SpokenWordsComeBackAsText) {
  OnDeviceSpeech speech;
  EXPECT_EQ(speech.access(), "authorized");
  std::string wav = speak(dir_, "count.wav", "one two three four five");
  auto text = speech.transcribe(wav, 60s);
  ASSERT_TRUE(text.has_value());
  for (const char* word : {"two", "three", "four", "five"})
    EXPECT_NE(text->find(word), std::string::npos) << word << " missing from \"" << *text << "\"";

  // The English model has nothing to offer a German locale.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_FALSE(speech.transcribe(wav, 60s).has_value());
}

TEST_F(SpeechTest, AudioWithoutWordsGivesNone) {
  OnDeviceSpeech speech;
  std::string garbage = dir_.file("garbage.m4a");
  testing::writeFile(garbage, std::string(20000, '\x5a') + "not audio at all");
  std::string empty = dir_.file("empty.wav");
  testing::writeFile(empty, "");
  for (const std::string& path : {silence(dir_, 3), garbage, empty, dir_.file("missing.wav")}) {
    OnDeviceSpeech::Run run = speech.recognise(path, 120s);
    EXPECT_FALSE(run.text.has_value()) << path << ": " << *run.text;
    // Refused or finished, never left waiting for the time limit.
    EXPECT_FALSE(run.timedOut) << path;
  }
}

TEST_F(SpeechTest, TimeLimitStopsRecognitionPartWay) {
  std::string path = speak(dir_, "long.wav", "please call me back tomorrow morning");
  SteppingClock counting;
  OnDeviceSpeech::Run whole = OnDeviceSpeech(OnDeviceSpeech::kDefaultModel, counting).recognise(path, 1h);
  ASSERT_FALSE(whole.timedOut);
  ASSERT_GT(whole.samplesRecognised, 0);
  const int64_t reads = *counting.reads;

  // The same file with a limit a few looks short of what it needed: it stops inside the
  // recognition pass, before all of the audio has been recognised, and gives no text.
  OnDeviceSpeech::Run cut = OnDeviceSpeech(OnDeviceSpeech::kDefaultModel, SteppingClock{})
                                .recognise(path, std::chrono::milliseconds(reads - 10));
  EXPECT_TRUE(cut.timedOut);
  EXPECT_FALSE(cut.text.has_value());
  EXPECT_GT(cut.samplesRecognised, 0);
  EXPECT_LT(cut.samplesRecognised, whole.samplesRecognised);

  // With the real clock and a tiny limit, the answer is none as well.
  EXPECT_FALSE(OnDeviceSpeech().transcribe(path, std::chrono::duration<double>(1e-6)).has_value());
}

// Callers hand over only recordings of at most ten minutes, going by what the file says of
// itself; a file that decodes to more is cut there instead of filling memory for as long as
// the time limit lets the decoder run.
TEST_F(SpeechTest, AudioPastTheLongestRecordingIsNotDecoded) {
  std::string path = silence(dir_, 4);
  OnDeviceSpeech::Run whole = OnDeviceSpeech().recognise(path, 120s);
  EXPECT_GT(whole.samplesRecognised, 3 * 16000);
  OnDeviceSpeech::Run cut =
      OnDeviceSpeech(OnDeviceSpeech::kDefaultModel, std::chrono::steady_clock::now, 2s).recognise(path, 120s);
  EXPECT_FALSE(cut.timedOut);
  EXPECT_EQ(cut.samplesRecognised, 2 * 16000);
}

struct ModelCase {
  const char* name;
  bool withFiles;
  const char* expected;
};

class SpeechModelAccess : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SpeechModelAccess, PermissionWordFollowsTheModelAndGatesTranscription) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string model = dir.file("model");
  ::mkdir(model.c_str(), 0755);
  if (GetParam().withFiles) {
    // Present but unreadable for anyone without privileges.
    ::mkdir((model + "/en-us").c_str(), 0000);
    testing::writeFile(model + "/en-us.lm.bin", "x");
    testing::writeFile(model + "/cmudict-en-us.dict", "x");
    ::chmod((model + "/en-us.lm.bin").c_str(), 0000);
    ::chmod((model + "/cmudict-en-us.dict").c_str(), 0000);
  }
  std::string wav = silence(dir, 1);
  ::chmod(wav.c_str(), 0644);
  std::string answer = testing::runAsNobody([&] {
    OnDeviceSpeech speech(model);
    return speech.access() + " " + (speech.transcribe(wav, 60s) ? "text" : "none");
  });
  EXPECT_EQ(answer, std::string(GetParam().expected) + " none");
}

INSTANTIATE_TEST_SUITE_P(Models, SpeechModelAccess,
                         ::testing::Values(ModelCase{"NotInstalled", false, "restricted"},
                                           ModelCase{"Unreadable", true, "denied"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechLocale, OnlyEnglishOrUnsetLocalesAreTranscribed) {
  struct Case {
    const char* locale;
    bool spoken;
  } cases[] = {{"", true},          {"C", true},           {"C.UTF-8", true}, {"POSIX", true},
               {"en_US.UTF-8", true}, {"en_GB", true},     {"en", true},      {"de_DE.UTF-8", false},
               {"fr_FR@euro", false}, {"eo", false},       {"es-419", false}};
  for (const auto& c : cases) EXPECT_EQ(OnDeviceSpeech::speaks(c.locale), c.spoken) << c.locale;
}

TEST(SpeechModel, InstalledModelReadsAsAuthorizedForAnyUser) {
  if (!modelInstalled()) GTEST_SKIP() << "the pocketsphinx en-us model is not installed";
  EXPECT_EQ(testing::runAsNobody([] { return OnDeviceSpeech().access(); }), "authorized");
}

}  // namespace
}  // namespace messagesd
