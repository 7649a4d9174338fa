// speech-auth: may this process transcribe speech?
#include <nlohmann/json.hpp>

#include "app/modes.h"
#include "platform/audio_transcriber.h"

namespace messagesd {

int runSpeechAuth(const Invocation&, Console& console, AudioTranscriber& speech) {
  // The on-device engine needs no grant at run time: its word is the answer.
  std::string word = speech.access();
  printJSON(console, {{"speech", word}});
  return word == "authorized" ? 0 : 3;
}

}  // namespace messagesd
