// The host tool `cv` as the app runs it: a shell script that records each run's arguments and plays
// the part a test gives it. `cv setup …` runs the given shell commands first, if any, then prints
// the given setup-event lines and exits 0;
// `cv bridge …` says {"t":"ready","protocol":7}, records every request line and answers it by its
// operation from the given table ({"t":"res","id":…,"ok":true,"body":…}); an operation not in the
// table is answered as a host without it would ("unknown_op").
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing {

inline constexpr int kFakeProtocol = 7;

class FakeCv {
 public:
  struct Answer {
    std::string op;
    std::string body;  // JSON text
  };

  FakeCv(const std::filesystem::path& folder, const std::vector<std::string>& setupLines,
         const std::vector<Answer>& answers, const std::string& setupFirst = "");

  const std::filesystem::path& path() const { return path_; }
  // The arguments of each run so far (without the program), in the order the runs began.
  std::vector<std::vector<std::string>> runs() const;
  // The request frames the bridges received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // The received requests of operation `op`.
  std::vector<nlohmann::json> requests(const std::string& op) const;

 private:
  std::filesystem::path path_, runLog_, requestLog_;
};

}  // namespace zelk::testing
