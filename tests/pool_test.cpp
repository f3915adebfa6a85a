// BlockPool: first-fit serving along the chain, 4-byte rounding, growth,
// dead blocks and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pool.h"
#include "testhooks.h"

namespace {

using frame::BlockPool;

// Builds chained pools and checks each answer against the pool's own cursor, room count and chain
// link, so a wrong choice of block shows even when the returned pointer looks usable. Platform
// hooks make the nth next allocation or lock fail, which steers growth into its failure paths; 0
// disarms them. The fixture supplies one pool, while tests that need several starting states
// create and release their own. Teardown compares the live block count with the one taken before
// the pool existed, so a leak in either kind of pool fails the test.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = BlockPool::create();
    ASSERT_NE(pool_, nullptr);
    start_ = pool_->nextFree;
  }
  void TearDown() override {
    // A failed ASSERT can leave a test before it disarms its hooks, so both are cleared here to
    // keep the failure out of the next test.
    PlatformFailAllocation(0);
    PlatformFailLock(0);
    BlockPool::releaseAll(pool_);
    EXPECT_EQ(PlatformLiveBlocks(), live_) << "the pool left blocks behind";
  }
  // The data block that holds p, by its handle.
  static uint16_t blockOf(const void* p) { return GlobalHandle(p); }

  // Initialised while the fixture is constructed, before SetUp creates the pool, so the pool's own
  // blocks are not part of the baseline.
  const uint32_t live_ = PlatformLiveBlocks();
  BlockPool* pool_ = nullptr;
  uint8_t* start_ = nullptr;
};

TEST_F(PoolTest, FreshPool) {
  EXPECT_NE(start_, nullptr);
  EXPECT_EQ(pool_->bytesLeft, 65536);
  EXPECT_EQ(pool_->next, nullptr);
  EXPECT_EQ(GlobalSize(pool_->blockHandle), 65536u);
  EXPECT_EQ(blockOf(start_), pool_->blockHandle);
  EXPECT_EQ(PlatformLiveBlocks(), live_ + 2);  // the header and its data block
}

TEST_F(PoolTest, RequestsAreRoundedUpToFourBytes) {
  struct Case {
    uint32_t size, consumed;
  };
  // Zero bytes still yield the current pointer but consume nothing; 5 becomes (5 + 3) / 4 * 4 = 8,
  // and 65533 rounds up to exactly fill the block.
  for (Case c : {Case{0, 0}, Case{1, 4}, Case{2, 4}, Case{3, 4}, Case{4, 4}, Case{5, 8},
                 Case{65533, 65536}, Case{65536, 65536}}) {
    SCOPED_TRACE(testing::Message() << "request of " << c.size);
    BlockPool* pool = BlockPool::create();
    ASSERT_NE(pool, nullptr);
    uint8_t* first = pool->nextFree;
    EXPECT_EQ(pool->allocate(c.size), first);
    EXPECT_EQ(pool->nextFree, first + c.consumed);
    EXPECT_EQ(pool->bytesLeft, static_cast<int32_t>(65536 - c.consumed));
    EXPECT_EQ(pool->next, nullptr) << "served from a new block";
    BlockPool::releaseAll(pool);
  }
}

TEST_F(PoolTest, PointersFollowEachOtherFourAligned) {
  uint8_t* expected = start_;
  for (uint32_t size : {1u, 7u, 0u, 12u, 3u, 1000u, 5u, 2u, 0u, 64000u}) {
    auto* p = static_cast<uint8_t*>(pool_->allocate(size));
    ASSERT_EQ(p, expected) << "request of " << size;
    EXPECT_EQ((p - start_) % 4, 0);
    // Mirrors the pool's rounding: these sizes take 65040 bytes in total, leaving 496, so no
    // request needs a second block.
    expected += (size + 3) / 4 * 4;
  }
  EXPECT_EQ(pool_->bytesLeft, 65536 - (expected - start_));
  EXPECT_EQ(pool_->next, nullptr);
}

