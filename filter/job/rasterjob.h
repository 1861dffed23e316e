// The raster side of a job run inside the calling process: from an open raster stream to the
// PJL trailer, with the job's copies, through the page loop and the output channel, without a
// converter, status reporting or an exit of the process. The harnesses (fuzzing, whole-job
// checks) drive the page loop through it; the spooler's filter runs the same steps in runJob.
#pragma once

#include <cups/raster.h>

#include <cstdint>

struct RasterJob {
  const char* title = "";
  const char* user = "";
  const char* options = "";  // the job's options text, as the spooler passes it
  int32_t copies = 1;        // the copies argument as a number
  int outputFd = 1;          // where the job stream goes
};

// Prints the raster stream as one job and leaves every thread stopped and every buffer released,
// so that it can run again in the same process. Pages are checked as in a spooler job (against
// the largest medium of the PPD named by the PPD variable); a stream without a printable first
// page gives the closed empty job described with the printer's values. Returns 0 after a
// completed job, the output's error number when writing failed, EINVAL when a page was refused,
// ENOMEM when memory ran short before the job began.
int printRaster(cups_raster_t* raster, const RasterJob& job);
