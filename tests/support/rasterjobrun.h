// SPDX-License-Identifier: Apache-2.0
// The raster side of a job inside the calling process, as the raster fuzz target and the tests
// run it.
#pragma once

#include <cups/raster.h>

#include "filter/state/jobstate.h"

// Prints `raster` as the filter program prints a raster document: the PPD check, beginJob with
// `arguments`, then prepareJob, openJobStream, printPages and closeJobStream in the program's
// order, with the job stream written to `outputFd`; no converter, no status thread. Returns the
// status the program would exit with.
int printRasterInProcess(cups_raster_t* raster, const JobArguments& arguments, int outputFd);
