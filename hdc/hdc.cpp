// SPDX-License-Identifier: Apache-2.0
#include "hdc/hdc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hdc/wait.h"

HdcContext hdcContext;

namespace {

// Pause before retrying a write that the descriptor could not take yet.
constexpr std::chrono::microseconds kWriteRetryPause{1000};

bool running() {
  return hdcContext.running.load(std::memory_order_acquire);
}
bool outputWorks() {
  return hdcContext.writeError.load(std::memory_order_acquire) == 0;
}

// Wakes the print thread to look at the ring again.
void ringDoorbell() {
  hdcContext.doorbell.fetch_add(1, std::memory_order_release);
  hdcContext.doorbell.notify_one();
}

// Tells the writers and the drain that the ring has made room.
void reportProgress() {
  hdcContext.progress.fetch_add(1, std::memory_order_release);
  hdcContext.progress.notify_all();
}

// Writes one piece to the output descriptor. Interrupted and would-block writes are retried; any
// other failure (the backend went away) stops all further output and is reported once.
void write_bytes(const uint8_t* block, size_t count) {
  size_t position = 0;
  while (position < count && running() && outputWorks()) {
    const ssize_t written = write(hdcContext.outputFd, block + position, count - position);
    if (written >= 0) {
      position += static_cast<size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      qpSleep(kWriteRetryPause);
      continue;
    }
    const int error = errno;
    fprintf(stderr, "ERROR: Unable to write print data: %s\n", strerror(error));
    hdcContext.writeError.store(error, std::memory_order_release);
  }
}

uint64_t pagesWaiting() {
  return hdcContext.marksPublished.load(std::memory_order_acquire) -
         hdcContext.marksTaken.load(std::memory_order_acquire);
}

// The print thread's place in the job: bytes taken out of the ring so far, and whether it is
// dropping pages after a cancel.
struct PrintPosition {
  uint64_t consumed = 0;
  bool dropping = false;
};

bool noFurtherPage() {
  return (hdcContext.pagesBegun.load(std::memory_order_acquire) & kNoFurtherPage) != 0;
}

// Counts the next page as begun; false when a cancel came first.
bool beginPage() {
  uint64_t begun = hdcContext.pagesBegun.load(std::memory_order_acquire);
  while (!(begun & kNoFurtherPage))
    if (hdcContext.pagesBegun.compare_exchange_weak(begun, begun + 1, std::memory_order_acq_rel))
      return true;
  return false;
}

// The page marks at the next byte to go out: each such page begins now, unless pages are being
// dropped. Returns the offset of the next page mark beyond, if any (UINT64_MAX otherwise).
uint64_t takePageMarks(PrintPosition* at) {
  for (;;) {
    const uint64_t taken = hdcContext.marksTaken.load(std::memory_order_relaxed);
    if (taken == hdcContext.marksPublished.load(std::memory_order_acquire)) return UINT64_MAX;
    PageMark& mark = hdcContext.marks[taken % kPageMarkSlots];
    if (mark.offset > at->consumed) return mark.offset;
    if (!at->dropping && !beginPage()) at->dropping = true;
    if (!at->dropping && outputWorks()) std::fputs(mark.announcement.c_str(), stderr);
    mark.announcement.clear();
    hdcContext.marksTaken.store(taken + 1, std::memory_order_release);
  }
}

// Writes the ring's `count` oldest bytes, or drops them while pages are being dropped, in pieces
// that end at page starts so that each page is announced (or dropped) as its first byte is due.
// The bytes leave the ring only once written.
void sendChunk(uint32_t count, PrintPosition* at) {
  cbuffer* ring = &hdcContext.ring;
  while (count > 0) {
    const uint64_t nextPage = takePageMarks(at);
    uint64_t piece = std::min<uint64_t>(count, nextPage - at->consumed);
    if (at->dropping) {
      const uint64_t closing = hdcContext.pagesEnd.load(std::memory_order_acquire);
      if (at->consumed >= closing) {
        at->dropping = false;
      } else {
        piece = std::min(piece, closing - at->consumed);
      }
    }
    if (!at->dropping) {
      const cbufferPieces pieces = cbufferPeek(ring);
      const uint32_t first = std::min<uint32_t>(pieces.firstCount, piece);
      write_bytes(pieces.first, first);  // after a write failure the bytes are dropped
      write_bytes(pieces.second, static_cast<uint32_t>(piece) - first);
    }
    cbufferDiscard(ring, static_cast<uint32_t>(piece));
    at->consumed += piece;
    count -= static_cast<uint32_t>(piece);
    reportProgress();
  }
}

// Moves the ring's content to the output whenever more than the threshold waits, or whatever
// waits when a flush was asked for.
void print_thread() {
  cbuffer* ring = &hdcContext.ring;
  PrintPosition at;
  for (;;) {
    // The doorbell is read before anything it announces, so no ring between the looks is lost.
    const uint32_t bell = hdcContext.doorbell.load(std::memory_order_acquire);
    if (!running()) return;
    const bool flush = hdcContext.flushRequested.exchange(false, std::memory_order_acq_rel);
    const uint32_t waiting = cbufferGetAvailableBytes(ring);
    if (waiting == 0 || (!flush && waiting <= hdcContext.flushThreshold.load())) {
      hdcContext.doorbell.wait(bell, std::memory_order_acquire);
      continue;
    }
    sendChunk(waiting, &at);
  }
}

}  // namespace

