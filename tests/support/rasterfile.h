// SPDX-License-Identifier: Apache-2.0
// Raster files written and read back with libcups, as converters write them.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One raster page: its header and its rows (cupsHeight rows of cupsBytesPerLine bytes).
struct RasterPage {
  cups_page_header2_t header;
  std::vector<uint8_t> pixels;
};

// Every page of the raster file at `path`; a page whose rows end early keeps the rows read.
std::vector<RasterPage> readRasterFile(const std::string& path);

// Writes `pages` pages of `header` to `path` in `mode` (CUPS, PWG or Apple raster); every byte of
// row `y` of page `page` (from 1) is `shade(page, y)`.
void writeRasterFile(const std::string& path, cups_mode_t mode, const cups_page_header2_t& header,
                     int pages, const std::function<uint8_t(int page, unsigned y)>& shade);
