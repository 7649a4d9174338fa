#include "platform/truncation_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/record.h"
#include "platform/pixels.h"
#include "tests/support/mapped_test_file.h"

namespace lumend {
namespace {

using testing::GuardedTestFile;
using testing::MappedTestFile;

constexpr size_t kFileBytes = 16 * 4096;

Bytes content(size_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  return out;
}

// The ways lumend reads a frame: a copy, the unchanged comparison and the pixel conversion.
// Each reads `n` bytes at `at` and answers whether it found `expected` there.
struct Reader {
  const char* name;
  std::function<bool(const uint8_t* at, size_t n, const Bytes& expected)> finds;
};

const Reader kReaders[] = {
    {"memcpy",
     [](const uint8_t* at, size_t n, const Bytes& expected) {
       Bytes out(n);
       std::memcpy(out.data(), at, n);
       return out == expected;
     }},
    {"memcmp",
     [](const uint8_t* at, size_t n, const Bytes& expected) {
       return std::memcmp(at, expected.data(), n) == 0;
     }},
    {"rgbaToBgra",
     [](const uint8_t* at, size_t n, const Bytes& expected) {
       // And back to RGBA, to compare with the source's bytes.
       constexpr int kRows = 16;
       const int width = static_cast<int>(n / 4 / kRows);
       Bytes bgra(n), rgba(n);
       rgbaToBgra(at, width * 4, bgra.data(), width * 4, width, kRows);
       rgbaToBgra(bgra.data(), width * 4, rgba.data(), width * 4, width, kRows);
       return rgba == expected;
     }},
};

TEST(TruncationGuard, ReadOfAFileCutToNothingFindsZerosAndReportsIt) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const Bytes data = content(kFileBytes, 1);
    GuardedTestFile file(data);
    ASSERT_TRUE(file.ready());

    EXPECT_TRUE(reader.finds(file.base(), kFileBytes, data));
    EXPECT_FALSE(file.guard().failed());

    ASSERT_TRUE(file.truncate(0));
    EXPECT_TRUE(reader.finds(file.base(), kFileBytes, Bytes(kFileBytes, 0)));
    EXPECT_TRUE(file.guard().failed());
  }
}

// The file's pages before the cut read as they were until a read passes the end; from then
// on the whole range is zeros, and the failure says so.
TEST(TruncationGuard, FileCutInHalfReadsUntilAReadPassesItsEnd) {
  const Bytes data = content(kFileBytes, 2);
  GuardedTestFile file(data);
  ASSERT_TRUE(file.ready());
  ASSERT_TRUE(file.truncate(kFileBytes / 2));

  const Bytes firstHalf(data.begin(), data.begin() + kFileBytes / 2);
  EXPECT_EQ(Bytes(file.base(), file.base() + kFileBytes / 2), firstHalf);
  EXPECT_FALSE(file.guard().failed());

  EXPECT_EQ(file.base()[kFileBytes - 1], 0);
  EXPECT_TRUE(file.guard().failed());
  EXPECT_EQ(Bytes(file.base(), file.base() + kFileBytes / 2), Bytes(kFileBytes / 2, 0));
}

TEST(TruncationGuard, OtherGuardedMappingsKeepTheirFileAndTheirFlag) {
  const Bytes cutData = content(kFileBytes, 3), keptData = content(kFileBytes, 4);
  GuardedTestFile cut(cutData), kept(keptData);
  ASSERT_TRUE(cut.ready() && kept.ready());

  ASSERT_TRUE(cut.truncate(0));
  EXPECT_EQ(Bytes(cut.base(), cut.base() + kFileBytes), Bytes(kFileBytes, 0));
  EXPECT_TRUE(cut.guard().failed());
  EXPECT_EQ(Bytes(kept.base(), kept.base() + kFileBytes), keptData);
  EXPECT_FALSE(kept.guard().failed());
}

// The stripe workers read one frame side by side: every one of them may fault at once.
TEST(TruncationGuard, ThreadsFaultingTogetherAllGoOn) {
  constexpr int kThreads = 4;
  const Bytes data = content(kFileBytes, 5);
  GuardedTestFile file(data);
  ASSERT_TRUE(file.ready());
  ASSERT_TRUE(file.truncate(0));

  std::atomic<int> ready{0};
  std::vector<Bytes> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i].assign(file.base(), file.base() + kFileBytes);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(file.guard().failed());
  for (const Bytes& bytes : got) EXPECT_EQ(bytes, Bytes(kFileBytes, 0));
}

TEST(TruncationGuard, GuardsBeyondTheTableAreRefusedUntilOneGoes) {
  // Guards until the table is full; earlier tests in this process may still hold a slot.
  std::vector<std::unique_ptr<MappedTestFile>> files;
  std::vector<std::unique_ptr<TruncationGuard>> guards;
  for (int i = 0; i <= kGuardedMappings; ++i) {
    files.push_back(std::make_unique<MappedTestFile>(4096));
    ASSERT_NE(files.back()->base(), nullptr);
    auto guard = TruncationGuard::guard(files.back()->base(), 4096);
    if (!guard) break;
    guards.push_back(std::move(guard));
  }
  ASSERT_FALSE(guards.empty());
  ASSERT_LT(guards.size(), files.size()) << "more guards than the table holds";
  MappedTestFile& extra = *files.back();

  guards.front().reset();
  auto again = TruncationGuard::guard(extra.base(), 4096);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(extra.truncate(0));
  EXPECT_EQ(extra.base()[0], 0);
  EXPECT_TRUE(again->failed());
  for (const auto& guard : guards) {
    if (guard) {
      EXPECT_FALSE(guard->failed());
    }
  }
}

// Only a read of a guarded range is taken; any other SIGBUS still ends the process as the
// disposition from before the guards does: the system's, or a sanitizer's report.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZELK_ADDRESS_SANITIZER)
constexpr const char* kSigbusEnd = "AddressSanitizer: BUS";
bool endedBySigbus(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }
#else
constexpr const char* kSigbusEnd = "";
bool endedBySigbus(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS; }
#endif

TEST(TruncationGuardDeathTest, AnyOtherSigbusStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"a cut file read without a guard",
       [] {
         MappedTestFile guarded(4096), unguarded(4096);
         auto guard = TruncationGuard::guard(guarded.base(), 4096);
         if (!guard || !unguarded.truncate(0)) return;
         std::printf("%d\n", unguarded.base()[0]);
       }},
      {"a cut file read after its guard went",
       [] {
         MappedTestFile file(4096);
         TruncationGuard::guard(file.base(), 4096).reset();
         if (!file.truncate(0)) return;
         std::printf("%d\n", file.base()[0]);
       }},
      {"a SIGBUS sent to the process",
       [] {
         MappedTestFile file(4096);
         auto guard = TruncationGuard::guard(file.base(), 4096);
         ::raise(SIGBUS);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          c.run();
          std::_Exit(0);
        },
        endedBySigbus, kSigbusEnd)
        << c.name;
  }
}

}  // namespace
}  // namespace lumend
