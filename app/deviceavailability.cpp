#include "app/deviceavailability.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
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
  pappl_printer_t* inUse = nullptr;  // the printer the thread is looking at
  bool running = false;
};

// Kept to the process' end with its thread, which touches no printer once none is watched.
Watch& watch() {
  static Watch* instance = new Watch;
  return *instance;
}

// The printer's processing job, marked or unmarked as waiting for the device.
struct JobMark {
  bool waiting;
  bool found = false;
};

void markProcessingJob(pappl_job_t* job, void* data) {
  JobMark& mark = *static_cast<JobMark*>(data);
  if (papplJobGetState(job) != IPP_JSTATE_PROCESSING) return;
  mark.found = true;
  if (mark.waiting) {
    papplJobSetReasons(job, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
    papplJobSetMessage(job, "%s", kWaitingMessage);
  } else {
    papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
    if (const char* message = papplJobGetMessage(job); message && !strcmp(message, kWaitingMessage))
      papplJobSetMessage(job, "%s", "Job printing.");
  }
}

// A printer stopped with a job processing is one whose device PAPPL cannot open: a printer
// paused by its administrator stops only once its current job has ended.
bool waitsForDevice(pappl_printer_t* printer) {
  if (papplPrinterGetState(printer) != IPP_PSTATE_STOPPED) return false;
  JobMark probe{false};
  papplPrinterIterateActiveJobs(
      printer,
      [](pappl_job_t* job, void* data) {
        static_cast<JobMark*>(data)->found |= papplJobGetState(job) == IPP_JSTATE_PROCESSING;
      },
      &probe, 1, 0);
  return probe.found;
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
  JobMark mark{waiting};
  papplPrinterIterateActiveJobs(printer, markProcessingJob, &mark, 1, 0);
  std::lock_guard lock(w.mutex);
  if (waiting)
    w.shownOffline.insert(printer);
  else
    w.shownOffline.erase(printer);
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
  w.changed.wait(lock, [&] { return w.inUse != printer; });
}
