// zelk-messages: serves the Messages database read-only over a Unix socket, and answers access
// questions from the command line.
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console.h"
#include "app/modes.h"
#include "decoder/decoded_speech.h"
#include "lifecycle/lifecycle.h"
#include "platform/speech.h"
#include "send/apple_script_sender.h"
#include "service/contact_names.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  ProcessConsole console;
  std::vector<std::string> args(argv, argv + argc);
  const std::string mode = args.size() > 1 ? args[1] : "";
  // Before any re-spawn, so --help or a misspelt mode never starts a second process.
  if (!isMode(mode)) return fail(console, std::string(kUsage), 2);

  disclaim::ensure(argc, argv);

  Invocation invocation{args, arg(args, "--db").value_or(defaultDatabasePath())};
  if (mode == "serve") {
    return runServe(invocation, console,
                    {std::make_shared<ContactNames>(), std::make_shared<AppleScriptSender>(),
                     std::make_shared<DecodedSpeech>()});
  }
  if (mode == "check") {
    ContactNames contacts;
    return runCheck(invocation, console, contacts);
  }
  if (mode == "contacts-auth") {
    ContactNames contacts;
    return runContactsAuth(invocation, console, contacts);
  }
  if (mode == "speech-auth") {
    OnDeviceSpeech speech;
    return runSpeechAuth(invocation, console, speech);
  }
  AppleScriptSender sender;
  return runSendTest(invocation, console, sender);
}
