// SPDX-License-Identifier: Apache-2.0
#include "hdc/hdc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"

namespace {

// A channel writing into a pipe whose other end a reader thread empties into `received`.
class ChannelTest : public ::testing::Test {
 protected:
  // With `reading` false the pipe is not read until startReading.
  void start(uint32_t capacity, uint32_t threshold, bool reading = true) {
    ASSERT_EQ(pipe(fds), 0);
    hdcInitialize(capacity, threshold);
    hdcContext.outputFd = fds[1];
    if (reading) startReading();
  }
  void startReading() {
    reader = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        received.append(buf, n);
        receivedSize.store(received.size(), std::memory_order_release);
      }
    });
  }
  void finish() {
    close(fds[1]);
    if (!reader.joinable()) startReading();
    reader.join();
    close(fds[0]);
  }
  void TearDown() override {
    cbufferFree(&hdcContext.ring);
    hdcContext.outputFd = 1;
  }
  int fds[2] = {-1, -1};
  std::thread reader;
  std::string received;
  std::atomic<size_t> receivedSize{0};
};

int64_t write(const std::string& s) {
  return hdcWrite(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST_F(ChannelTest, HoldsBytesUntilThresholdThenDrainsEverything) {
  start(1024, 100);
  EXPECT_EQ(write("early"), 5);  // fits before the thread runs
  hdcStartPrintThread(nullptr);
  EXPECT_EQ(write(std::string(90, 'a')), 90);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(receivedSize.load(std::memory_order_acquire), 0u) << "95 bytes are below the threshold";
  EXPECT_EQ(write(std::string(10, 'b')), 10);
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  EXPECT_EQ(received, "early" + std::string(90, 'a') + std::string(10, 'b'));
}

// Polls `done` for up to two seconds.
bool within2s(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A page end lets the bytes of the page go out at once, below the threshold; the bytes written
// after it wait for the threshold again.
TEST_F(ChannelTest, FlushSendsWhatWaitsOnceWithoutTheThreshold) {
  start(1024, 100);
  hdcStartPrintThread(nullptr);
  EXPECT_EQ(write("page"), 4);
  hdcFlush();
  EXPECT_TRUE(within2s([&] { return receivedSize.load(std::memory_order_acquire) == 4; }));
  EXPECT_EQ(write("next"), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(receivedSize.load(std::memory_order_acquire), 4u);
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  EXPECT_EQ(received, "pagenext");
}

// A write that needs room the ring only gets by writing out bytes below the threshold does not
// wait for ever.
TEST_F(ChannelTest, WriteNeedingRoomBelowTheThresholdGoesThrough) {
  start(64, 60);
  hdcStartPrintThread(nullptr);
  EXPECT_EQ(write(std::string(50, 'a')), 50);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write(std::string(30, 'b'));
    written.store(true);
  });
  if (!within2s([&] { return written.load(); })) {
    ADD_FAILURE() << "the write waits for room that never comes";
    _exit(1);  // the writer cannot be stopped
  }
  writer.join();
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  EXPECT_EQ(received, std::string(50, 'a') + std::string(30, 'b'));
}

TEST_F(ChannelTest, WriteLargerThanTheRingIsRefused) {
  start(64, 0);
  hdcStartPrintThread(nullptr);
  FdCapture err;
  EXPECT_EQ(write(std::string(65, 'x')), -1);
  EXPECT_NE(err.finish().find("DEBUG: "), std::string::npos);
  EXPECT_EQ(write(std::string(64, 'y')), 64);
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  EXPECT_EQ(received, std::string(64, 'y'));
}

// The producers and the print thread move 64 MiB through a 1 MiB ring in random-sized writes.
TEST_F(ChannelTest, StreamsManyWritesThroughASmallRingInOrder) {
  constexpr size_t kTotal = 64u << 20;
  start(1u << 20, 64u << 10);
  hdcStartPrintThread(nullptr);
  std::mt19937 rng(3);
  std::vector<uint8_t> piece(1u << 20);
  size_t sent = 0;
  uint8_t next = 0;
  while (sent < kTotal) {
    const uint32_t n =
        static_cast<uint32_t>(std::min<size_t>(rng() % (256u << 10) + 1, kTotal - sent));
    for (uint32_t k = 0; k < n; k++) piece[k] = next++;
    ASSERT_EQ(hdcWrite(piece.data(), n), n);
    sent += n;
  }
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  ASSERT_EQ(received.size(), kTotal);
  size_t bad = 0;
  for (size_t k = 0; k < kTotal; k++)
    bad += static_cast<uint8_t>(received[k]) != static_cast<uint8_t>(k);
  EXPECT_EQ(bad, 0u);
}

void writePage(const char* announcement, char fill, size_t size) {
  hdcBeginPage(announcement);
  write(std::string(size, fill));
}

// A cancel lets the printer finish the page it has begun, and nothing of the pages the channel
// holds behind it; the job's closing still follows. The printer here takes no byte beyond what
// its pipe holds until the cancel, so it has begun only the first page, and the channel holds two
// more before a further page may begin.
TEST_F(ChannelTest, CancelDropsThePagesThePrinterHasNotBegun) {
  start(1u << 20, 0, false);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  FdCapture err;
  hdcStartPrintThread(nullptr);
  write("header");
  writePage("PAGE: 1\n", 'a', 20000);
  writePage("PAGE: 2\n", 'b', 20000);
  writePage("PAGE: 3\n", 'c', 20000);  // may be marked only once page 1 has begun
  hdcDropUnbegunPages();
  writePage("PAGE: 4\n", 'd', 20000);  // the rest of the job after the cancel
  hdcEndPages();
  write("closing");
  startReading();
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  finish();
  EXPECT_TRUE(received == "header" + std::string(20000, 'a') + "closing") << received.size();
  EXPECT_EQ(err.finish(), "PAGE: 1\n");
}

// A cancel before the printer has begun any page drops every page; a cancel while the page the
// printer has begun is still being written lets the whole page through.
TEST_F(ChannelTest, CancelKeepsThePageBegunToItsEnd) {
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "page begun" : "no page begun");
    start(1u << 20, begun ? 0 : 1000);
    FdCapture err;
    hdcStartPrintThread(nullptr);
    write("header");
    if (!begun) hdcDropUnbegunPages();
    hdcBeginPage("PAGE: 1\n");
    write(std::string(500, 'a'));
    if (begun) {
      EXPECT_TRUE(within2s([&] { return receivedSize.load(std::memory_order_acquire) > 6; }));
      hdcDropUnbegunPages();
    }
    write(std::string(500, 'a'));
    writePage("PAGE: 2\n", 'b', 500);
    hdcEndPages();
    write("closing");
    hdcWaitUntilEmpty();
    hdcStopPrintThread();
    finish();
    EXPECT_EQ(received, "header" + std::string(begun ? 1000 : 0, 'a') + "closing");
    EXPECT_EQ(err.finish(), begun ? "PAGE: 1\n" : "");
    cbufferFree(&hdcContext.ring);
    received.clear();
    receivedSize.store(0);
  }
}

// When the backend goes away the channel reports it once and refuses further bytes instead of
// retrying forever.
TEST_F(ChannelTest, VanishedReaderStopsOutputWithAnError) {
  ASSERT_EQ(pipe(fds), 0);
  hdcInitialize(1024, 0);
  hdcContext.outputFd = fds[1];
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  FdCapture err;
  hdcStartPrintThread(nullptr);
  EXPECT_EQ(write("lost"), 4);
  hdcWaitUntilEmpty();
  EXPECT_EQ(hdcWriteError(), EPIPE);
  EXPECT_EQ(write("more"), -1);
  hdcStopPrintThread();
  close(fds[1]);
  const std::string text = err.finish();
  EXPECT_NE(text.find("ERROR: Unable to write print data: "), std::string::npos) << text;
  hdcContext.writeError.store(0);
}

}  // namespace
