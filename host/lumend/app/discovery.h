// Finding the emulator's gRPC endpoint. A running emulator leaves a discovery file
// `pid_*.ini` in Library/Caches/TemporaryItems/avd/running under the home folder, holding
// `key=value` lines with its "grpc.port" and "grpc.token". The newest file with an integer
// port wins. The command line's --grpc and --token then override what was found. Only
// regular files of at most kMaxDiscoveryFileBytes are read; others are passed over like
// unreadable ones.
//
// A token read from a discovery file belongs to a local emulator: it is only ever sent to a
// loopback host. When --grpc names another host, only a --token given on the command line
// goes with the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumend {

struct Endpoint {
  std::string host = "127.0.0.1";
  int64_t port = 8554;
  std::optional<std::string> token;
};

// A discovery file holds a few short lines; a larger one is not the emulator's.
inline constexpr size_t kMaxDiscoveryFileBytes = 64 * 1024;

// $HOME when set and not empty, else the account's home folder from the password database.
std::filesystem::path homeFolder();
std::filesystem::path discoveryFolder(const std::filesystem::path& home);

// The keys and values of a discovery file's text; none when it is not valid UTF-8.
std::optional<std::map<std::string, std::string>> parseDiscoveryText(std::string_view text);

// The endpoint of the newest usable discovery file under `home`, or none.
std::optional<Endpoint> discoverEndpoint(const std::filesystem::path& home);

// True for host names that stay on this machine: IPv4 127.0.0.0/8 and "localhost".
bool isLoopbackHost(std::string_view host);

// The endpoint the process uses: what discovery found (else 127.0.0.1:8554 without a
// token), then --grpc host:port when it is exactly two pieces with an integer port, then
// --token.
Endpoint chooseEndpoint(const std::optional<Endpoint>& discovered,
                        const std::optional<std::string>& grpcArg,
                        const std::optional<std::string>& tokenArg);

}  // namespace lumend
