// Decoders serve one sender each and are kept for their senders, within the memory bound of the
// whole pool; a failure is remembered only when it was the file's, for what was asked of it; and a
// read whose client has gone leaves its turn at once. The fake decoder plays the decoders
// (tests/probe/fake_decoder.cc): what a file's first word says is what it does.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/attachment_reader.h"
#include "decoder/decoders.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::attachmentRef;
using testing_support::TempDir;

wire::Deadline patient() { return std::chrono::steady_clock::now() + testing::kPatience; }

std::shared_ptr<DecoderPool> fakePool(int size, int ceiling = 0,
                                      std::chrono::milliseconds maxWait = DecoderPool::kMaxWait) {
  return std::make_shared<DecoderPool>(DecoderPool::Options{.program = ZELK_FAKE_DECODER, .size = size,
                                                            .ceiling = ceiling,
                                                            .confinement = Confinement::filterOnly("a fake decoder"),
                                                            .maxWait = maxWait});
}

AttachmentRef from(AttachmentRef ref, const std::string& sender) {
  ref.sender = sender;
  return ref;
}

TEST(DecoderSendersTest, ADecoderServesOneSenderOnly) {
  auto pool = fakePool(2);
  const auto decoderFor = [&](const std::string& sender) {
    std::optional<DecoderPool::Lease> lease = pool->acquire({.sender = sender}, patient());
    return lease ? (*lease)->pid() : 0;
  };
  const pid_t a = decoderFor("handle:a");
  ASSERT_GT(a, 0);
  const pid_t b = decoderFor("handle:b");
  EXPECT_GT(b, 0);
  EXPECT_NE(b, a);  // a's decoder is idle, and still not b's
  EXPECT_EQ(decoderFor("handle:a"), a);
  EXPECT_EQ(decoderFor("handle:b"), b);
  EXPECT_NE(decoderFor("me"), a);
}

// Idle decoders are kept for their senders up to a bound; past it the least recently used goes.
TEST(DecoderSendersTest, IdleLinkDecodersAreBoundedTheLeastRecentlyUsedGoingFirst) {
  auto pool = fakePool(2);
  Decoders decoders(pool);
  const int senders = DecoderPool::kMaxIdleLinkDecoders + 8;
  std::vector<pid_t> first;
  for (int i = 0; i < senders; ++i) {
    const std::string url = "https://example.com/" + std::to_string(i);
    const std::vector<Decoders::LinkPayload> page = {{url, "handle:" + std::to_string(i)}};
    EXPECT_EQ(decoders.linkUrls(page, 2s, testing::kPatience), std::vector<std::optional<std::string>>{url});
    if (i == 0) first = pool->running();
  }
  EXPECT_EQ(pool->started(), static_cast<uint64_t>(senders));
  const std::vector<pid_t> running = pool->running();
  EXPECT_EQ(running.size(), static_cast<size_t>(DecoderPool::kMaxIdleLinkDecoders));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::count(running.begin(), running.end(), first[0]), 0) << "the least recently used is kept";
  // The newest sender's decoder is the one its next page goes to.
  const std::string url = "https://example.com/again";
  const std::vector<Decoders::LinkPayload> again = {{url, "handle:" + std::to_string(senders - 1)}};
  EXPECT_EQ(decoders.linkUrls(again, 2s, testing::kPatience), std::vector<std::optional<std::string>>{url});
  EXPECT_EQ(pool->started(), static_cast<uint64_t>(senders));
}

// Every decoder of every lane, at work, starting or kept idle, counts its memory limit, and
// together they stay within the pool's bound at every moment, whatever runs at once.
TEST(DecoderSendersTest, TheLimitsOfAllDecodersFitTheMemoryBound) {
  TempDir dir;
  auto pool = fakePool(2, 4);
  auto decoders = std::make_shared<Decoders>(pool);
  std::atomic<bool> over{false};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (pool->limitsInUse() > pool->memoryBound()) over = true;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&, i] {
      const std::string sender = "handle:" + std::to_string(i);
      const DecodeSender as(sender);
      const std::string path = dir.write("picture" + std::to_string(i), "well");
      AttachmentReader(nullptr, decoders).read(from(attachmentRef(path, "image", "a.jpg"), sender), std::nullopt);
      decoders->linkUrls(std::vector<std::string_view>{"https://example.com/"}, 2s, testing::kPatience);
      UniqueFd voice(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      decoders->transcribe(voice.get(), "/nonexistent", 5s);
    });
  }
  for (std::thread& t : readers) t.join();
  done = true;
  watcher.join();
  EXPECT_FALSE(over.load()) << pool->memoryBound();
  EXPECT_LE(pool->limitsInUse(), pool->memoryBound());
  // The media lane may reach twice its base whenever the bound has room beside the decoders that
  // exist: lanes that are not running hold it back by nothing.
  EXPECT_EQ(pool->mediaCeiling(), 4);
}

