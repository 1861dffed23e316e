// SPDX-License-Identifier: Apache-2.0
#include "hdc/cbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cbufferCreate(&ring, 10)); }
  void TearDown() override { cbufferFree(&ring); }
  cbuffer ring;
};

TEST_F(RingTest, NewRingIsEmptyAndFillsToCapacity) {
  EXPECT_TRUE(cbufferIsEmpty(&ring));
  EXPECT_EQ(cbufferGetAvailableSpace(&ring), 10u);
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 0u);
  uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(cbufferWriteBytes(&ring, ten, 10));
  EXPECT_EQ(cbufferGetAvailableSpace(&ring), 0u);
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 10u);
  EXPECT_FALSE(cbufferWriteBytes(&ring, ten, 1));
  uint8_t back[10];
  ASSERT_TRUE(cbufferReadBytes(&ring, back, 10));
  EXPECT_EQ(0, std::memcmp(ten, back, 10));
  EXPECT_TRUE(cbufferIsEmpty(&ring));
}

TEST_F(RingTest, WriteEndingExactlyAtStorageEndWrapsIndexToZero) {
  uint8_t bytes[11] = {};
  ASSERT_TRUE(cbufferWriteBytes(&ring, bytes, 5));
  ASSERT_TRUE(cbufferReadBytes(&ring, bytes, 5));
  // 6 positions from index 5 to the end of the 11-byte storage.
  ASSERT_TRUE(cbufferWriteBytes(&ring, bytes, 6));
  EXPECT_EQ(ring.writeIndex.load(), 0u);
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 6u);
}

TEST_F(RingTest, WriteAcrossTheEndKeepsByteOrder) {
  uint8_t scratch[8] = {};
  ASSERT_TRUE(cbufferWriteBytes(&ring, scratch, 8));
  ASSERT_TRUE(cbufferReadBytes(&ring, scratch, 8));
  const uint8_t data[7] = {10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(cbufferWriteBytes(&ring, data, 7));  // 3 at the end, 4 from position 0
  EXPECT_EQ(ring.writeIndex.load(), 4u);
  uint8_t back[7];
  ASSERT_TRUE(cbufferReadBytes(&ring, back, 7));
  EXPECT_EQ(0, std::memcmp(data, back, 7));
}

TEST_F(RingTest, ReadOfMoreThanWaitingTakesNothing) {
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_TRUE(cbufferWriteBytes(&ring, four, 4));
  uint8_t back[5];
  EXPECT_FALSE(cbufferReadBytes(&ring, back, 5));
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 4u);
  EXPECT_TRUE(cbufferReadBytes(&ring, back, 0));
  EXPECT_TRUE(cbufferWriteBytes(&ring, four, 0));
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 4u);
}

// The reader can use the waiting bytes where they are: one piece, or two across the end of the
// storage, oldest first; they stay until discarded.
TEST_F(RingTest, PeekShowsWaitingBytesInPlaceUntilDiscarded) {
  struct Case {
    uint32_t before;  // bytes written and read first, to move the indices
    uint32_t count;   // bytes then waiting
    uint32_t firstCount;
  };
  // Storage of 11 positions: from index 7 there are 4 before the end.
  const Case cases[] = {{0, 0, 0}, {0, 10, 10}, {7, 4, 4}, {7, 9, 4}, {10, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.count));
    cbufferFree(&ring);
    ASSERT_TRUE(cbufferCreate(&ring, 10));
    std::vector<uint8_t> scratch(c.before);
    ASSERT_TRUE(cbufferWriteBytes(&ring, scratch.data(), c.before));
    ASSERT_TRUE(cbufferReadBytes(&ring, scratch.data(), c.before));
    std::vector<uint8_t> bytes(c.count);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    ASSERT_TRUE(cbufferWriteBytes(&ring, bytes.data(), c.count));

    const cbufferPieces pieces = cbufferPeek(&ring);
    EXPECT_EQ(pieces.firstCount, c.firstCount);
    ASSERT_EQ(pieces.firstCount + pieces.secondCount, c.count);
    std::vector<uint8_t> seen(pieces.first, pieces.first + pieces.firstCount);
    if (pieces.secondCount)
      seen.insert(seen.end(), pieces.second, pieces.second + pieces.secondCount);
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(cbufferGetAvailableBytes(&ring), c.count) << "peeking takes nothing";

    EXPECT_FALSE(cbufferDiscard(&ring, c.count + 1));
    ASSERT_TRUE(cbufferDiscard(&ring, c.count));
    EXPECT_TRUE(cbufferIsEmpty(&ring));
  }
}

TEST(Ring, WithoutStorageRefusesEverything) {
  cbuffer ring;
  ring.capacity = 10;  // as left by a failed creation
  uint8_t byte = 0;
  EXPECT_EQ(cbufferGetAvailableSpace(&ring), 0u);
  EXPECT_EQ(cbufferGetAvailableBytes(&ring), 0u);
  EXPECT_FALSE(cbufferWriteBytes(&ring, &byte, 1));
  EXPECT_FALSE(cbufferReadBytes(&ring, &byte, 1));
}

TEST(Ring, FreedRingHasNoCapacity) {
  cbuffer ring;
  ASSERT_TRUE(cbufferCreate(&ring, 16));
  cbufferFree(&ring);
  uint8_t byte = 0;
  EXPECT_EQ(ring.capacity, 0u);
  EXPECT_FALSE(cbufferWriteBytes(&ring, &byte, 1));
}

// One writer and one reader move 1 GiB through a small ring in random-sized pieces; every byte
// must arrive once and in order. The stream is a long non-repeating pattern, so a lost, repeated
// or reordered piece shows as a mismatch.
TEST(Ring, TwoThreadsMoveAGibibyteIntact) {
  constexpr uint64_t kTotal = 1ull << 30;
  constexpr uint32_t kCapacity = 64 * 1024;
  // All-or-nothing transfers: pieces of at most half the capacity always let one side go on.
  constexpr uint32_t kMaxPiece = kCapacity / 2;
  constexpr uint32_t kPeriod = 1000003;  // prime, so piece boundaries drift against the pattern
  std::vector<uint8_t> pattern(kPeriod + kCapacity);
  std::mt19937 fill(7);
  for (auto& b : pattern) b = static_cast<uint8_t>(fill());
  for (uint32_t k = 0; k < kCapacity; k++) pattern[kPeriod + k] = pattern[k];

  cbuffer ring;
  ASSERT_TRUE(cbufferCreate(&ring, kCapacity));
  std::thread writer([&] {
    std::mt19937 rng(1);
    uint64_t sent = 0;
    while (sent < kTotal) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rng() % kMaxPiece + 1, kTotal - sent));
      while (!cbufferWriteBytes(&ring, &pattern[sent % kPeriod], n)) std::this_thread::yield();
      sent += n;
    }
  });
  std::mt19937 rng(2);
  std::vector<uint8_t> piece(kCapacity);
  uint64_t received = 0, badPieces = 0;
  while (received < kTotal) {
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(rng() % kMaxPiece + 1, kTotal - received));
    while (!cbufferReadBytes(&ring, piece.data(), n)) std::this_thread::yield();
    badPieces += std::memcmp(piece.data(), &pattern[received % kPeriod], n) != 0;
    received += n;
  }
  writer.join();
  EXPECT_EQ(badPieces, 0u);
  EXPECT_TRUE(cbufferIsEmpty(&ring));
  cbufferFree(&ring);
}

}  // namespace
