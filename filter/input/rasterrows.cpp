// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterrows.h"

#include <algorithm>
#include <cstring>

bool layRasterRow(cups_raster_t* raster, const PageGeometry& g, const cups_page_header2_t& header,
                  bool mirror, uint32_t r, bool rasterEnded, uint8_t* line, uint8_t* rowBuffer) {
  const uint32_t rasterBytes = header.cupsBytesPerLine;
  // Nothing is read for these rows, so a page shorter than the layout leaves the stream at its
  // next header, and the result stays true unless the raster had already ended.
  if (rasterEnded || r >= header.cupsHeight) {
    std::memset(line, 0xFF, g.lineBytes);
    return !rasterEnded;
  }
  const uint32_t copyBytes = std::min(rasterBytes, g.lineBytes);
  // A row that fits is read straight into its line.
  uint8_t* target = rasterBytes <= g.lineBytes ? line : rowBuffer;
  if (cupsRasterReadPixels(raster, target, rasterBytes) == 0) {
    // A failed read may leave part of a row behind, so the whole line is made white.
    std::memset(line, 0xFF, g.lineBytes);
    return false;
  }
  if (target != line) std::memcpy(line, target, copyBytes);
  std::memset(line + copyBytes, 0xFF, g.lineBytes - copyBytes);
  // The whole band line is mirrored, so the white after a short row ends up before it. An empty
  // line is skipped because the unsigned end offset would wrap.
  if (mirror && g.lineBytes > 0)
    implement_mirorr_on(line, 0, g.lineBytes - g.bytesPerPixel, g.bytesPerPixel);
  return true;
}

uint32_t readPastPage(cups_raster_t* raster, const PageGeometry& g,
                      const cups_page_header2_t& header, uint8_t* rowBuffer) {
  for (uint32_t r = g.pixHt; r < header.cupsHeight; r++)
    if (cupsRasterReadPixels(raster, rowBuffer, header.cupsBytesPerLine) == 0) return r;
  return header.cupsHeight;
}

void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size) {
  // Pixels of any size are swapped in place, byte by byte.
  while (start < end) {
    // With 12 bytes and 3-byte pixels, offsets 0 and 9 are swapped, then 3 and 6; at 6 and 3 the
    // loop stops.
    std::swap_ranges(buffer + start, buffer + start + size, buffer + end);
    start += size;
    end -= size;
  }
}
