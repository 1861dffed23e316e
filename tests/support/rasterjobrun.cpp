// SPDX-License-Identifier: Apache-2.0
#include "tests/support/rasterjobrun.h"

#include "filter/job/quillpress.h"
#include "filter/job/rasterjob.h"

// Runs the job steps on a raster that is already open; a failed PPD check returns its status
// before the job begins. `ppd` is declared before `frame`, which borrows its pointer, and so
// outlives it.
int printRasterInProcess(cups_raster_t* raster, const JobArguments& arguments, int outputFd) {
  PpdHandle ppd;
  if (const int status = checkPrinterDescription(&ppd)) return status;
  beginJob(arguments);
  JobFrame frame;
  frame.pages.raster = raster;
  frame.ppd = ppd.get();
  frame.title = arguments.title;
  frame.user = arguments.user;
  frame.outputFd = outputFd;
  prepareJob(&frame);
  openJobStream(&frame);
  printPages(&frame, 0);
  return closeJobStream(&frame);
}