// A read whose time ran out while its decoder was stopped (SIGSTOP), its CPU share unspent, is not
// held against the file: read again, it gives its picture.
TEST(DecoderSendersTest, AReadStoppedPastItsDeadlineWithoutItsCpuIsReadAgain) {
  TempDir dir;
  auto pool = fakePool(1);
  const std::string path = dir.write("photo.jpg", "stall");
  std::thread stopper([&] {
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(path + ".held"); }));
    for (pid_t pid : pool->running()) ::kill(pid, SIGSTOP);
  });
  AttachmentTimeouts quick;
  quick.image = 1s;
  const json stopped = AttachmentReader(nullptr, std::make_shared<Decoders>(pool), quick)
                           .read(attachmentRef(path, "image", "photo.jpg"), std::nullopt);
  stopper.join();
  EXPECT_EQ(stopped.value("note", ""), "Couldn't decode this image.");
  const json again = AttachmentReader(nullptr, std::make_shared<Decoders>(pool)).read(attachmentRef(path, "image", "photo.jpg"), std::nullopt);
  EXPECT_EQ(again.value("images", json::array()).size(), 1u) << again.dump();
}

// A decoder taken along by its zygote's end failed on nothing of the file's: the file is not
// remembered, and is read again in a fresh zygote's decoder, which gives its picture. A decoder that
// crashes on a file is remembered as ever.
TEST(DecoderSendersTest, AZygotesEndIsNotHeldAgainstTheFileWhichIsReadAgain) {
  TempDir dir;
  auto pool = fakePool(1);
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool));
  const std::string path = dir.write("photo.jpg", "stall");
  std::thread killer([&] {
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(path + ".held"); }));
    ::kill(pool->zygotes()[0], SIGKILL);
  });
  const json taken = reader.read(attachmentRef(path, "image", "photo.jpg"), std::nullopt);
  killer.join();
  EXPECT_EQ(taken.value("images", json::array()).size(), 1u) << taken.dump();

  const AttachmentRef crash = attachmentRef(dir.write("crash.jpg", "crash"), "image", "crash.jpg");
  EXPECT_EQ(reader.read(crash, std::nullopt).value("note", ""), "Couldn't decode this image.");
  const uint64_t started = pool->started();
  EXPECT_EQ(reader.read(crash, std::nullopt).value("note", ""), "Couldn't decode this image.");
  EXPECT_EQ(pool->started(), started);
}

// A decoder whose zygote does not tell of its end (stopped here; on a busy machine, slow to reap a
// decoder) may have crashed on the file: its zygote is replaced all the same, though the file is
// not held against it and is read again, in a fresh zygote's decoder, which gives its picture.
TEST(DecoderSendersTest, AnEndItsZygoteDoesNotTellOfStillRetiresTheZygote) {
  TempDir dir;
  auto pool = fakePool(1);
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool));
  const std::string path = dir.write("photo.jpg", "stall");
  std::atomic<bool> untold{false};
  pool->setLog([&](const std::string& line) {
    if (line.find("its zygote did not say how it ended") != std::string::npos) untold = true;
  });
  pid_t silent = 0;
  std::thread crash([&] {
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(path + ".held"); }));
    silent = pool->zygotes()[0];
    ::kill(silent, SIGSTOP);
    for (pid_t decoder : pool->running()) ::kill(decoder, SIGSEGV);
    // Its word now comes too late: the read has given up on it. Left stopped, it would hold up the
    // ending of its spare, whose reaping waits for it.
    EXPECT_TRUE(testing::waitUntil([&] { return untold.load(); }));
    ::kill(silent, SIGCONT);
  });
  const json broken = reader.read(attachmentRef(path, "image", "photo.jpg"), std::nullopt);
  crash.join();
  ASSERT_GT(silent, 0);
  EXPECT_EQ(broken.value("images", json::array()).size(), 1u) << broken.dump();
  EXPECT_TRUE(testing::waitUntil([&] { return pool->zygotes()[0] != silent; }));
}

// A zygote retired for a sender's break: that sender's decoders of it are not kept, neither one
// idle then nor one held then and given back after, and its next decoder comes from a fresh
// zygote; another sender's decoder of it serves that sender on.
TEST(DecoderSendersTest, AZygoteRetiredForASenderKeepsNoneOfItsDecoders) {
  auto pool = fakePool(2);
  std::optional<DecoderPool::Lease> broken = pool->acquire({.sender = "handle:a"}, patient());
  std::optional<DecoderPool::Lease> held = pool->acquire({.sender = "handle:a"}, patient());
  std::optional<DecoderPool::Lease> other = pool->acquire({.sender = "handle:b"}, patient());
  ASSERT_TRUE(broken && held && other);
  const std::shared_ptr<ZygoteProcess> old = (*broken)->zygote();
  ASSERT_TRUE(old && (*held)->zygote() == old && (*other)->zygote() == old);
  const pid_t heldPid = (*held)->pid(), otherPid = (*other)->pid();
  (*broken)->end();
  pool->retire(*broken);
  broken.reset();
  held.reset();
  other.reset();
  EXPECT_EQ(pool->running(), std::vector<pid_t>{otherPid});
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(heldPid, 0) != 0; }));
  std::optional<DecoderPool::Lease> next = pool->acquire({.sender = "handle:a"}, patient());
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->zygote(), old);
  EXPECT_NE((*next)->pid(), heldPid);
}

