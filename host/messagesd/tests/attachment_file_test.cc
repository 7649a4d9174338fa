/*
 * Tests base64 and AttachmentFile::chunk. chunk returns one base64 slice of an attachment file in
 * a JSON reply that carries the name, kind, an optional type, the file's size in bytes, the offset
 * and an eof flag. The cases pin how offset and length are normalised and capped, and the
 * whole-file size cap. They also fix which error wins when several apply, the refusal of symbolic
 * links, and that a file yielding fewer bytes than its size ends at the short read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "attachments/attachment_file.h"
#include "base/base64.h"
#include "base/helper_error.h"
#include "tests/support/attachment_fixtures.h"

namespace messagesd {
namespace {

using testing_support::TempDir;

// One mebibyte, 1,048,576 bytes; it is also the chunk length used when none is given.
constexpr int64_t MiB = 1 << 20;

// A minimal ref that leaves type and bytes unset, so replies built from it carry no "type".
AttachmentRef refAt(const std::string& path, std::string name = "clip.bin") {
  AttachmentRef ref;
  ref.path = path;
  ref.name = std::move(name);
  ref.kind = "file";
  return ref;
}

// Bytes whose position can be read back from them.
std::string pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  // Byte i is (7i + i/251) mod 256; the i/251 term keeps 256-byte spans from repeating. For
  // example, i = 1 gives 7 and i = 251 gives 222, so a slice read from the wrong offset fails the
  // comparison.
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Returns the HelperError's code and, when asked, its message. It returns "" when f ends normally,
// and any other exception passes through.
std::string errorCode(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const HelperError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  return "";
}

TEST(Base64Test, EncodesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // These three bytes encode to the alphabet's last two characters, '+' and '/', twice.
  EXPECT_EQ(base64Encode("\xfb\xff\xbf"), "+/+/");
  const std::string all = pattern(1000);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

struct ChunkCase {
  const char* label;
  int64_t offset;
  std::optional<int64_t> length;
  int64_t expectBytes;
  bool expectEof;
};

// Makes gtest print a case by its label.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.label; }

class ChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTest, ReadsTheAskedSliceOfAThreeMebibyteFile) {
  const ChunkCase& c = GetParam();
  TempDir dir;
  const std::string content = pattern(3 * MiB);
  AttachmentRef ref = refAt(dir.write("f.bin", content));
  ref.type = "application/octet-stream";
  // Every case passes the full-file cap; the file is 3 MiB, so only the per-chunk limit and the
  // file's end shorten a read.
  const nlohmann::json reply = AttachmentFile::chunk(ref, c.offset, c.length, AttachmentFile::maxBytes);
  EXPECT_EQ(reply["name"], "clip.bin");
  EXPECT_EQ(reply["kind"], "file");
  EXPECT_EQ(reply["type"], "application/octet-stream");
  EXPECT_EQ(reply["bytes"], 3 * MiB);
  EXPECT_EQ(reply["offset"], c.offset);
  EXPECT_EQ(reply["eof"], c.expectEof) << c.label;
  const std::optional<std::string> data = base64Decode(reply["data"].get<std::string>());
  ASSERT_TRUE(data);
  ASSERT_EQ(static_cast<int64_t>(data->size()), c.expectBytes) << c.label;
  // At or past the end there are no bytes to compare, so only the empty data and eof are checked.
  if (c.offset < 3 * MiB) {
    EXPECT_EQ(*data, content.substr(static_cast<size_t>(c.offset), data->size())) << c.label;
  }
}

// No length reads 1 MiB, a length of 0 or below reads one byte, and more than 4 MiB is held to 4
// MiB. eof becomes true once offset plus the bytes read reaches the file's size; an offset at or
// past the end reads nothing and sets eof.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkTest,
    ::testing::Values(ChunkCase{"default length", 0, std::nullopt, MiB, false},
                    ChunkCase{"second mebibyte", MiB, std::nullopt, MiB, false},
                    ChunkCase{"last mebibyte ends the file", 2 * MiB, std::nullopt, MiB, true},
                    ChunkCase{"zero length reads one byte", 5, 0, 1, false},
                    ChunkCase{"negative length reads one byte", 5, -20, 1, false},
                    ChunkCase{"ten mebibytes are held to four", 0, 10 * MiB, 3 * MiB, true},
                    ChunkCase{"tail shorter than asked", 3 * MiB - 10, 100, 10, true},
                    ChunkCase{"offset at the end", 3 * MiB, std::nullopt, 0, true},
                    ChunkCase{"offset past the end", 5 * MiB, 10, 0, true}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) {
      // Test names keep only the letters and digits of the label, so labels must stay distinct
      // after that stripping.
      std::string name;
      for (const char* c = info.param.label; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST(ChunkLimitTest, LengthIsHeldToFourMebibytes) {
  TempDir dir;
  // Asking 10 MiB of this sparse 6 MiB file gives exactly 4 MiB, leaving 2 MiB, so eof is false.
  AttachmentRef ref = refAt(dir.sparse("big.bin", 6 * MiB));
  const nlohmann::json reply = AttachmentFile::chunk(ref, 0, 10 * MiB, AttachmentFile::maxBytes);
  EXPECT_EQ(base64Decode(reply["data"].get<std::string>())->size(), static_cast<size_t>(4 * MiB));
  EXPECT_EQ(reply["eof"], false);
  EXPECT_FALSE(reply.contains("type"));
}

TEST(ChunkLimitTest, EmptyFileIsOneFinalEmptyChunk) {
  TempDir dir;
  const nlohmann::json reply =
      AttachmentFile::chunk(refAt(dir.write("empty", "")), 0, std::nullopt, AttachmentFile::maxBytes);
  // An empty file still gives one reply, with eof already true.
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(reply["data"], "");
  EXPECT_EQ(reply["eof"], true);
}

TEST(ChunkLimitTest, FileOfExactlyTheCapIsHandedOverAndOneByteMoreIsTooLarge) {
  TempDir dir;
  // The sparse file reads as zeros, so the last byte of a file exactly maxBytes long encodes as
  // "AA==".
  const nlohmann::json ok = AttachmentFile::chunk(refAt(dir.sparse("cap.bin", AttachmentFile::maxBytes)),
                                                  AttachmentFile::maxBytes - 1, 1, AttachmentFile::maxBytes);
  EXPECT_EQ(ok["eof"], true);
  EXPECT_EQ(ok["data"], "AA==");

  std::string message;
  const AttachmentRef big = refAt(dir.sparse("over.bin", AttachmentFile::maxBytes + 1), "movie.mov");
  EXPECT_EQ(errorCode([&] { AttachmentFile::chunk(big, 0, std::nullopt, AttachmentFile::maxBytes); }, &message),
            "too_large");
  // Both sizes print as 104.9 MB, since one byte more does not show at one decimal.
  EXPECT_EQ(message, "movie.mov is 104.9 MB; files up to 104.9 MB can be handed over");
}

// The ref has no path, so the attachment counts as not downloaded; the -5 offset shows that this
// check comes before offset validation.
TEST(ChunkErrorTest, NotDownloadedComesBeforeABadOffset) {
  AttachmentRef ref;
  ref.name = "IMG_0001.HEIC";
  ref.kind = "image";
  std::string message;
  EXPECT_EQ(errorCode([&] { AttachmentFile::chunk(ref, -5, std::nullopt, AttachmentFile::maxBytes); }, &message),
            "not_downloaded");
  EXPECT_EQ(message,
            "IMG_0001.HEIC isn't downloaded on this Mac: Messages in iCloud keeps it in the cloud until "
            "someone opens it in Messages on this Mac (or turns off Optimize Storage)");
  // With a recorded byte count the message names the size: 2048 bytes print as "2 KB".
  ref.bytes = 2048;
  EXPECT_EQ(errorCode([&] { AttachmentFile::chunk(ref, 0, std::nullopt, AttachmentFile::maxBytes); }, &message),
            "not_downloaded");
  // The 23 characters cover the name, " (2 KB)" and " is".
  EXPECT_EQ(message.substr(0, 23), "IMG_0001.HEIC (2 KB) is");
}

TEST(ChunkErrorTest, NegativeOffsetIsABadRequest) {
  TempDir dir;
  std::string message;
  EXPECT_EQ(errorCode([&] { AttachmentFile::chunk(refAt(dir.write("f", "abc")), -1, std::nullopt, 100); }, &message),
            "bad_request");
  EXPECT_EQ(message, "offset must be 0 or more");
}

// A missing file is not an error: its size counts as zero and the reply is one empty final chunk.
TEST(ChunkErrorTest, FileWhoseSizeCannotBeReadIsAnEmptyFinalChunk) {
  TempDir dir;
  const nlohmann::json reply =
      AttachmentFile::chunk(refAt(dir.file("gone")), 0, std::nullopt, AttachmentFile::maxBytes);
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(reply["data"], "");
  EXPECT_EQ(reply["eof"], true);
}

// The link points at a readable file, yet the read is refused with "io", and the message names the
// ref's name rather than the path.
TEST(ChunkErrorTest, LinkSwappedInForTheFileIsNotFollowed) {
  TempDir dir;
  dir.write("secret", "0123456789");
  std::filesystem::create_symlink(dir.file("secret"), dir.file("swapped"));
  std::string message;
  EXPECT_EQ(errorCode([&] { AttachmentFile::chunk(refAt(dir.file("swapped"), "a.txt"), 0, std::nullopt, 100); },
                      &message),
            "io");
  EXPECT_EQ(message, "couldn't open a.txt");
}

// A file that yields fewer bytes than its size says, as one that shrinks between the size check
// and the read: sysfs attributes report 4096 bytes and hold a few.
std::optional<std::string> shortFile() {
  // A candidate that is missing, not a regular file, or under 100 bytes by stat is passed over;
  // when none qualifies, the test is skipped.
  for (const char* p : {"/sys/class/net/lo/mtu", "/sys/kernel/mm/transparent_hugepage/enabled",
                        "/sys/devices/system/cpu/online", "/sys/kernel/kexec_loaded"}) {
    struct stat st {};
    if (::stat(p, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 100) continue;
    std::ifstream in(p);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Attachment paths arrive resolved; sysfs paths pass through links.
    if (!content.empty() && static_cast<off_t>(content.size()) < st.st_size / 2)
      return std::filesystem::canonical(p).string();
  }
  return std::nullopt;
}

TEST(ChunkShrinkTest, ShortReadEndsTheFileSoAClientCannotLoopOnEmptyChunks) {
  const std::optional<std::string> path = shortFile();
  if (!path) GTEST_SKIP() << "no file here reads shorter than its size";
  const AttachmentRef ref = refAt(*path);
  const nlohmann::json first = AttachmentFile::chunk(ref, 0, std::nullopt, AttachmentFile::maxBytes);
  // The first chunk holds fewer bytes than "bytes" reports, yet eof is already set.
  EXPECT_LT(base64Decode(first["data"].get<std::string>())->size(), first["bytes"].get<size_t>());
  EXPECT_EQ(first["eof"], true);
  // Where the content stopped but the recorded size goes on: empty, and the end.
  const nlohmann::json later = AttachmentFile::chunk(ref, 200, std::nullopt, AttachmentFile::maxBytes);
  EXPECT_EQ(later["data"], "");
  EXPECT_EQ(later["eof"], true);
}

}  // namespace
}  // namespace messagesd
