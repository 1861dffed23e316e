// SPDX-License-Identifier: Apache-2.0
// The page loop: the main thread reads each raster page row by row and lays every 8 rows into a
// band slot of the band thread pool, which codes the bands and sends them in order.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "filter/output/bandlayout.h"

struct ParallelConversion;

// Prints every page of the raster stream (and the filter's copies of it), starting with the page
// whose header has been read into the page header record; or, when `parallel` is given, every
// page its converters code. `documentPages` is the page count the document states (0 when it
// states none), for the job's progress.
void runPageLoop(cups_raster_t* raster, ParallelConversion* parallel, PageGeometry* geometry,
                 bool bannerPage, int documentPages);
