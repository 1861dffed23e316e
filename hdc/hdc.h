// The host data channel: every byte of the job passes through one large ring, and a print
// thread moves the ring's content to standard output in big chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "hdc/cbuffer.h"

struct HdcContext {
  std::atomic<bool> running{false};  // set while the print thread is to keep working
  std::thread printThread;
  cbuffer ring;
  std::atomic<uint32_t> flushThreshold{0};  // write only when more than this many bytes wait
  std::atomic<bool> flushRequested{false};  // write whatever waits, however little
  std::atomic<uint32_t> doorbell{0};        // rung when the print thread may have work
  std::atomic<uint32_t> progress{0};        // advanced whenever the ring makes room
  std::atomic<int> writeError{0};           // errno of the write that failed; 0 while output works
  int outputFd = 1;                         // where the job goes: standard output
};

extern HdcContext hdcContext;

// Creates the ring and stores the flush threshold; false when the ring cannot be allocated.
bool hdcInitialize(uint32_t capacity, uint32_t flushThreshold);
// Starts the print thread; `param` is handed to it and not used.
void hdcStartPrintThread(void* param);
// Appends all `count` bytes once there is room; `count` on success, -1 when refused.
int64_t hdcWrite(const uint8_t* bytes, uint32_t count);
// Lets everything waiting go out now, below the threshold too, without waiting for it.
void hdcFlush();
// Lets everything waiting go out and returns once it has been written.
void hdcWaitUntilEmpty();
// Stops the print thread and waits for it to end.
void hdcStopPrintThread();
// The errno of a failed write to the printer, 0 when output works.
int hdcWriteError();
