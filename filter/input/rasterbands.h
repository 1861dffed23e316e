// SPDX-License-Identifier: Apache-2.0
// Raster pages laid into the bands of the job's layout, 8 rows at a time, whichever converter
// rendered them: each band is coded on the laying thread when that is quicker than handing it on
// (a white band is its position's coded white band), and a page that a cancel gives up ends at
// its next band.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <vector>

#include "filter/output/bandcoder.h"
#include "filter/output/bandlayout.h"

// Where the bands of a page go as they are laid.
class BandTarget {
 public:
  // Room for band `indexInImage` of its image: its lines and its coded data.
  virtual BandSlot* takeBand(uint32_t indexInImage) = 0;
  // The band in the room taken last is laid, and coded when `coded`.
  virtual void putBand(bool coded) = 0;
  // A cancel gave the page up before page row `row`, at a band's start.
  virtual void giveUpPage(uint32_t row) = 0;
  // Codes the bands coded on the laying thread.
  virtual BandCoder* coder() = 0;
  // True when the laying thread codes every band; else marked bands are left to other threads.
  virtual bool codesEveryBand() const = 0;

 protected:
  ~BandTarget() = default;
};

// What laying a page gave.
struct LaidPage {
  uint32_t rowsRead;  // the page's raster rows read: its height unless the raster ended within it
  bool givenUp;       // a cancel gave the page up
};

// Lays the page whose header `header` has just been read from `raster` into the bands of
// `layout`, every row mirrored when `mirror` is set, and hands the bands to `target`. A raster
// that ends early leaves the rest of the page white, so that every page has all of its bands.
// `rowBuffer` holds a raster row longer than a band line. After a cancel a page the printer has
// not begun is given up at its next band.
LaidPage layPageBands(cups_raster_t* raster, const BandLayout& layout,
                      const cups_page_header2_t& header, bool mirror,
                      std::vector<uint8_t>* rowBuffer, BandTarget* target);

// Lays raster row `r` of the page of `header` into a band line of `layout`, mirrored when asked.
// A raster row longer than the band line is cut at the line's end (it is read through
// `rowBuffer`, which holds a whole raster row), a shorter one is followed by white; rows the
// raster does not have are white. Returns false once the raster has ended.
bool layRasterRow(cups_raster_t* raster, const BandLayout& layout,
                  const cups_page_header2_t& header, bool mirror, uint32_t r, bool rasterEnded,
                  uint8_t* line, uint8_t* rowBuffer);
// Reads past the rows of the page of `header` beyond the layout's page rows, so that the next
// page header is found. The rows of the page read in all: the page's height unless the raster
// ended within it.
uint32_t readPastPage(cups_raster_t* raster, const BandLayout& layout,
                      const cups_page_header2_t& header, uint8_t* rowBuffer);

// Swaps the pixel of `size` bytes at byte offset `start` with the one at `end`, moving inwards
// until they meet: reverses the pixel order between the two offsets.
void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size);
