// Threads held for the picture library, for when the kernel refuses a decoder another. libvips
// runs each step of a picture on worker threads it starts as it needs them (and lets go of after
// 15 s idle), and fails the step when one cannot be started; and a decoder outside namespaces meets
// RLIMIT_NPROC, which counts every task of its user (sandbox.h), once the user's other processes
// have started enough. So a decoder starts a few threads of its own as it starts, while its bound
// still has room, and lends one to libvips whenever the kernel refuses libvips a new one; a lent
// thread comes back once libvips has let go of it. Held threads live as long as the process, which
// leaves by _exit. The HEVC decoder under HEIC pictures gets no worker thread at all: it would wait
// for ever for one the kernel refused, and decodes as fast on the thread that asks it.
#pragma once

namespace messagesd {

// Starts up to `count` held threads (at most kMostHeldThreads in all); how many are held.
int holdThreads(int count);

inline constexpr int kMostHeldThreads = 8;

}  // namespace messagesd
