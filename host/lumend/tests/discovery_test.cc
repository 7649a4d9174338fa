#include "app/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "tests/temp_folder.h"

namespace lumend {
namespace {

using testing::TempFolder;
using Values = std::map<std::string, std::string>;

struct TextCase {
  const char* name;
  std::string text;
  Values expected;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class DiscoveryTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DiscoveryTextTest, YieldsTheKeysAndValues) {
  const auto values = parseDiscoveryText(GetParam().text);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DiscoveryTextTest,
    ::testing::Values(
        TextCase{"SpacesAroundKeyAndValueAreTrimmed", " \tgrpc.port =  8554\t\n", {{"grpc.port", "8554"}}},
        TextCase{"EmptyValueIsIgnored", "grpc.port=\ngrpc.token=t", {{"grpc.token", "t"}}},
        TextCase{"EmptyKeyIsIgnored", " =5\n=6", {}},
        TextCase{"TokenKeepsEverythingAfterTheFirstEquals", "grpc.token=ab==c=", {{"grpc.token", "ab==c="}}},
        TextCase{"LaterLineReplacesEarlier", "k=1\nk=2\n", {{"k", "2"}}},
        TextCase{"LineWithoutEqualsIsIgnored", "just text\nk=v", {{"k", "v"}}},
        TextCase{"CarriageReturnsAndUnicodeBreaksSplitLines",
                 "a=1\r\nb=2\vc=3\fd=4\xC2\x85" "e=5\xE2\x80\xA8" "f=6\xE2\x80\xA9g=7",
                 {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}}},
        TextCase{"LastLineWithoutBreakCounts", "k=v", {{"k", "v"}}},
        TextCase{"NonBreakingUnicodeStaysInTheValue", "k=caf\xC3\xA9", {{"k", "caf\xC3\xA9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryText, InvalidUtf8IsUnreadable) {
  EXPECT_FALSE(parseDiscoveryText("grpc.port=1\xff").has_value());
  EXPECT_FALSE(parseDiscoveryText("grpc.port=1\xC0\xAF").has_value());  // overlong "/"
  EXPECT_FALSE(parseDiscoveryText("k=\xE2\x80").has_value());           // cut short
}

class DiscoverEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(discoveryFolder(home_.path())); }

  // Writes a discovery file modified `age` seconds ago.
  std::filesystem::path write(const std::string& name, const std::string& text, int age) {
    const auto path = discoveryFolder(home_.path()) / name;
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
    return path;
  }

  TempFolder home_;
};

TEST_F(DiscoverEndpointTest, NewerFileWithoutIntegerPortFallsBackToOlder) {
  write("pid_100.ini", "grpc.port=8600\ngrpc.token=older-token\n", 60);
  write("pid_200.ini", "grpc.port=not-a-port\ngrpc.token=newer-token\n", 1);
  const std::optional<Endpoint> endpoint = discoverEndpoint(home_.path());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host, "127.0.0.1");
  EXPECT_EQ(endpoint->port, 8600);
  EXPECT_EQ(endpoint->token, "older-token");
}

TEST_F(DiscoverEndpointTest, NewestUsableFileWins) {
  write("pid_1.ini", "grpc.port=1111\n", 30);
  write("pid_2.ini", "grpc.port=2222\n", 5);
  write("pid_3.ini", "grpc.port=3333\n", 90);
  const auto endpoint = discoverEndpoint(home_.path());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, 2222);
  EXPECT_FALSE(endpoint->token.has_value());
}

TEST_F(DiscoverEndpointTest, OnlyPidIniFilesCountAndUnreadableOnesArePassedOver) {
  write("pid_9.ini", "grpc.port=1000\n", 100);
  write("emulator.ini", "grpc.port=2000\n", 1);
  write("pid_8.txt", "grpc.port=3000\n", 1);
  write("pid_7.ini", "grpc.port=4000\xff\n", 1);  // not UTF-8
  std::filesystem::create_directory(discoveryFolder(home_.path()) / "pid_6.ini");
  ASSERT_EQ(::mkfifo((discoveryFolder(home_.path()) / "pid_5.ini").c_str(), 0600), 0);
  const auto endpoint = discoverEndpoint(home_.path());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, 1000);
}

TEST_F(DiscoverEndpointTest, NothingUsableGivesNone) {
  write("pid_1.ini", "grpc.token=t\n", 1);
  EXPECT_FALSE(discoverEndpoint(home_.path()).has_value());
  EXPECT_FALSE(discoverEndpoint(home_.path() / "missing").has_value());
}

