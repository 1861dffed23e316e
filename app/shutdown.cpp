// SPDX-License-Identifier: Apache-2.0
#include "app/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "app/filterprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
// How long the cancelled jobs may take to end before the server ends regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(8);

// PAPPL's main loop notes SIGTERM but ends only once no job is busy: the signal is seen here
// too, and the handler PAPPL installed still runs.
std::atomic<bool> terminateSeen{false};
struct sigaction papplHandler {};

void noteTerminate(int signal) {
  terminateSeen.store(true, std::memory_order_release);
  if (papplHandler.sa_handler != SIG_DFL && papplHandler.sa_handler != SIG_IGN)
    papplHandler.sa_handler(signal);
}

// Called in the main loop, after PAPPL has installed its handlers.
void watchTerminate() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = noteTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, &papplHandler);
}

// The jobs being printed; collected first, as PAPPL's iterations hold the locks that
// cancelling takes.
void addIfProcessing(pappl_job_t* job, void* jobs) {
  if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
    static_cast<std::vector<pappl_job_t*>*>(jobs)->push_back(job);
}

void addProcessingJobs(pappl_printer_t* printer, void* jobs) {
  papplPrinterIterateActiveJobs(printer, addIfProcessing, jobs, 1, 0);
}

}  // namespace

void watchShutdown(pappl_system_t* system, const char* statePath) {
  static bool shuttingDown = false;
  static Clock::time_point since;
  watchTerminate();
  if (terminateSeen.load(std::memory_order_acquire) && !papplSystemIsShutdown(system))
    papplSystemShutdown(system);
  if (!papplSystemIsShutdown(system)) return;
  if (!shuttingDown) {
    shuttingDown = true;
    since = Clock::now();
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Shutting down: cancelling the jobs being printed.");
    std::vector<pappl_job_t*> jobs;
    papplSystemIteratePrinters(system, addProcessingJobs, &jobs);
    for (pappl_job_t* job : jobs) papplJobCancel(job);
    return;
  }
  if (Clock::now() - since < kShutdownGrace) return;
  papplLog(system, PAPPL_LOGLEVEL_ERROR,
           "Jobs are still busy %lld seconds after the shutdown: ending the server.",
           static_cast<long long>(kShutdownGrace.count()));
  killRunningFilters();
  papplSystemSaveState(system, statePath);
  _exit(0);
}