bool hdcInitialize(uint32_t capacity, uint32_t flushThreshold) {
  const bool created = cbufferCreate(&hdcContext.ring, capacity);
  hdcContext.flushThreshold.store(flushThreshold, std::memory_order_release);
  hdcContext.flushRequested.store(false, std::memory_order_release);
  hdcContext.writeError.store(0, std::memory_order_release);
  hdcContext.appended.store(0, std::memory_order_release);
  hdcContext.marksPublished.store(0, std::memory_order_release);
  hdcContext.marksTaken.store(0, std::memory_order_release);
  hdcContext.pagesBegun.store(0, std::memory_order_release);
  hdcContext.pagesEnd.store(UINT64_MAX, std::memory_order_release);
  return created;
}

void hdcStartPrintThread(void* /*param*/) {
  hdcContext.running.store(true, std::memory_order_release);
  hdcContext.printThread = std::thread(print_thread);
}

int64_t hdcWrite(const uint8_t* bytes, uint32_t count) {
  cbuffer* ring = &hdcContext.ring;
  if (!ring->storage || count > ring->capacity) {
    fprintf(stderr, "DEBUG: hdcWrite of %u bytes cannot fit the output buffer of %u bytes\n", count,
            ring->capacity);
    return -1;
  }
  for (;;) {
    const uint32_t seen = hdcContext.progress.load(std::memory_order_acquire);
    if (!outputWorks()) return -1;
    if (cbufferGetAvailableSpace(ring) >= count) break;
    hdcFlush();  // a full ring is due for writing whatever the threshold
    hdcContext.progress.wait(seen, std::memory_order_acquire);
  }
  if (!cbufferWriteBytes(ring, bytes, count)) return -1;
  hdcContext.appended.fetch_add(count, std::memory_order_acq_rel);
  if (cbufferGetAvailableBytes(ring) > hdcContext.flushThreshold.load(std::memory_order_acquire))
    ringDoorbell();
  return count;
}

void hdcFlush() {
  hdcContext.flushRequested.store(true, std::memory_order_release);
  ringDoorbell();
}

void hdcWaitUntilEmpty() {
  hdcContext.flushThreshold.store(0, std::memory_order_release);
  for (;;) {
    const uint32_t seen = hdcContext.progress.load(std::memory_order_acquire);
    if (cbufferIsEmpty(&hdcContext.ring)) return;
    ringDoorbell();
    hdcContext.progress.wait(seen, std::memory_order_acquire);
  }
}

void hdcBeginPage(std::string announcement) {
  const auto mayWait = [] { return running() && outputWorks() && !noFurtherPage(); };
  if (pagesWaiting() >= kPagesAheadOfPrinter && mayWait()) {
    hdcFlush();  // the waiting pages go out whatever the threshold
    waitUntil([] { return pagesWaiting() < kPagesAheadOfPrinter; }, mayWait);
  }
  // The print thread takes marks only when it writes or drops bytes; without it there is no room
  // for more than the slots hold.
  if (!waitUntil([] { return pagesWaiting() < kPageMarkSlots; }, running)) return;
  const uint64_t published = hdcContext.marksPublished.load(std::memory_order_relaxed);
  PageMark& mark = hdcContext.marks[published % kPageMarkSlots];
  mark.offset = hdcContext.appended.load(std::memory_order_acquire);
  mark.announcement = std::move(announcement);
  hdcContext.marksPublished.store(published + 1, std::memory_order_release);
}

void hdcDropUnbegunPages() {
  hdcContext.pagesBegun.fetch_or(kNoFurtherPage, std::memory_order_acq_rel);
}

bool hdcPrinterHasBegunLastPage() {
  const uint64_t begun = hdcContext.pagesBegun.load(std::memory_order_acquire) & ~kNoFurtherPage;
  return begun >= hdcContext.marksPublished.load(std::memory_order_acquire);
}

void hdcEndPages() {
  hdcContext.pagesEnd.store(hdcContext.appended.load(std::memory_order_acquire),
                            std::memory_order_release);
}

void hdcStopPrintThread() {
  hdcContext.running.store(false, std::memory_order_release);
  ringDoorbell();
  if (hdcContext.printThread.joinable()) hdcContext.printThread.join();
}

int hdcWriteError() {
  return hdcContext.writeError.load(std::memory_order_acquire);
}
