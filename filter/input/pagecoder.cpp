// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pagecoder.h"

#include <algorithm>

#include "filter/input/rasterrows.h"

void setUpPageCoder(PageCoder* c, const PageGeometry& geometry, bool colour, bool mirror) {
  c->geometry = geometry;
  c->geometry.rowBuffer = nullptr;
  c->geometry.rowBufferBytes = 0;
  c->colour = colour;
  c->mirror = mirror;
  c->coder = makeBandCoder(geometry.lineBytes, geometry.bytesPerPixel, colour);
  c->band.assign(geometry.imageBytes, 0xFF);
  c->bandCapacity = codedCapacity(*c->coder);
  c->coded.reset(new uint8_t[size_t{kBandsPerImage} * c->bandCapacity]);
}

uint32_t codeRasterPage(PageCoder* c, cups_raster_t* raster, const cups_page_header2_t& header,
                        std::vector<std::vector<uint8_t>>* images) {
  const PageGeometry& g = c->geometry;
  if (c->rowBuffer.size() < header.cupsBytesPerLine) c->rowBuffer.resize(header.cupsBytesPerLine);
  images->clear();
  std::vector<CodedBand> bands;
  bool rasterEnded = false;
  uint32_t rowsRead = header.cupsHeight;  // until the raster ends early
  uint32_t firstRow = 0;                  // of the image being gathered
  for (uint32_t startRow = 0; startRow < g.pixHt; startRow += kBandRows) {
    for (uint32_t b = 0; b < kBandRows; b++) {
      const bool endedBefore = rasterEnded;
      rasterEnded = !layRasterRow(raster, g, header, c->mirror, startRow + b, rasterEnded,
                                  c->band.data() + size_t{b} * g.lineBytes, c->rowBuffer.data());
      if (rasterEnded && !endedBefore) rowsRead = startRow + b;
    }
    const uint32_t index = (startRow / kBandRows) % kBandsPerImage;
    if (index == 0) {
      bands.clear();
      firstRow = startRow;
    }
    uint8_t* out = c->coded.get() + size_t{index} * c->bandCapacity;
    bands.push_back({out, codeBand(c->coder.get(), c->band.data(), index, c->colour, out)});
    if (index + 1 < kBandsPerImage && startRow + kBandRows < g.pixHt) continue;
    images->emplace_back();
    assembleImage(&images->back(), firstRow, g.lineBytes / g.bytesPerPixel, bands);
    // The page may wait for its turn: its images keep no room beyond their bytes, which are what
    // the bound on waiting pages counts.
    images->back().shrink_to_fit();
  }
  return rasterEnded ? rowsRead : readPastPage(raster, g, header, c->rowBuffer.data());
}
