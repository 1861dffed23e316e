// SPDX-License-Identifier: Apache-2.0
// Coded pages from several readers leave in document order, and the pages waiting for their turn
// stay within their bound in bytes.
#include "filter/input/pageorder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

CodedPage page(int number, size_t bytes) {
  CodedPage p{};
  p.number = number;
  p.header.cupsWidth = static_cast<unsigned>(number);
  p.images = {std::vector<uint8_t>(bytes / 2, static_cast<uint8_t>(number)),
              std::vector<uint8_t>(bytes - bytes / 2, static_cast<uint8_t>(number))};
  return p;
}

// Waits until `readers` readers wait for room.
void waitForWaitingReaders(PageOrder* order, int readers) {
  std::unique_lock<std::mutex> lock(order->mutex);
  order->changed.wait(lock, [&] { return order->waitingReaders == readers; });
}

TEST(PageOrder, PagesFromSeveralReadersLeaveInDocumentOrder) {
  PageOrder order;
  beginPageOrder(&order, 1, 64 * 1024);
  // Four readers, each with a range of five pages, the last range started first.
  std::vector<std::thread> readers;
  for (int range = 3; range >= 0; range--) {
    readers.emplace_back([&order, range] {
      for (int n = 1 + 5 * range; n <= 5 + 5 * range; n++)
        ASSERT_TRUE(handOverPage(&order, page(n, 1000 + 100 * n)));
    });
  }
  for (int n = 1; n <= 20; n++) {
    CodedPage taken;
    ASSERT_TRUE(takeNextPage(&order, &taken));
    EXPECT_EQ(taken.number, n);
    EXPECT_EQ(taken.header.cupsWidth, static_cast<unsigned>(n));
    EXPECT_EQ(codedBytes(taken), 1000u + 100 * n);
    EXPECT_EQ(taken.images.back().back(), n);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(order.heldBytes, 0u);
}

TEST(PageOrder, PagesAheadOfTheirTurnStayWithinTheBound) {
  PageOrder order;
  beginPageOrder(&order, 1, 10);
  ASSERT_TRUE(handOverPage(&order, page(2, 6)));
  // Page 3 would take the held bytes to 12: its reader waits.
  std::thread third([&order] { EXPECT_TRUE(handOverPage(&order, page(3, 6))); });
  waitForWaitingReaders(&order, 1);
  // The next page to leave is always taken in, however large.
  ASSERT_TRUE(handOverPage(&order, page(1, 50)));
  for (int n = 1; n <= 3; n++) {
    CodedPage taken;
    ASSERT_TRUE(takeNextPage(&order, &taken));
    EXPECT_EQ(taken.number, n);
  }
  third.join();
  // Page 1 joined page 2 at its turn (56 bytes); had page 3 come in beside page 2, the held
  // bytes would have reached 62.
  EXPECT_EQ(order.peakHeldBytes, 56u);
  EXPECT_EQ(order.heldBytes, 0u);
}

TEST(PageOrder, StoppingEndsEveryWait) {
  PageOrder order;
  beginPageOrder(&order, 1, 10);
  ASSERT_TRUE(handOverPage(&order, page(2, 8)));
  std::thread reader([&order] { EXPECT_FALSE(handOverPage(&order, page(3, 8))); });
  std::thread job([&order] {
    CodedPage taken;
    EXPECT_FALSE(takeNextPage(&order, &taken));  // page 1 never comes
  });
  waitForWaitingReaders(&order, 1);
  stopPageOrder(&order);
  reader.join();
  job.join();
  EXPECT_FALSE(handOverPage(&order, page(1, 1)));
  EXPECT_TRUE(order.waiting.empty());
}

}  // namespace
