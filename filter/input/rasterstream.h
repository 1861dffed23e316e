// The raster stream the filter reads its pages from: standard input, read in large blocks.
#pragma once

#include <cups/raster.h>

// Opens the raster stream on descriptor `fd` for reading. The stream is read a megabyte at a
// time (a pipe is widened to hold as much), so that a converter writing a page in one burst is
// not held up by one small read per raster row.
cups_raster_t* openRasterStream(int fd);

// What the reader of a raster stream has handed to libcups so far: a header read that fails
// without a byte taken and at the stream's end found the end between two pages; any other
// failure is a damaged stream.
struct RasterStreamState {
  unsigned long long delivered;  // bytes handed to libcups
  bool ended;                    // the descriptor has given its end of file
};
// The state of `raster` when it is the stream openRasterStream opened last; false otherwise.
bool rasterStreamState(const cups_raster_t* raster, RasterStreamState* state);
// True when `raster`, opened with openRasterStream, has been read to its end.
bool rasterStreamEnded(const cups_raster_t* raster);
