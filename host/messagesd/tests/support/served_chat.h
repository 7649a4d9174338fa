// The real zelk-messages serving a chat of one sender in a folder of its own, in one of the
// confinements tests run it in and as the user a test chooses: root, nobody, or the root of a user
// namespace that nobody makes and that maps nobody alone (`unshare -r`). Everything it reads is
// readable by that user; what it answers is asked as its user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/fixture_db.h"
#include "tests/support/running_program.h"

namespace messagesd::testing {

enum class ServerUser { root, nobody, namespaceRoot };

class ServedChat {
 public:
  static constexpr const char* kSender = "+15557654321";

  // Why a server cannot be run as `user` here (nobody may make no user namespace of its own, as in
  // a chroot); empty when it can.
  static std::string unavailable(ServerUser user);

  explicit ServedChat(ServerUser user);

  // A message of the sender with an attachment of `bytes`, made now; its id. Before start().
  int64_t attach(const std::string& name, const std::string& bytes, const std::string& mime, const std::string& uti);
  // The same for a file already written at `path` in the chat's folder (file()).
  int64_t attachFile(const std::string& path, const std::string& mime, const std::string& uti);
  // A message of the sender that is a link preview of `link`. Before start().
  void addLinkPreview(const std::string& link);
  // A path for a file in the chat's attachment folder.
  std::string file(const std::string& name) const { return dir_.file("files/" + name); }
  std::string chatId() const { return std::string("iMessage;-;") + kSender; }

  // Starts the server in `mode`, once it says it serves; under `wrapper` when given, a command
  // that runs the rest of its command line (prlimit, say), as the server's user.
  std::unique_ptr<RunningProgram> start(Mode mode, const std::vector<std::string>& wrapper = {});
  // What `requests` answer, asked in one connection as the server's user; not an array when
  // they could not be asked.
  nlohmann::json ask(const std::vector<nlohmann::json>& requests) const;
  // The same, each request in a connection of its own, all asked at once; the answers in the
  // requests' order.
  nlohmann::json askAtOnce(const std::vector<nlohmann::json>& requests) const;
  // The confinement the server's status reports ("" when it does not answer).
  std::string confinement() const;

 private:
  std::string socket() const { return dir_.file("run/s"); }

  const ServerUser user_;
  testing_support::TempDir dir_;
  std::unique_ptr<FixtureDb> db_;
  int64_t chat_ = 0;
};

}  // namespace messagesd::testing
