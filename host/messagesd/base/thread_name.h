// Names the calling thread as ps and debuggers show it.
#pragma once

namespace messagesd {

// At most 15 bytes; a longer name leaves the thread's name as it was.
void nameThisThread(const char* name);

}  // namespace messagesd