// Bytes this process has read through read(2) and its kin so far.
uint64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST_F(DiscoverEndpointTest, FileOfTheLimitIsReadAndOneByteMoreIsPassedOver) {
  // A usable file padded with a comment line to exactly `size` bytes.
  const auto padded = [](const std::string& text, size_t size) {
    return text + "#" + std::string(size - text.size() - 2, 'x') + "\n";
  };
  write("pid_1.ini", "grpc.port=1000\n", 60);
  write("pid_2.ini", padded("grpc.port=2000\n", kMaxDiscoveryFileBytes), 30);
  EXPECT_EQ(discoverEndpoint(home_.path()).value_or(Endpoint{}).port, 2000);

  write("pid_2.ini", padded("grpc.port=2000\n", kMaxDiscoveryFileBytes + 1), 30);
  EXPECT_EQ(discoverEndpoint(home_.path()).value_or(Endpoint{}).port, 1000);
}

TEST_F(DiscoverEndpointTest, HugeSparseFileIsPassedOverAfterReadingNoMoreThanTheLimit) {
  write("pid_1.ini", "grpc.port=1000\n", 60);
  const auto huge = write("pid_2.ini", "grpc.port=2000\n", 30);
  std::filesystem::resize_file(huge, uint64_t{2} << 30);  // 2 GiB, almost all of it a hole
  std::filesystem::last_write_time(huge, std::filesystem::file_time_type::clock::now());

  const uint64_t before = bytesReadByThisProcess();
  const std::optional<Endpoint> endpoint = discoverEndpoint(home_.path());
  const uint64_t read = bytesReadByThisProcess() - before;

  EXPECT_EQ(endpoint.value_or(Endpoint{}).port, 1000);
  // Both files: the limit and a buffer's worth past it, and the small one.
  EXPECT_LT(read, 4 * kMaxDiscoveryFileBytes) << read;
}

struct ChooseCase {
  const char* name;
  std::optional<Endpoint> discovered;
  std::optional<std::string> grpcArg;
  std::optional<std::string> tokenArg;
  std::string host;
  int64_t port;
  std::optional<std::string> token;
};

void PrintTo(const ChooseCase& c, std::ostream* out) { *out << c.name; }

class ChooseEndpointTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseEndpointTest, AppliesDiscoveryThenOverrides) {
  const ChooseCase& c = GetParam();
  const Endpoint endpoint = chooseEndpoint(c.discovered, c.grpcArg, c.tokenArg);
  EXPECT_EQ(endpoint.host, c.host);
  EXPECT_EQ(endpoint.port, c.port);
  EXPECT_EQ(endpoint.token, c.token);
}

const Endpoint kFound{"127.0.0.1", 8600, "found"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseEndpointTest,
    ::testing::Values(
        ChooseCase{"NothingFoundGivesTheDefault", std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 8554, std::nullopt},
        ChooseCase{"DiscoveredIsUsed", kFound, std::nullopt, std::nullopt, "127.0.0.1", 8600, "found"},
        ChooseCase{"NonIntegerPortIsIgnored", kFound, "localhost:x", std::nullopt, "127.0.0.1", 8600, "found"},
        ChooseCase{"LoopbackPortKeepsDiscoveredToken", kFound, "127.0.0.1:9000", std::nullopt, "127.0.0.1", 9000, "found"},
        ChooseCase{"LocalhostKeepsDiscoveredToken", kFound, "localhost:9000", std::nullopt, "localhost", 9000, "found"},
        ChooseCase{"OtherLoopbackAddressKeepsToken", kFound, "127.1.2.3:9000", std::nullopt, "127.1.2.3", 9000, "found"},
        ChooseCase{"EmptyPiecesAreDropped", kFound, ":127.0.0.1::9001:", std::nullopt, "127.0.0.1", 9001, "found"},
        ChooseCase{"ThreePiecesAreIgnored", kFound, "a:1:2", std::nullopt, "127.0.0.1", 8600, "found"},
        ChooseCase{"TokenOptionReplacesDiscovered", kFound, std::nullopt, "given", "127.0.0.1", 8600, "given"},
        ChooseCase{"RemoteHostNeverGetsDiscoveredToken", kFound, "10.0.0.5:8554", std::nullopt, "10.0.0.5", 8554, std::nullopt},
        ChooseCase{"RemoteHostNameNeverGetsDiscoveredToken", kFound, "emu.example:8554", std::nullopt, "emu.example", 8554, std::nullopt},
        ChooseCase{"RemoteHostGetsTheTokenOption", kFound, "10.0.0.5:8554", "given", "10.0.0.5", 8554, "given"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsLoopbackHost, KnowsLoopbackFromOtherHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LOCALHOST"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "0.0.0.0", "10.0.0.1", "localhost.evil", "127.0.0.1.evil", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace lumend
