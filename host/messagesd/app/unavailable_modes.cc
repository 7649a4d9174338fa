// Modes whose building blocks are not in this build yet answer with a clear failure.
#include "app/modes.h"

namespace messagesd {

int runServe(const Invocation&, Console& console) { return fail(console, "serve is not available in this build", 2); }

}  // namespace messagesd
