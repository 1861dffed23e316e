// SPDX-License-Identifier: Apache-2.0
#include "tests/support/rasterfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

// Moves pages between raster files and memory through libcups, one row at a time. Reading collects
// a header and its pixel rows until no further header can be read, and a file that cannot be
// opened gives an empty list. Writing repeats one header and asks `shade` for the value of each
// row.
std::vector<RasterPage> readRasterFile(const std::string& path) {
  std::vector<RasterPage> pages;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return pages;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  RasterPage page;
  while (raster && cupsRasterReadHeader2(raster, &page.header)) {
    const size_t rowBytes = page.header.cupsBytesPerLine;
    page.pixels.assign(rowBytes * page.header.cupsHeight, 0xFF);
    uint32_t row = 0;
    // A row counts when it arrives whole; a page of 40 rows that stops after 20 keeps 20 *
    // rowBytes bytes, while its header still says 40.
    while (row < page.header.cupsHeight &&
           cupsRasterReadPixels(raster, &page.pixels[row * rowBytes], rowBytes) == rowBytes)
      row++;
    page.pixels.resize(row * rowBytes);
    pages.push_back(page);
  }
  if (raster) cupsRasterClose(raster);
  // cupsRasterClose leaves the descriptor open, so it is closed here.
  close(fd);
  return pages;
}

void writeRasterFile(const std::string& path, cups_mode_t mode, const cups_page_header2_t& header,
                     int pages, const std::function<uint8_t(int page, unsigned y)>& shade) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, mode);
  // The library takes a non-const header pointer, hence the copy.
  cups_page_header2_t pageHeader = header;
  std::vector<unsigned char> row(header.cupsBytesPerLine);
  for (int page = 1; page <= pages; ++page) {
    cupsRasterWriteHeader2(raster, &pageHeader);
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      std::fill(row.begin(), row.end(), shade(page, y));
      cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine);
    }
  }
  cupsRasterClose(raster);
  close(fd);
}