TEST_F(PoolTest, LargeRequestGetsItsOwnBlockAndEarlierRoomIsStillUsed) {
  // 70000 exceeds the standard 65536 and is already a multiple of 4, so the appended block has
  // that exact size and no room left.
  void* large = pool_->allocate(70000);
  ASSERT_NE(large, nullptr);
  BlockPool* added = pool_->next;
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(GlobalSize(added->blockHandle), 70000u);
  EXPECT_EQ(added->bytesLeft, 0);
  EXPECT_EQ(blockOf(large), added->blockHandle);
  EXPECT_EQ(pool_->bytesLeft, 65536) << "the first block was used";

  // The search starts at the head again, so the untouched first block serves this, leaving 65536 -
  // 100 = 65436.
  void* small = pool_->allocate(100);
  EXPECT_EQ(small, start_);
  EXPECT_EQ(pool_->bytesLeft, 65436);
  EXPECT_EQ(added->next, nullptr);
}

TEST_F(PoolTest, GrowthBlockSizes) {
  struct Case {
    uint32_t fillFirst;  // taken from the first block before
    uint32_t request;
    uint32_t blockSize;  // of the block appended
  };
  // Rounded requests above 65536 set the block's size, as 65537 gives 65540; smaller ones get a
  // standard block. With 65000 taken, 536 bytes remain, too few for 600, and the new block keeps
  // 65536 - 600 = 64936.
  for (Case c : {Case{0, 65537, 65540}, Case{0, 65540, 65540}, Case{0, 200001, 200004},
                 Case{65536, 1, 65536}, Case{65000, 600, 65536}, Case{65532, 65536, 65536}}) {
    SCOPED_TRACE(testing::Message() << c.fillFirst << " taken, then " << c.request);
    BlockPool* pool = BlockPool::create();
    ASSERT_NE(pool->allocate(c.fillFirst), nullptr);
    int32_t firstLeft = pool->bytesLeft;
    uint8_t* firstFree = pool->nextFree;
    void* p = pool->allocate(c.request);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pool->next, nullptr);
    EXPECT_EQ(GlobalSize(pool->next->blockHandle), c.blockSize);
    EXPECT_EQ(blockOf(p), pool->next->blockHandle);
    EXPECT_EQ(pool->next->bytesLeft, static_cast<int32_t>(c.blockSize - (c.request + 3) / 4 * 4));
    EXPECT_EQ(pool->bytesLeft, firstLeft) << "the first block was touched";
    EXPECT_EQ(pool->nextFree, firstFree);
    BlockPool::releaseAll(pool);
  }
}

TEST_F(PoolTest, AllocateZeroedClearsTheRoundedSize) {
  // Non-zero filler proves that the zeros come from the call: 3 * 5 = 15 rounds to 16, and byte 16
  // must keep its 0xFF.
  std::memset(start_, 0xFF, 65536);
  auto* p = static_cast<uint8_t*>(pool_->allocateZeroed(3, 5));
  ASSERT_EQ(p, start_);
  EXPECT_EQ(std::count(p, p + 16, 0), 16);
  EXPECT_EQ(p[16], 0xFF);
  EXPECT_EQ(pool_->bytesLeft, 65536 - 16);

  EXPECT_EQ(pool_->allocateZeroed(0, 7), start_ + 16);
  EXPECT_EQ(start_[16], 0xFF);

  // The product is taken in 32 bits, and a block of its own is cleared whole.
  auto* wide = static_cast<uint8_t*>(pool_->allocateZeroed(300, 301));
  // 300 * 301 = 90300 would wrap to 24764 in 16 bits and fit the first block.
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(GlobalSize(pool_->next->blockHandle), 90300u);
  EXPECT_EQ(std::count(wide, wide + 90300, 0), 90300);
  EXPECT_EQ(pool_->allocateZeroed(0xFFFF, 0xFFFF), nullptr);
  // The oversized product is refused before growth; a failed data block would have left a dead
  // header linked here.
  EXPECT_EQ(pool_->next->next, nullptr);
}

