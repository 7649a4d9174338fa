#include "app/frame_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lumend {
namespace {

// The frame file to delete when the process exits through std::exit (the orderly ends run
// there from other threads while the stream is still going). Kept in plain storage so the
// exit handler needs no lock and allocates nothing.
char exitPath[PATH_MAX];
std::atomic<bool> exitArmed{false};

void armExitRemoval(const std::string& path) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(removeFrameFileAtExit); });
  if (path.size() >= sizeof exitPath) return;
  exitArmed.store(false);
  std::memcpy(exitPath, path.c_str(), path.size() + 1);
  exitArmed.store(true);
}

void disarmExitRemoval(const std::string& path) {
  if (std::strcmp(exitPath, path.c_str()) == 0) exitArmed.store(false);
}

}  // namespace

void removeFrameFileAtExit() {
  if (exitArmed.exchange(false)) ::unlink(exitPath);
}

std::string temporaryFolder() {
  std::string folder = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') folder = tmp;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string MappedFrame::pathForThisProcess() {
  return temporaryFolder() + "/lumend-" + std::to_string(::getpid()) + ".rgba";
}

std::variant<std::unique_ptr<MappedFrame>, SourceError> MappedFrame::create(size_t bytes) {
  const std::string path = pathForThisProcess();
  const SourceError cantCreate = lumendError(SourceErrorCode::cantCreate, "can't create " + path);
  if (bytes == 0 || bytes > static_cast<size_t>(std::numeric_limits<off_t>::max())) {
    return cantCreate;
  }

  // A leftover of an earlier process with our id goes; whatever sits there now (a link
  // planted to redirect our writes included) makes the exclusive create fail.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cantCreate;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return cantCreate;
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) {
    ::unlink(path.c_str());
    return lumendError(SourceErrorCode::mmapFailed, "mmap failed");
  }
  std::unique_ptr<TruncationGuard> guard = TruncationGuard::guard(base, bytes);
  if (!guard) {
    ::munmap(base, bytes);
    ::unlink(path.c_str());
    return lumendError(SourceErrorCode::mmapFailed, "mmap failed");
  }
  armExitRemoval(path);
  return std::unique_ptr<MappedFrame>(
      new MappedFrame(path, bytes, static_cast<uint8_t*>(base), std::move(guard)));
}

MappedFrame::~MappedFrame() {
  removeFile();
  guard_.reset();
  ::munmap(base_, size_);
}

void MappedFrame::removeFile() {
  if (fileRemoved_) return;
  fileRemoved_ = true;
  disarmExitRemoval(path_);
  ::unlink(path_.c_str());
}

}  // namespace lumend
