// SPDX-License-Identifier: Apache-2.0
// The image thread of the job, the band thread pool's coding and sending threads: started for the
// first page that needs them, live or replayed, and stopped once after the last.
#pragma once

#include <atomic>

// The coding threads run while this is set.
extern std::atomic<bool> imageProcessorContext;

// Starts the coding threads unless they run already, and hands their stop to the job's clean-up;
// exits the filter when they cannot be started.
void ensureImageThread();
// Stops the coding threads and waits for them to end.
void stopImageThread();
