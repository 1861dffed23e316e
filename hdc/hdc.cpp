#include "hdc/hdc.h"

#include <unistd.h>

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

// Moves the ring's content to the output whenever more than the threshold waits, or whatever
// waits when a flush was asked for. The bytes are written from the ring itself and leave it
// only once written.
void print_thread() {
  cbuffer* ring = &hdcContext.ring;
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
    const cbufferPieces pieces = cbufferPeek(ring);
    write_bytes(pieces.first, pieces.firstCount);  // after a write failure the bytes are dropped
    write_bytes(pieces.second, pieces.secondCount);
    cbufferDiscard(ring, pieces.firstCount + pieces.secondCount);
    reportProgress();
  }
}

}  // namespace

bool hdcInitialize(uint32_t capacity, uint32_t flushThreshold) {
  const bool created = cbufferCreate(&hdcContext.ring, capacity);
  hdcContext.flushThreshold.store(flushThreshold, std::memory_order_release);
  hdcContext.flushRequested.store(false, std::memory_order_release);
  hdcContext.writeError.store(0, std::memory_order_release);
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

void hdcStopPrintThread() {
  hdcContext.running.store(false, std::memory_order_release);
  ringDoorbell();
  if (hdcContext.printThread.joinable()) hdcContext.printThread.join();
}

int hdcWriteError() {
  return hdcContext.writeError.load(std::memory_order_acquire);
}
