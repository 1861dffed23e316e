// SPDX-License-Identifier: Apache-2.0
// The raster side of a job, in the phases of the job frame: prepare (first page header, settings,
// band layout), open the stream (output channel, USB status requests, PJL job header, PCL XL
// session), print the pages, close (PCL XL end, PJL trailer, drain). The filter program runs them
// with the process around them; whoever prints a raster stream inside its own process (the raster
// fuzz target, the tests) runs the same phases in the same order, after beginJob and
// checkPrinterDescription. Every thread is stopped and every buffer released at the close, so a
// further job can follow in the same process.
#pragma once

#include <cups/raster.h>

#include "filter/input/pagesource.h"
#include "filter/output/bandlayout.h"

// What the phases of one job share.
struct JobFrame {
  // The job's pages; whoever prints a raster stream of their own sets its raster.
  PageSource pages;
  ppd_file_t* ppd = nullptr;  // the printer's PPD, read once for the job; null without one
  const char* title = "";
  const char* user = "";
  bool bannerPage = false;   // the job is a banner: its first page only, no binding
  int outputFd = 1;          // where the job stream goes
  bool inputFailed = false;  // the converter failed: the job is not reported as printed
  // Set by the phases.
  bool havePage = false;  // the first page passed the checks: the page loop runs
  BandLayout layout{};
  int previousOutputFd = 1;
};

// Reads the first page header into the page header record and checks it, resolves the job
// settings from it and the options argument (from the printer's values when the stream yields no
// printable page), and fixes the page origin and the band layout. Exits the filter with an
// ERROR line when memory is short.
void prepareJob(JobFrame* frame);
// Starts the output channel to the frame's output, writes the USB status requests on a USB
// connection, the PJL job header and the opening of the PCL XL session. From here on a failed job
// closes the stream with the PJL trailer. Exits the filter when the output ring cannot be made.
void openJobStream(JobFrame* frame);
// Prints every page and its copies, then stops the coding threads and releases the band slots
// and the job settings. `documentPages` is the page count the document states (0: none).
void printPages(JobFrame* frame, int documentPages);
// True when the pages were read to the raster's end: the page loop ends early for a banner, a
// SIGTERM, a printer that went away or a refused page; a stream that breaks off inside a page
// has been read to its end. Asked before the raster is closed.
bool rasterReadToEnd(const JobFrame& frame);
// Ends the PCL XL session, writes the PJL trailer, drains the output channel and stops it; a job
// that printed well reports its progress as complete once its last byte is written. Returns the
// job's status: the output's error number when writing failed, EINVAL when a page was refused or
// the raster was damaged, else 0.
int closeJobStream(JobFrame* frame);
