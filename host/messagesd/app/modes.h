// The five modes of zelk-messages. Each returns the exit code its process ends with; `serve`
// returns only when its server cannot start (on success the process ends from a signal handler
// or a parent watch). `args` are all process arguments, the program path first; `dbPath` is the
// value of --db or the default database path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/console.h"

namespace messagesd {

class AudioTranscriber;
class MessageSender;
class NameResolver;

struct Invocation {
  std::vector<std::string> args;
  std::string dbPath;
};

// What the server is built with.
struct ServeParts {
  std::shared_ptr<NameResolver> names;
  std::shared_ptr<MessageSender> sender;
  std::shared_ptr<AudioTranscriber> transcriber;
};

int runServe(const Invocation& invocation, Console& console, const ServeParts& parts);
// `contacts` gives the contacts permission word.
int runCheck(const Invocation& invocation, Console& console, NameResolver& contacts);
// `contacts` gives the contacts permission word.
int runContactsAuth(const Invocation& invocation, Console& console, NameResolver& contacts);
// `speech` gives the speech-recognition permission word.
int runSpeechAuth(const Invocation& invocation, Console& console, AudioTranscriber& speech);
// `sender` is the one that sends the test message.
int runSendTest(const Invocation& invocation, Console& console, MessageSender& sender);

}  // namespace messagesd
