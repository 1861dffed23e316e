// SPDX-License-Identifier: Apache-2.0
// One job through the filter program: the application runs the built or installed `quillpress`
// filter as a child, exactly as the spooler does, and moves its job stream to the printer
// through PAPPL's device, its alert lines to the printer's state and an IPP cancel to SIGTERM.
#pragma once

#include <pappl/pappl.h>

#include <string>

struct FilterRequest {
  pappl_job_t* job = nullptr;
  pappl_device_t* device = nullptr;
  std::string ppdPath;       // PPD of the printer's model
  std::string options;       // the job's options text (PageSize=A4 ...)
  int copies = 1;            // the copies argument
  std::string documentPath;  // the document as file argument; empty: written to standardInput
  const char* contentType = nullptr;  // CONTENT_TYPE for the filter
  bool countPages = false;            // count the filter's PAGE: lines as impressions
  int impressionsPerPage = 1;         // each page's copies the filter makes itself
};

struct FilterProcess;

// The filter program: QUILLPRESS_FILTER, else the spooler's filter directory.
std::string filterProgram();

// Starts the filter and the thread that moves its output; null (and a job log line) when it
// cannot be started. A filter that makes no progress (it sends nothing and its processes stay
// idle for some seconds while the printer is not holding it up) is ended and its job aborted.
FilterProcess* startFilter(const FilterRequest& request);
// The filter's standard input when no document path was given, else -1.
int filterInput(const FilterProcess* process);
// Kills every running filter with its converters at once (the server is ending).
void killRunningFilters();
// Closes the filter's standard input, waits until its output has reached the device and the
// filter has ended, and frees `process`; true when the filter exited with status 0.
bool finishFilter(FilterProcess* process);
