// The raster stream the filter reads its pages from: standard input, read in large blocks.
#pragma once

#include <cups/raster.h>

// Opens the raster stream on descriptor `fd` for reading. The stream is read a megabyte at a
// time (a pipe is widened to hold as much), so that a converter writing a page in one burst is
// not held up by one small read per raster row.
cups_raster_t* openRasterStream(int fd);
