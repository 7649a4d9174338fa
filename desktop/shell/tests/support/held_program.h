// A fake program that stays busy until the test releases it and then exits with a given status:
// for showing that whoever runs it answers others meanwhile. One run at a time.
#pragma once

#include <filesystem>
#include <string>

#include "scratch_folder.h"

namespace zelk::testing {

class HeldProgram {
 public:
  // The program `name` in `dir`, which must outlive it; the destructor releases it.
  HeldProgram(const ScratchFolder& dir, const std::string& name, int status);
  ~HeldProgram();
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "started\n" once it runs, "started\nended\n" once it has ended.
  std::string log() const;
  void release() const;

 private:
  std::filesystem::path path_, log_, release_;
};

}  // namespace zelk::testing
