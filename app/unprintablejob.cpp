// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3 opens a job's device before it looks for the filter of the job's format, and tells
// of the job's start on the job's thread just before. The job's thread notes then a job that
// cannot print, and PAPPL's device open that follows on that thread (wrapped here: the
// executable's definition is the one PAPPL calls) opens /dev/null for it.
#include "app/unprintablejob.h"

#include <dlfcn.h>

#include <cstring>

#include "app/driver.h"

namespace {

// The formats the application prints: its own filters' (PDF, PNG), PAPPL's image and raster
// paths' and the printer's own language, sent as it is.
bool printable(const char* format) {
  const char* formats[] = {"application/pdf",  "image/png", "image/jpeg",
                           "image/pwg-raster", "image/urf", kNativeFormat};
  for (const char* f : formats)
    if (!std::strcmp(format, f)) return true;
  return false;
}

// The name PAPPL opens the device of the job that cannot print with (its job-name, the same
// text, not a copy), noted on the job's thread when the job starts; never read through.
thread_local const char* unprintableJobName = nullptr;

void noteJobStart(pappl_system_t*, pappl_printer_t*, pappl_job_t* job, pappl_event_t event, void*) {
  if (!job || !(event & PAPPL_EVENT_JOB_STATE_CHANGED)) return;
  // Both are read without locks: the job's start holds the job's lock.
  const char* format = papplJobGetFormat(job);
  unprintableJobName = format && !printable(format) ? papplJobGetName(job) : nullptr;
}

}  // namespace

void keepUnprintableJobsFromThePrinter(pappl_system_t* system) {
  papplSystemSetEventCallback(system, noteJobStart, nullptr);
}

extern "C" pappl_device_t* papplDeviceOpen(const char* uri, const char* name,
                                           pappl_deverror_cb_t errorCallback, void* errorData) {
  static const auto real =
      reinterpret_cast<pappl_device_t* (*)(const char*, const char*, pappl_deverror_cb_t, void*)>(
          dlsym(RTLD_NEXT, "papplDeviceOpen"));
  if (name && name == unprintableJobName) {
    unprintableJobName = nullptr;
    return real("file:///dev/null", name, errorCallback, errorData);
  }
  return real(uri, name, errorCallback, errorData);
}
