#include "core/frame_copies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace lumend {
namespace {

TEST(FrameCopies, CopyHeldSomewhereIsNeverHandedOutAgain) {
  auto copies = FrameCopies::make();
  auto a = copies->take(64);
  auto b = copies->take(64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->bytes.get(), b->bytes.get());
  EXPECT_EQ(a->size, 64u);
  EXPECT_FALSE(a->filled);
  auto held = a;  // as a stripe holds the rows of its last picture
  a.reset();
  auto c = copies->take(64);
  EXPECT_NE(c->bytes.get(), held->bytes.get());
  EXPECT_NE(c->bytes.get(), b->bytes.get());
}

// A copy let go of comes back for the next frame of its size, with the bytes it held, so a
// steady stream takes turns in the same buffers.
TEST(FrameCopies, CopyLetGoOfIsReusedWithItsBytes) {
  auto copies = FrameCopies::make();
  const uint8_t* first;
  {
    auto a = copies->take(32);
    std::memset(a->bytes.get(), 7, 32);
    a->filled = true;
    first = a->bytes.get();
  }
  EXPECT_EQ(copies->spares(), 1);
  auto b = copies->take(32);
  EXPECT_EQ(b->bytes.get(), first);
  EXPECT_TRUE(b->filled);
  EXPECT_EQ(b->bytes[31], 7);
  EXPECT_EQ(copies->spares(), 0);
}

// Taking one spare leaves the others of its size for the frames that follow: two takes in a row
// after two give-backs get both spares back and make no new buffer.
TEST(FrameCopies, TakingASpareKeepsTheOthersOfItsSize) {
  auto copies = FrameCopies::make(2);
  std::set<const uint8_t*> given;
  {
    auto a = copies->take(64);
    auto b = copies->take(64);
    given = {a->bytes.get(), b->bytes.get()};
  }
  ASSERT_EQ(copies->spares(), 2);
  auto c = copies->take(64);
  EXPECT_EQ(copies->spares(), 1);
  auto d = copies->take(64);
  EXPECT_EQ(copies->spares(), 0);
  EXPECT_EQ((std::set<const uint8_t*>{c->bytes.get(), d->bytes.get()}), given);
}

TEST(FrameCopies, KeepsAtMostItsSparesAndDropsThoseOfAnotherSize) {
  auto copies = FrameCopies::make(2);
  {
    auto a = copies->take(16);
    auto b = copies->take(16);
    auto c = copies->take(16);
  }
  EXPECT_EQ(copies->spares(), 2);
  auto d = copies->take(48);  // a new frame size: the old spares are of no more use
  EXPECT_EQ(copies->spares(), 0);
  EXPECT_EQ(d->size, 48u);
  EXPECT_FALSE(d->filled);
}

// The last holder may let go on any thread, and after the pool is gone. Under
// ThreadSanitizer this shows that the next taker's writes do not race with the last
// holder's reads.
TEST(FrameCopies, CopiesMayBeLetGoOfOnOtherThreadsAndOutliveThePool) {
  auto copies = FrameCopies::make();
  auto a = copies->take(4096);
  std::memset(a->bytes.get(), 1, 4096);
  const uint8_t* given = a->bytes.get();
  std::atomic<int> sum{0};
  std::thread reader([held = std::move(a), &sum]() mutable {
    sum = held->bytes[0] + held->bytes[4095];
    held.reset();
  });
  while (copies->spares() == 0) std::this_thread::yield();
  auto b = copies->take(4096);
  EXPECT_EQ(b->bytes.get(), given);
  std::memset(b->bytes.get(), 3, 4096);
  reader.join();
  EXPECT_EQ(sum.load(), 2);
  copies.reset();
  b.reset();  // freed, not given back
}

}  // namespace
}  // namespace lumend
