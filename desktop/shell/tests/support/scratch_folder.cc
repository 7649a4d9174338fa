#include "scratch_folder.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <stdexcept>

namespace zelk::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return file;
}

fs::path ScratchFolder::script(const std::string& name, const std::string& body) const {
  fs::path file = write(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

fs::path ScratchFolder::sparse(const std::string& name, uint64_t size) const {
  fs::path file = write(name, "");
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot make a sparse file");
  return file;
}

fs::path ScratchFolder::fifo(const std::string& name) const {
  fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
  return file;
}

// Whatever a test wrote, however large.
std::string readFile(const fs::path& path) {
  return readWholeFile(path, std::numeric_limits<uint64_t>::max()).value_or("");
}

}  // namespace zelk::testing
