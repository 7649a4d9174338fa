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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/source_error.h"

namespace lumend {

// Deletes the frame file of a stream still running; for exits that skip atexit handlers
// (_exit). Safe from any thread at any time: no lock, no allocation.
void removeFrameFileAtExit();

// $TMPDIR when set and not empty, else /tmp; without a trailing slash.
std::string temporaryFolder();

class MappedFrame {
 public:
  // Creates, sizes and maps the file; errors are "lumend" code 1 (create, size) or 2 (map).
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

  // Deletes the file (once); the mapping stays.
  void removeFile();

 private:
  MappedFrame(std::string path, size_t size, uint8_t* base)
      : path_(std::move(path)), size_(size), base_(base) {}

  std::string path_;
  size_t size_;
  uint8_t* base_;
  bool fileRemoved_ = false;
};

}  // namespace lumend
