#include "hdc/hdc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Writes one chunk to the output descriptor. Interrupted and would-block writes are retried; any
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

// Moves the ring's content to the output whenever more than the threshold waits.
void print_thread() {
  while (running()) {
    const bool due = waitUntil(
        [] {
          return cbufferGetAvailableBytes(&hdcContext.ring) >
                 hdcContext.flushThreshold.load(std::memory_order_acquire);
        },
        running);
    if (!due) return;
    const uint32_t chunk = cbufferGetAvailableBytes(&hdcContext.ring);
    auto* block = static_cast<uint8_t*>(std::malloc(chunk));
    if (!block) {
      perror("ERROR: Unable to allocate memory");
      qpSleep(kPollInterval);
      continue;
    }
    hdcContext.chunkInFlight.store(true, std::memory_order_release);
    cbufferReadBytes(&hdcContext.ring, block, chunk);
    write_bytes(block, chunk);  // after a write failure the chunk is dropped
    hdcContext.chunkInFlight.store(false, std::memory_order_release);
    std::free(block);
  }
}

}  // namespace

bool hdcInitialize(uint32_t capacity, uint32_t flushThreshold) {
  const bool created = cbufferCreate(&hdcContext.ring, capacity);
  hdcContext.flushThreshold.store(flushThreshold, std::memory_order_release);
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
  const bool room = waitUntil([&] { return cbufferGetAvailableSpace(ring) >= count; }, outputWorks);
  if (!room || !outputWorks()) return -1;
  return cbufferWriteBytes(ring, bytes, count) ? count : -1;
}

void hdcWaitUntilEmpty() {
  hdcContext.flushThreshold.store(0, std::memory_order_release);
  waitUntil([] {
    return cbufferIsEmpty(&hdcContext.ring) &&
           !hdcContext.chunkInFlight.load(std::memory_order_acquire);
  });
}

void hdcStopPrintThread() {
  hdcContext.running.store(false, std::memory_order_release);
  if (hdcContext.printThread.joinable()) hdcContext.printThread.join();
}

int hdcWriteError() {
  return hdcContext.writeError.load(std::memory_order_acquire);
}
