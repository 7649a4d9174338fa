// Threads a decoder holds from its start, for when the kernel refuses it another. Outside
// namespaces a decoder's bound on threads is RLIMIT_NPROC, which counts every task of its user
// (sandbox.h): the user's other processes, and decoders started after it, may take the room it
// started with. So a decoder starts a few threads of its own first, and the decoder program stands
// in for the C library's thread start: whatever library asks for a thread gets a new one where the
// kernel gives it, else one of the held threads, idle until then, which runs what was asked and is
// joined or detached as that thread would be. A library thus never sees a refusal: none aborts,
// waits for ever for a worker, or fails its step for want of one. Should every held thread be at
// work, the decoder ends at once with the status that says why (sandbox.h): only a refusal for
// room others took is nothing of the file's doing. A lent thread cannot end as the thread it stands
// for would (pthread_exit, a cancel): the decoder ends at once then, with kLentThreadEndedStatus.
// Held threads live as long as the process, which leaves by _exit. The HEVC decoder under HEIC
// pictures gets no worker thread at all: it decodes as fast on the thread that asks it, and so does
// the AV1 decoder under AVIF pictures, which would start one for each of the machine's CPUs.
#pragma once

#include <cstdint>

namespace messagesd {

// Starts up to `count` held threads (at most kMostHeldThreads in all); how many are held. From
// then on the process lends them, and a refused thread that none can stand in for is judged
// against the decoder's own bound, `ownTasks` tasks (DecoderLimits::threads): its own tasks fill
// it (kOwnThreadsStatus), the new thread's stack found no room in its address space
// (kNoStackStatus), or else others took the room (kThreadRefusedStatus).
int holdThreads(int count, uint64_t ownTasks);

inline constexpr int kMostHeldThreads = 16;

}  // namespace messagesd
