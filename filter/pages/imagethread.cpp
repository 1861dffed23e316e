// SPDX-License-Identifier: Apache-2.0
#include "filter/pages/imagethread.h"

#include <cerrno>
#include <cstdio>

#include "filter/state/jobstate.h"
#include "filter/output/bandpool.h"

std::atomic<bool> imageProcessorContext{false};

void ensureImageThread() {
  if (imageProcessorContext.load(std::memory_order_acquire)) return;
  // Set before the threads start, since they run while it is set; later calls then return at the
  // check above.
  imageProcessorContext.store(true, std::memory_order_release);
  handOverImageThreadStop(stopImageThread);
  if (!startBandCoding()) {
    fputs("ERROR: Unable to ran process_image_thread!\n", stderr);
    exitJob(errno);
  }
}

void stopImageThread() {
  // Cleared before the stop call, which waits for the threads; a later ensureImageThread would
  // start them again.
  imageProcessorContext.store(false, std::memory_order_release);
  stopBandCoding();
}
