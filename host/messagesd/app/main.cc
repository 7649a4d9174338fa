// zelk-messages: serves the Messages database read-only over a Unix socket, and answers access
// questions from the command line.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console.h"
#include "app/modes.h"
#include "app/senders.h"
#include "core/lifecycle.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  ProcessConsole console;
  std::vector<std::string> args(argv, argv + argc);
  const std::string mode = args.size() > 1 ? args[1] : "";
  // Before any re-spawn, so --help or a misspelt mode never starts a second process.
  if (!isMode(mode)) return fail(console, std::string(kUsage), 2);

  disclaim::ensure(argc, argv);

  Invocation invocation{args, arg(args, "--db").value_or(defaultDatabasePath())};
  if (mode == "serve") return runServe(invocation, console);
  if (mode == "check") return runCheck(invocation, console);
  if (mode == "contacts-auth") return runContactsAuth(invocation, console);
  if (mode == "speech-auth") return runSpeechAuth(invocation, console);
  auto sender = makeSender();
  return runSendTest(invocation, console, *sender);
}
