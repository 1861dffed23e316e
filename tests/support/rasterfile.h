// SPDX-License-Identifier: Apache-2.0
// Reading a CUPS raster stream back, as the filter's converter wrote it.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

// One raster page: its header and its rows (cupsHeight rows of cupsBytesPerLine bytes).
struct RasterPage {
  cups_page_header2_t header;
  std::vector<uint8_t> pixels;
};

// Every page of the raster file at `path`; a page whose rows end early keeps the rows read.
std::vector<RasterPage> readRasterFile(const std::string& path);
