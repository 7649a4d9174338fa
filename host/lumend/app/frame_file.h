// The shared-memory frame file: `lumend-<pid>.rgba` in the temporary folder ($TMPDIR, else
// /tmp), mapped shared, which the emulator writes each frame into. It is announced to the
// emulator as a file:// URL.
//
// The file is made afresh: a stale file of that name is removed first, then the file is
// created exclusively, without following links, with mode 0600. The file and the mapping
// have separate lifetimes: `removeFile` deletes the file as soon as the stream is over (and
// an orderly exit through std::exit deletes it too), while the mapping stays valid until
// the object is destroyed, because the encoder may still read the last frame from it. A
// process that ends with _exit calls removeFrameFileAtExit first.
//
// The emulator can write the file, so it can also cut it short: the mapping is guarded, and
// a read that finds the file short reads zeros and sets `readFailed` instead of ending the
// process with SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/source_error.h"
#include "platform/truncation_guard.h"

namespace lumend {

// Deletes the frame file of a stream still running; for exits that skip atexit handlers
// (_exit). Safe from any thread at any time: no lock, no allocation.
void removeFrameFileAtExit();

// $TMPDIR when set and not empty, else /tmp; without a trailing slash.
std::string temporaryFolder();

class MappedFrame {
 public:
  // Creates, sizes, maps and guards the file; errors are "lumend" code 1 (create, size) or 2
  // (map, guard).
  static std::variant<std::unique_ptr<MappedFrame>, SourceError> create(size_t bytes);
  // Where the file for `bytes` would be made: temporaryFolder()/lumend-<pid>.rgba.
  static std::string pathForThisProcess();

  ~MappedFrame();
  MappedFrame(const MappedFrame&) = delete;
  MappedFrame& operator=(const MappedFrame&) = delete;

  const std::string& path() const { return path_; }
  std::string url() const { return "file://" + path_; }
  size_t size() const { return size_; }
  uint8_t* base() const { return base_; }
  // The mapping's guard, which the frames read from it carry.
  const TruncationGuard* guard() const { return guard_.get(); }
  // A read found the file shorter than the mapping; the mapping holds zeros from then on.
  bool readFailed() const { return guard_->failed(); }

  // Deletes the file (once); the mapping stays.
  void removeFile();

 private:
  MappedFrame(std::string path, size_t size, uint8_t* base, std::unique_ptr<TruncationGuard> guard)
      : path_(std::move(path)), size_(size), base_(base), guard_(std::move(guard)) {}

  std::string path_;
  size_t size_;
  uint8_t* base_;
  std::unique_ptr<TruncationGuard> guard_;
  bool fileRemoved_ = false;
};

}  // namespace lumend
