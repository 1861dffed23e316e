// SPDX-License-Identifier: Apache-2.0
// The raster streams the filter reads its pages from: standard input, or a converter's pipe, read
// in large blocks.
#pragma once

#include <cups/raster.h>

#include <cstddef>
#include <memory>

// What the reader of a raster stream has handed to libcups so far: a header read that fails
// without a byte taken and at the stream's end found the end between two pages; any other
// failure is a damaged stream.
struct RasterStreamState {
  unsigned long long delivered;  // bytes handed to libcups
  bool ended;                    // the descriptor has given its end of file
};

// The bytes read from one stream's descriptor and not yet taken by libcups.
struct RasterBlockReader {
  int fd = -1;
  std::unique_ptr<unsigned char[]> block;
  size_t start = 0;
  size_t end = 0;
  RasterStreamState state{};
  cups_raster_t* raster = nullptr;
};

// Opens the job's raster stream on descriptor `fd` for reading. The stream is read a megabyte at
// a time (a pipe is widened to hold as much), so that a converter writing a page in one burst is
// not held up by one small read per raster row.
cups_raster_t* openRasterStream(int fd);

// The same for a stream of its own, read through `reader`, which must outlive the stream: for
// several streams read at once.
cups_raster_t* openRasterStreamWith(int fd, RasterBlockReader* reader);

// The state of `raster` when it is the job's stream that openRasterStream opened last; false
// otherwise.
bool rasterStreamState(const cups_raster_t* raster, RasterStreamState* state);
// True when `raster`, opened with openRasterStream, has been read to its end.
bool rasterStreamEnded(const cups_raster_t* raster);
