// The limits a decoder process lives under, enforced by the kernel: they hold whatever the
// libraries do with what other people sent. A decoder enters them once, after its libraries are
// loaded and before it reads its first request, and can never leave them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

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
};

// The limits every decoder runs with.
inline constexpr DecoderLimits kDecoderLimits{};

// Enters the limits: memory, CPU, no file written (RLIMIT_FSIZE 0, no core file), few
// descriptors, no new privileges, SIGKILL when `parent` ends (the server, or the first process
// of the decoder's own process namespace), and the system-call filter (syscall_filter.h). False
// when a step failed: the caller must then exit without serving anything. Under
// AddressSanitizer or ThreadSanitizer, whose shadow memory dwarfs any limit, the memory limit
// is left out.
bool enterSandbox(const DecoderLimits& limits, pid_t parent);

// Lets the calling process use at most `cpu` more CPU seconds before SIGXCPU ends it (within
// the lifetime limit).
void limitNextCpu(std::chrono::seconds cpu);

// Whether this build enforces the memory limit (see enterSandbox).
bool memoryLimitEnforced();

}  // namespace messagesd
