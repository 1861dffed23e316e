// SPDX-License-Identifier: Apache-2.0
#include "app/deviceavailability.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr const char* kWaitingMessage = "Waiting for the printer: its device cannot be opened.";

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<pappl_printer_t*> printers;
  std::set<pappl_printer_t*> shownOffline;
  // The jobs marked as waiting, by printer: a job may end before the next look sees the device
  // open, and is unmarked all the same.
  std::map<pappl_printer_t*, std::set<int>> markedJobs;
  pappl_printer_t* inUse = nullptr;  // the printer the thread is looking at
  bool running = false;
};

// Kept to the process' end with its thread, which touches no printer once none is watched.
Watch& watch() {
  static Watch* instance = new Watch;
  return *instance;
}

// Marks the printer's processing job as waiting for the device; `data` gathers the job ids.
void markProcessingJob(pappl_job_t* job, void* data) {
  if (papplJobGetState(job) != IPP_JSTATE_PROCESSING) return;
  papplJobSetReasons(job, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
  papplJobSetMessage(job, "%s", kWaitingMessage);
  static_cast<std::set<int>*>(data)->insert(papplJobGetID(job));
}

// What a job's message says once it no longer waits, by its state.
const char* stateMessage(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PROCESSING:
      return "Job printing.";
    case IPP_JSTATE_COMPLETED:
      return "Job completed.";
    case IPP_JSTATE_CANCELED:
      return "Job canceled.";
    case IPP_JSTATE_ABORTED:
      return "Job aborted.";
    default:
      return "Job pending.";
  }
}

// A marked job no longer waits, whether it is printing or has ended since.
void unmarkJob(pappl_job_t* job) {
  papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
  if (const char* message = papplJobGetMessage(job); message && !strcmp(message, kWaitingMessage))
    papplJobSetMessage(job, "%s", stateMessage(papplJobGetState(job)));
}

// A printer stopped with a job processing is one whose device PAPPL cannot open: a printer
// paused by its administrator stops only once its current job has ended.
bool waitsForDevice(pappl_printer_t* printer) {
  if (papplPrinterGetState(printer) != IPP_PSTATE_STOPPED) return false;
  bool processing = false;
  papplPrinterIterateActiveJobs(
      printer,
      [](pappl_job_t* job, void* data) {
        *static_cast<bool*>(data) |= papplJobGetState(job) == IPP_JSTATE_PROCESSING;
      },
      &processing, 1, 0);
  return processing;
}

void look(Watch& w, pappl_printer_t* printer) {
  const bool waiting = waitsForDevice(printer);
  bool shown;
  {
    std::lock_guard lock(w.mutex);
    shown = w.shownOffline.count(printer) != 0;
  }
  if (waiting == shown) return;
  papplPrinterSetReasons(printer, waiting ? PAPPL_PREASON_OFFLINE : PAPPL_PREASON_NONE,
                         waiting ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE);
  std::set<int> jobs;
  if (waiting) {
    papplPrinterIterateActiveJobs(printer, markProcessingJob, &jobs, 1, 0);
  } else {
    std::lock_guard lock(w.mutex);
    jobs.swap(w.markedJobs[printer]);
  }
  if (!waiting)
    for (int id : jobs)
      if (pappl_job_t* job = papplPrinterFindJob(printer, id)) unmarkJob(job);
  std::lock_guard lock(w.mutex);
  if (waiting) {
    w.shownOffline.insert(printer);
    w.markedJobs[printer].insert(jobs.begin(), jobs.end());
  } else {
    w.shownOffline.erase(printer);
    w.markedJobs.erase(printer);
  }
}

[[noreturn]] void run(Watch& w) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.changed.wait_for(lock, std::chrono::seconds(1));
    const std::vector<pappl_printer_t*> printers(w.printers.begin(), w.printers.end());
    for (pappl_printer_t* printer : printers) {
      if (!w.printers.count(printer)) continue;  // deleted meanwhile
      w.inUse = printer;
      lock.unlock();
      look(w, printer);
      lock.lock();
      w.inUse = nullptr;
      w.changed.notify_all();
    }
  }
}

}  // namespace

void watchDeviceAvailability(pappl_printer_t* printer) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.printers.insert(printer);
  if (!w.running) std::thread(run, std::ref(w)).detach();
  w.running = true;
}

void unwatchDeviceAvailability(pappl_printer_t* printer, pappl_pr_driver_data_t* /*data*/) {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  w.printers.erase(printer);
  w.shownOffline.erase(printer);
  w.markedJobs.erase(printer);
  w.changed.wait(lock, [&] { return w.inUse != printer; });
}

// PAPPL 1.3 adds "paused" to the reasons of every stopped printer, and a printer waiting for its
// device is stopped: beside "offline" it would tell an operator that someone paused it. PAPPL
// sets that value with libcups's ippSetString, which comes here first.
extern "C" int ippSetString(ipp_t* ipp, ipp_attribute_t** attr, int element, const char* value) {
  using SetString = int (*)(ipp_t*, ipp_attribute_t**, int, const char*);
  static const auto libcups = reinterpret_cast<SetString>(dlsym(RTLD_NEXT, "ippSetString"));
  if (attr && *attr && value && !strcmp(value, "paused") &&
      !strcmp(ippGetName(*attr) ? ippGetName(*attr) : "", "printer-state-reasons") &&
      ippContainsString(*attr, "offline"))
    return 1;
  return libcups ? libcups(ipp, attr, element, value) : 0;
}
