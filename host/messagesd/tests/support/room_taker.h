// RoomTaker: processes of one user that take `tasks` of the room RLIMIT_NPROC leaves that user, as
// the user's other programs do, held until it is destroyed.
#pragma once

#include <sys/types.h>

#include <optional>

namespace messagesd::testing {

class RoomTaker {
 public:
  // `tasks` waiting processes of `user` (its group of the same number, no supplementary group), or
  // of this process's user when none is given; once the constructor returns, all are there.
  // Throws std::runtime_error when they cannot be had.
  RoomTaker(std::optional<uid_t> user, int tasks);
  ~RoomTaker();
  RoomTaker(const RoomTaker&) = delete;
  RoomTaker& operator=(const RoomTaker&) = delete;

 private:
  void end();

  pid_t pid_ = -1;
  int stop_ = -1;
};

}  // namespace messagesd::testing