// Retirements that land between a read's finding its zygote and the fork, once, or again and again
// as crafted content read by several decoders at once brings about: nothing a retired zygote forked
// then is handed out, and the read's decoder comes from a zygote that was never retired.
TEST(DecoderSendersTest, NoDecoderIsHandedOutFromAZygoteRetiredBeforeItForked) {
  for (int landings : {1, 3}) {
    int left = 0;  // retirements still to land, one before each fork
    auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{
        .program = ZELK_FAKE_DECODER, .size = 2, .confinement = Confinement::filterOnly("a fake decoder"),
        .spares = 0, .beforeFork = [&](ZygoteProcess& zygote) {
          if (left > 0 && zygote.retire("handle:a")) --left;
        }});
    std::optional<DecoderPool::Lease> first = pool->acquire({.sender = "handle:a"}, patient());
    ASSERT_TRUE(first) << landings;
    const std::shared_ptr<ZygoteProcess> old = (*first)->zygote();
    left = landings;
    std::optional<DecoderPool::Lease> next = pool->acquire({.sender = "handle:b"}, patient());
    ASSERT_TRUE(next) << landings;
    EXPECT_EQ(left, 0) << landings;
    EXPECT_TRUE(old->retired()) << landings;
    EXPECT_FALSE((*next)->zygote()->retired()) << landings;
  }
}

// A file remembered failed is remembered for what was asked of it: a PDF whose pages could not be
// drawn still gives its text, a video whose frame failed still gives its duration; what failed is
// answered at once after, without a decoder.
TEST(DecoderSendersTest, AFailureIsRememberedForWhatWasAskedOnly) {
  TempDir dir;
  auto pool = fakePool(1);
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool));
  const AttachmentRef pdf = attachmentRef(dir.write("report.pdf", "nodraw"), "pdf", "report.pdf");
  EXPECT_EQ(reader.read(pdf, 1).value("note", ""), "Couldn't open this PDF.");
  const json text = reader.read(pdf, 0);
  EXPECT_EQ(text.value("text", ""), "[page 1]\nfake") << text.dump();
  const uint64_t started = pool->started();
  EXPECT_EQ(reader.read(pdf, 1).value("note", ""), "Couldn't open this PDF.");
  EXPECT_EQ(pool->started(), started);

  const AttachmentRef video = attachmentRef(dir.write("clip.mp4", "nodraw"), "video", "clip.mp4");
  for (int i = 0; i < 2; ++i) {
    const json r = reader.read(video, std::nullopt);
    EXPECT_TRUE(r.contains("seconds")) << i << " " << r.dump();
    EXPECT_FALSE(r.contains("images")) << i << " " << r.dump();
  }
}

// A client that closes its connections while forty of its reads wait (or hold their decoders)
// leaves nothing waiting and nothing decoding: they all answer at once, and its next read is
// served without waiting for any of them.
TEST(DecoderSendersTest, ReadsWhoseClientHasGoneLeaveTheirTurnAtOnce) {
  TempDir dir;
  auto pool = fakePool(2, 0, testing::kPatience);
  auto decoders = std::make_shared<Decoders>(pool);
  struct Client {
    UniqueFd ours, theirs;
  };
  std::vector<Client> clients(40);
  std::vector<std::thread> reads;
  std::atomic<int> answered{0};
  for (size_t i = 0; i < clients.size(); ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    clients[i] = {UniqueFd(pair[0]), UniqueFd(pair[1])};
    const std::string path = dir.write("held" + std::to_string(i), "hang");
    reads.emplace_back([&, i, path] {
      const DecodeClient connection(clients[i].ours.get());
      AttachmentReader(nullptr, decoders).read(from(attachmentRef(path, "image", "a.jpg"), "handle:a"), std::nullopt);
      ++answered;
    });
  }
  // Some hold decoders, the rest wait their turn.
  ASSERT_TRUE(testing::waitUntil([&] { return pool->busy() >= 1; }));
  for (Client& c : clients) c.theirs = UniqueFd();
  for (std::thread& t : reads) t.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_TRUE(testing::waitUntil([&] { return pool->busy() == 0; }));
  // The same sender's next read goes at once: a decoder of its own, nothing ahead of it.
  const json next = AttachmentReader(nullptr, decoders)
                        .read(from(attachmentRef(dir.write("next", "well"), "image", "a.jpg"), "handle:a"), std::nullopt);
  EXPECT_EQ(next.value("images", json::array()).size(), 1u) << next.dump();
}

}  // namespace
}  // namespace messagesd