// An appended block whose memory could not be had, or not locked, stays in
// the chain; later requests are served from earlier blocks when they fit and
// fail otherwise, without asking the platform again.
TEST_F(PoolTest, DeadBlockEndsGrowth) {
  for (bool lockFails : {false, true}) {
    SCOPED_TRACE(lockFails ? "data block lock failing" : "data block allocation failing");
    BlockPool* pool = BlockPool::create();
    // Leaves 536 bytes, so the request for 1000 must grow the chain while 500 still fits.
    ASSERT_NE(pool->allocate(65000), nullptr);
    // The appended header is made and locked first, then its data block.
    if (lockFails)
      PlatformFailLock(2);
    else
      PlatformFailAllocation(2);
    EXPECT_EQ(pool->allocate(1000), nullptr);
    // Disarmed before the later requests, so their null results come from the dead block and not
    // from a hook.
    PlatformFailLock(0);
    PlatformFailAllocation(0);
    BlockPool* dead = pool->next;
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->bytesLeft, -1);
    // When the lock fails the data block already exists, and its handle must be kept for release
    // to free it.
    EXPECT_EQ(dead->blockHandle != 0, lockFails);

    uint8_t* room = pool->nextFree;
    EXPECT_EQ(pool->allocate(500), room) << "the first block still serves";
    // Serving 500 left 36 bytes, so both requests below reach the dead block; an unchanged count
    // shows that growth was not attempted.
    const uint32_t allocations = PlatformAllocationCount();
    EXPECT_EQ(pool->allocate(100), nullptr);
    EXPECT_EQ(pool->allocate(70000), nullptr);
    EXPECT_EQ(PlatformAllocationCount(), allocations) << "a new block was tried";
    EXPECT_EQ(dead->next, nullptr);
    BlockPool::releaseAll(pool);
  }
}

TEST_F(PoolTest, DeadFirstBlockServesNothing) {
  for (bool lockFails : {false, true}) {
    SCOPED_TRACE(lockFails ? "lock failing" : "allocation failing");
    // The header is the first allocation and lock in create, so failing the second yields a pool
    // whose first block is dead.
    if (lockFails)
      PlatformFailLock(2);
    else
      PlatformFailAllocation(2);
    BlockPool* pool = BlockPool::create();
    PlatformFailLock(0);
    PlatformFailAllocation(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->bytesLeft, -1);
    const uint32_t allocations = PlatformAllocationCount();
    // Even zero bytes are refused here, unlike on a fresh pool, because bytesLeft is -1 and not 0.
    EXPECT_EQ(pool->allocate(0), nullptr);
    EXPECT_EQ(pool->allocate(4), nullptr);
    EXPECT_EQ(pool->allocateZeroed(2, 2), nullptr);
    EXPECT_EQ(PlatformAllocationCount(), allocations);
    EXPECT_EQ(pool->next, nullptr);
    BlockPool::releaseAll(pool);
  }
}

