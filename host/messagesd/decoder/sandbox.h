// The limits a decoder process lives under, enforced by the kernel: they hold whatever the
// libraries do with what other people sent. A decoder enters them once, before it reads its
// first request, and can never leave them. Decoders are forked from a zygote (decoder_run.h),
// which has loaded the libraries and never decodes; the zygote keeps a few limits of its own, and
// forks each decoder into the namespaces of its walls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/descriptors.h"

namespace messagesd {

struct DecoderLimits {
  // Address space of the whole process (RLIMIT_AS): the libraries' code, every thread's stack
  // and every allocation. Far above what the largest ordinary photo, PDF page or video frame
  // takes to decode.
  uint64_t memoryBytes = uint64_t{1} << 30;
  // CPU seconds over the process's life (RLIMIT_CPU's hard limit, then SIGKILL); each request
  // is held to its own share below it.
  uint64_t lifetimeCpuSeconds = 1800;
  // Descriptors (RLIMIT_NOFILE): the socket, the file handed over, and what the libraries open
  // read-only (fonts, speech models).
  uint64_t openFiles = 64;
  // Threads: the decoders' libraries start a few (two image workers and their helpers, one
  // audio decoder); a decoder that holds more is ended.
  uint64_t threads = 32;
};

// The statuses a decoder exits with when the kernel refuses it a thread that none of the threads it
// holds can stand in for (held_threads.h). Nothing of the file's doing: others took the room its
// bound left it (its user's other processes, the machine's own bound on tasks). The file's: its own
// tasks fill its bound, or its address space has no room for the new thread's stack.
inline constexpr int kThreadRefusedStatus = 75;
inline constexpr int kOwnThreadsStatus = 76;
inline constexpr int kNoStackStatus = 77;
// The status a decoder exits with when a held thread lent to a library ends as a thread would
// (pthread_exit, a cancel): nothing of the file's doing, but it can no longer stand in for one.
inline constexpr int kLentThreadEndedStatus = 78;

// The stack of every thread of a decoder, its main thread's most: the C library sizes new threads'
// stacks by the soft stack limit the process started with (a shell's `ulimit -s`, a unit's
// LimitSTACK=), and under a large one the threads a decoder holds and those its libraries start
// would take most of its address space; under a small one a library's thread would overflow. The
// usual default, which every library the decoders use is content with.
inline constexpr size_t kThreadStackBytes = size_t{8} << 20;

// Gives every thread started from now on, and the main thread, kThreadStackBytes of stack
// (the main thread's no more than the hard limit allows); false when it cannot.
bool fixStacks();

// The limits every decoder of pictures, documents, media and speech runs with.
inline constexpr DecoderLimits kDecoderLimits{};
// A link-preview decoder reads property lists of at most 1 MiB, bounded before they are parsed:
// it is a small program of its own, and its memory limit is a small one.
inline constexpr DecoderLimits kLinkDecoderLimits{.memoryBytes = uint64_t{96} << 20};

// What a decoder is confined by besides its limits and its filter.
enum class Walls {
  // Namespaces of its own: the zygote runs under bubblewrap (confinement.h), and forks each
  // decoder into a user, PID and mount namespace of its own, where it is the only process and
  // mounts a /proc that shows it alone. RLIMIT_NPROC counts its own threads only.
  namespaces,
  // Landlock: it reads nothing but what decoding reads (readable_paths.h) and its own /proc.
  landlock,
  // Its filter alone.
  filter,
};

// Arms SIGKILL for when `parent` ends; false when it has already ended. Every zygote and decoder
// arms it, limited or not: a zygote with its parent's process id, a decoder with a process
// descriptor (pidfd) of its zygote, which it cannot name by an id from a PID namespace of its own.
bool dieWithParent(pid_t parent);
bool dieWithParent(const UniqueFd& parent);

// Gives up what a zygote was started with, before it prepares its libraries: root and every
// capability, becoming `user` when one is given (privileges.h). Inside namespaces it first lays
// bare the /proc it was given (bubblewrap covers parts of it), the one step that needs a
// privilege, since the kernel lets a decoder mount a /proc of its own only where one is already
// wholly visible. False when a step failed: the caller must then exit.
bool leavePrivileges(Walls walls, std::optional<uid_t> user);

// Enters what a zygote keeps: SIGKILL when `parent` ends (the server, or the first process of its
// own process namespace), no new privileges, no file written, no core file, and nobody of its
// user reads its memory through /proc. After leavePrivileges: a change of user would disarm the
// signal. False when a step failed: the caller must then exit.
bool enterZygote(pid_t parent);

// Forks a decoder from the zygote, as fork() does (0 in the child, -1 with errno on failure);
// inside namespaces into a user, PID and mount namespace of its own, where it is process 1. The
// kernel delivers the first process of a PID namespace no signal it has no handler for, but
// SIGKILL from outside and the signal of a fault: such a decoder handles the other signals that
// end a process (SIGXCPU, SIGABRT among them) by exiting with 128 and the signal, which
// endingSignal() reads back. Needs a kernel that tells a thread where its id is kept
// (PR_GET_TID_ADDRESS, built with checkpoint/restore, as Debian's is).
pid_t forkDecoder(Walls walls);

// Mounts, in a decoder forked into namespaces, a /proc that shows it alone; false (errno set) when
// the kernel refuses.
bool mountOwnProc();

// The signal that ended a decoder forked within `walls`, from its wait status; 0 when it exited.
int endingSignal(int status, Walls walls);

// What RLIMIT_NPROC bounds a decoder's user to once the decoder has started the threads it holds
// (boundThreads): its own tasks count as `limits.threads` at most.
struct ThreadBound {
  uint64_t tasks;
};

// Enters a decoder's limits: no capability (in namespaces, those its own user namespace gave it
// are dropped once its /proc is mounted), memory, CPU, no file written (RLIMIT_FSIZE 0, no core
// file), few descriptors, no new privileges, not readable through /proc by other processes of its
// user, no higher CPU priority than it was started with, its walls, and the system-call filter
// (syscall_filter.h); then the caller starts the threads it holds (held_threads.h), and bounds
// its threads. The caller has armed its death with its parent first (dieWithParent). None when a
// step failed: the caller must then exit without serving anything. Under AddressSanitizer or
// ThreadSanitizer, whose shadow memory dwarfs any limit, the memory limit is left out.
std::optional<ThreadBound> enterSandbox(const DecoderLimits& limits, Walls walls = Walls::filter);

// Holds the decoder's threads to what `bound` says, from now on; false when it cannot. In
// namespaces to `limits.threads`, its user namespace's own (Linux 5.14 and later); elsewhere
// RLIMIT_NPROC, which counts every task of the user, is set to the user's other tasks as
// enterSandbox counted them plus `limits.threads` (room the user's other processes give up later
// is the decoder's too, and what they take later is taken from it).
bool boundThreads(const ThreadBound& bound);

// Lets the calling process use at most `cpu` more CPU seconds before SIGXCPU ends it (within
// the lifetime limit).
void limitNextCpu(std::chrono::seconds cpu);

// Whether this build enforces the memory limit (see enterSandbox).
bool memoryLimitEnforced();

}  // namespace messagesd
