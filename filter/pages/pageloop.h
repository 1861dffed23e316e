// SPDX-License-Identifier: Apache-2.0
// The page loop: the main thread reads each raster page row by row and lays every 8 rows into a
// band slot of the band thread pool, which codes the bands and sends them in order.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "settings/jobsettings.h"

inline constexpr int kBandRows = 8;

// Page geometry and the main thread's row buffers, fixed from the first page of the job.
struct PageGeometry {
  uint32_t bytesPerPixel;
  uint32_t pixWid;      // band width in pixels, a multiple of 16
  uint32_t pixHt;       // page rows, a multiple of 8
  uint32_t lineBytes;   // pixWid * bytesPerPixel
  uint32_t imageBytes;  // 8 * lineBytes
  uint32_t typeBytes;   // 8 * pixWid
  uint8_t* rowBuffer;   // one raster row as read, when it is longer than a band line
  uint32_t rowBufferBytes;
};

// Fixes the geometry from the first page header and allocates the row buffers and the band
// slots. Exits the filter with an ERROR line when memory is short.
PageGeometry setUpPageGeometry(cups_page_header2_t* header, const JobSetting& settings);
// Releases the row buffers and the band slots.
void releasePageGeometry(PageGeometry* geometry);

struct ParallelConversion;

// Prints every page of the raster stream (and the filter's copies of it), starting with the page
// whose header has been read into the page header record; or, when `parallel` is given, every
// page its converters code. `documentPages` is the page count the document states (0 when it
// states none), for the job's progress.
void runPageLoop(cups_raster_t* raster, ParallelConversion* parallel, PageGeometry* geometry,
                 bool bannerPage, int documentPages);

// Lays raster row `r` of the page of `header` into a band line of the job's layout `g`, mirrored
// when asked. A raster row longer than the band line is cut at the line's end (it is read through
// `rowBuffer`, which holds a whole raster row), a shorter one is followed by white; rows the
// raster does not have are white. Returns false once the raster has ended.
bool layRasterRow(cups_raster_t* raster, const PageGeometry& g, const cups_page_header2_t& header,
                  bool mirror, uint32_t r, bool rasterEnded, uint8_t* line, uint8_t* rowBuffer);
// Reads past the rows of the page of `header` beyond the job's page height, so that the next
// page header is found. The rows of the page read in all: the page's height unless the raster
// ended within it.
uint32_t readPastPage(cups_raster_t* raster, const PageGeometry& g,
                      const cups_page_header2_t& header, uint8_t* rowBuffer);

// Swaps the pixel of `size` bytes at byte offset `start` with the one at `end`, moving inwards
// until they meet: reverses the pixel order between the two offsets.
void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size);
