// SPDX-License-Identifier: Apache-2.0
// Raster rows laid into the band lines of the job's layout.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "filter/output/bandlayout.h"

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
