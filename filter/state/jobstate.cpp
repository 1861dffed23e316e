// SPDX-License-Identifier: Apache-2.0
#include "filter/state/jobstate.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "filter/state/messages.h"
#include "hdc/hdc.h"
#include "hdc/wait.h"

std::atomic<uint8_t> isTerminated{0};
Connection connection;
const char* connectivityType = "BONJOUR";
std::string copyArg;
std::string ticketArg;
int32_t uncollatedCopies_Prototype = 0;
JobSetting* jobsetting = nullptr;
cups_page_header2_t pageHeader;
cups_page_header2_t firstPageHeader;

namespace {

constexpr std::chrono::microseconds kImageThreadStopLimit = std::chrono::seconds(5);

// Read by the signal handlers, so lock-free slots.
constexpr int kMaxCleanUps = 4;
std::atomic<JobCleanUp> cleanUps[kMaxCleanUps];
std::atomic<void (*)()> imageThreadStop{nullptr};
std::atomic<void (*)()> trailerWriter{nullptr};

std::thread::id jobThread;
std::atomic<bool> jobStreamBegun{false};

// Stops the image thread, but waits at most `limit`: an image thread that failed at the same
// time waits in exitJob and never ends, and it writes nothing more either.
void stopImageThreadWithin(void (*stop)(), std::chrono::microseconds limit) {
  static std::atomic<bool> stopped{false};
  try {
    std::thread([stop] {
      stop();
      stopped.store(true);
    }).detach();
  } catch (const std::system_error&) {
    stop();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  waitUntil([deadline] { return stopped.load() || std::chrono::steady_clock::now() >= deadline; });
}

}  // namespace

int32_t copiesFromArgument(const char* text) {
  const long long copies = std::strtoll(text, nullptr, 10);  // saturates instead of overflowing
  if (copies > kMaxCopies) {
    fprintf(stderr, "WARNING: %lld copies asked for; printing the spooler's limit of %d\n", copies,
            kMaxCopies);
    return kMaxCopies;
  }
  return copies < 0 ? 0 : static_cast<int32_t>(copies);
}

void beginJob(const JobArguments& arguments) {
  jobThread = std::this_thread::get_id();
  isTerminated.store(0, std::memory_order_relaxed);
  collatedFlag_Prototype = 0;
  uncollatedCopies_Prototype = copiesFromArgument(arguments.copies);
  copyArg = arguments.copies;
  ticketArg = arguments.options;
  writeDiagnosticText("ticketArg = " + ticketArg);
}

bool connectedOverUsb() {
  return std::strstr(connectivityType, "USB") != nullptr;
}

void handOverCleanUp(JobCleanUp cleanUp) {
  for (std::atomic<JobCleanUp>& slot : cleanUps) {
    JobCleanUp expected = nullptr;
    if (slot.compare_exchange_strong(expected, cleanUp) || expected == cleanUp) return;
  }
  fputs("ERROR: Too many clean-ups for one job\n", stderr);
  exitJob(ENOSPC);
}

void runCleanUps() {
  for (std::atomic<JobCleanUp>& slot : cleanUps)
    if (const JobCleanUp cleanUp = slot.load()) cleanUp();
}

void handOverImageThreadStop(void (*stop)()) {
  imageThreadStop.store(stop);
}

void handOverTrailerWriter(void (*write)()) {
  trailerWriter.store(write);
}

void markJobStreamBegun(bool begun) {
  jobStreamBegun.store(begun);
}

void exitJob(int status) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();  // another thread is ending the job; the process ends under this one
  }
  runCleanUps();
  if (jobStreamBegun.load() && !hdcWriteError()) {
    // The image thread may be writing a band; on the job's thread it is stopped first, and the
    // image thread itself writes between its elements.
    const auto stop = imageThreadStop.load();
    if (stop && std::this_thread::get_id() == jobThread)
      stopImageThreadWithin(stop, kImageThreadStopLimit);
    hdcEndPages();  // the trailer reaches the printer after a cancel too
    if (const auto writeTrailer = trailerWriter.load()) writeTrailer();
    hdcWaitUntilEmpty();
    hdcStopPrintThread();
  }
  flushMessageWriter();
  // _exit: the job's threads may still run, and their records must not be destroyed under them.
  _exit(status);
}