TEST_F(PoolTest, HeaderFailureGivesNoPoolOrNoBlock) {
  for (bool lockFails : {false, true}) {
    SCOPED_TRACE(lockFails ? "lock failing" : "allocation failing");
    const uint32_t live = PlatformLiveBlocks();
    if (lockFails)
      PlatformFailLock(1);
    else
      PlatformFailAllocation(1);
    EXPECT_EQ(BlockPool::create(), nullptr);
    EXPECT_EQ(PlatformLiveBlocks(), live);

    // An appended header that cannot be had leaves the chain as it was.
    ASSERT_NE(pool_->allocate(static_cast<uint32_t>(pool_->bytesLeft)), nullptr);
    // The first block is now full: the first round took 65536 bytes, the second asks for 0. The
    // next request must therefore append, and failure 1 hits the new header.
    if (lockFails)
      PlatformFailLock(1);
    else
      PlatformFailAllocation(1);
    EXPECT_EQ(pool_->allocate(16), nullptr);
    EXPECT_EQ(pool_->next, nullptr);
    EXPECT_EQ(PlatformLiveBlocks(), live);
    PlatformFailLock(0);
    PlatformFailAllocation(0);
    // Unlike a dead block, a failed header is never linked, so growth can be tried again.
    EXPECT_NE(pool_->allocate(16), nullptr) << "the pool did not recover";
    // Removes the appended block so the second round starts with a single-block chain. The link is
    // cleared afterwards, since release leaves the caller's pointer as it was.
    BlockPool::release(pool_->next, BlockPool::kReleaseHeader);
    pool_->next = nullptr;
  }
}

TEST_F(PoolTest, ReleaseFreesEveryBlockOnce) {
  const uint32_t before = PlatformLiveBlocks();
  uint16_t bystander = GlobalAlloc(GmemFixed, 8);
  ASSERT_NE(pool_->allocate(65536), nullptr);
  ASSERT_NE(pool_->allocate(70000), nullptr);
  ASSERT_NE(pool_->allocate(65537), nullptr);
  ASSERT_NE(pool_->allocate(100), nullptr);
  PlatformFailLock(2);  // a dead block with a data block behind it
  EXPECT_EQ(pool_->allocate(65536), nullptr);
  PlatformFailLock(0);
  // The pool's first two blocks are in the starting count; added are the bystander and four header
  // and data pairs, the dead one included.
  EXPECT_EQ(PlatformLiveBlocks(), before + 1 + 2 * 4);

  BlockPool::releaseAll(pool_);
  // Cleared so that TearDown does not release the same chain twice.
  pool_ = nullptr;
  EXPECT_EQ(PlatformLiveBlocks(), live_ + 1);
  EXPECT_EQ(GlobalSize(bystander), 8u);
  EXPECT_EQ(GlobalFree(bystander), 0);
  BlockPool::release(nullptr, BlockPool::kReleaseHeader);
  BlockPool::release(nullptr, 0);
}

// Without bit 0 the first header stays, without a data block: it serves no
// request, and releasing it later frees only what is still its own.
TEST_F(PoolTest, ReleaseKeepingTheHeader) {
  ASSERT_NE(pool_->allocate(70000), nullptr);
  // Saved before release, because the header may no longer hold the handle afterwards.
  const uint16_t freed = pool_->blockHandle;
  BlockPool::release(pool_, 0);
  EXPECT_EQ(PlatformLiveBlocks(), live_ + 1);
  EXPECT_EQ(pool_->next, nullptr);
  EXPECT_NE(GlobalHandle(pool_), 0) << "the header went";
  EXPECT_EQ(pool_->allocate(16), nullptr) << "served from a freed block";

  // Hand the freed data block's handle to someone else, then release the rest.
  uint16_t other = 0;
  // Handles are 16 bits wide, so the search is bounded by 0x10000 tries. Each non-matching handle
  // is freed at once, and a match is kept, which ends the loop.
  for (uint32_t i = 0; i < 0x10000 && other != freed; ++i) {
    uint16_t h = GlobalAlloc(GmemFixed, 4);
    ASSERT_NE(h, 0);
    if (h == freed)
      other = h;
    else
      GlobalFree(h);
  }
  ASSERT_EQ(other, freed);
  // If the kept header still remembered its old data handle, this call would free the block that
  // now owns that number.
  BlockPool::releaseAll(pool_);
  pool_ = nullptr;
  EXPECT_EQ(GlobalSize(other), 4u) << "another owner's block was freed";
  EXPECT_EQ(GlobalFree(other), 0);
}

}  // namespace
