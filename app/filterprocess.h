// SPDX-License-Identifier: Apache-2.0
// One job through the filter program: the application runs the built or installed `quillpress`
// filter as a child, exactly as the spooler does, and moves its job stream to the printer
// through PAPPL's device, its alert lines to the printer's state and an IPP cancel to SIGTERM.
// A server running as root runs the filter and its converters as an unprivileged user, as the
// spooler does: they get the document open on their standard input and a temporary folder of
// their own, and the server alone holds the device.
#pragma once

#include <pappl/pappl.h>

#include <string>

struct FilterRequest {
  pappl_job_t* job = nullptr;
  pappl_device_t* device = nullptr;
  std::string ppdPath;       // PPD of the printer's model
  std::string options;       // the job's options text (PageSize=A4 ...)
  int copies = 1;            // the copies argument
  std::string documentPath;  // the document, handed over open; empty: written to filterInput
  const char* contentType = nullptr;  // CONTENT_TYPE for the filter
  bool countPages = false;            // count the filter's PAGE: lines as impressions
  int impressionsPerPage = 1;         // each page's copies the filter makes itself
};

struct FilterProcess;

// The filter program: QUILLPRESS_FILTER, else the spooler's filter directory.
std::string filterProgram();

// The user a server running as root runs the filters as ("lp" unless set); a server running as
// another user runs them as itself and ignores it. False, with `error`, for a user that does
// not exist or is root.
bool setFilterUser(const char* name, std::string* error);

// Starts the filter and the thread that moves its output; null (and a job log line) when it
// cannot be started. A filter that makes no progress (it sends nothing and its processes stay
// idle for some seconds while the printer is not holding it up) is ended and its job aborted.
// A cancelled filter finishes the printer job it has begun; it is killed only once it makes no
// progress, and the printer's connection is given up only once the printer takes no data.
FilterProcess* startFilter(const FilterRequest& request);
// The filter's standard input when no document path was given, else -1.
int filterInput(const FilterProcess* process);
// Kills every running filter with its converters at once and removes their temporary folders
// (the server is ending).
void killRunningFilters();
// Closes the filter's standard input, waits until its output has reached the device and the
// filter has ended, and frees `process`; true when the filter exited with status 0.
bool finishFilter(FilterProcess* process);
