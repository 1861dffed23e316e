// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterbands.h"

#include <algorithm>
#include <cstring>

#include "filter/output/bandscan.h"
#include "filter/output/pageprogram.h"
#include "filter/state/jobstate.h"
#include "hdc/hdc.h"

namespace {

// After a cancel a page the printer has not begun is given up: it would be dropped.
bool pageGivenUp() {
  return isTerminated.load(std::memory_order_acquire) != 0 && !hdcPrinterHasBegunLastPage();
}

// Codes the band in `slot` on this thread when that is quicker than handing it on: a white band
// is the coded white band of its position, and a nearly white one codes in less time than
// another thread takes to wake up and fetch it. True when the band is coded.
bool codeHereWhenQuicker(BandTarget* target, const BandLayout& layout, BandSlot* slot) {
  const BandContent content = bandContent(slot->pixels, layout.imageBytes);
  if (content == BandContent::White) {
    const std::span<const uint8_t> white = whiteBandCode(target->coder(), slot->indexInImage);
    std::memcpy(slot->coded, white.data(), white.size());
    slot->codedLength = static_cast<uint32_t>(white.size());
    return true;
  }
  if (content == BandContent::Marked && !target->codesEveryBand()) return false;
  slot->codedLength = codeBand(target->coder(), slot->pixels, slot->indexInImage, slot->coded);
  return true;
}

}  // namespace

LaidPage layPageBands(cups_raster_t* raster, const BandLayout& layout,
                      const cups_page_header2_t& header, bool mirror,
                      std::vector<uint8_t>* rowBuffer, BandTarget* target) {
  if (rowBuffer->size() < header.cupsBytesPerLine) rowBuffer->resize(header.cupsBytesPerLine);
  bool rasterEnded = false;
  uint32_t rowsRead = header.cupsHeight;  // until the raster ends early
  for (uint32_t startRow = 0; startRow < layout.pageRows; startRow += kBandRows) {
    if (pageGivenUp()) {
      target->giveUpPage(startRow);
      return {rowsRead, true};
    }
    const uint32_t index = (startRow / kBandRows) % kBandsPerImage;
    BandSlot* slot = target->takeBand(index);
    for (uint32_t b = 0; b < kBandRows; b++) {
      const bool endedBefore = rasterEnded;
      rasterEnded = !layRasterRow(raster, layout, header, mirror, startRow + b, rasterEnded,
                                  slot->pixels + size_t{b} * layout.lineBytes, rowBuffer->data());
      if (rasterEnded && !endedBefore) rowsRead = startRow + b;
    }
    slot->startRow = startRow;
    slot->indexInImage = index;
    slot->lastOfPage = startRow + kBandRows >= layout.pageRows;
    target->putBand(codeHereWhenQuicker(target, layout, slot));
  }
  if (!rasterEnded) rowsRead = readPastPage(raster, layout, header, rowBuffer->data());
  return {rowsRead, false};
}

bool layRasterRow(cups_raster_t* raster, const BandLayout& layout,
                  const cups_page_header2_t& header, bool mirror, uint32_t r, bool rasterEnded,
                  uint8_t* line, uint8_t* rowBuffer) {
  const uint32_t lineBytes = layout.lineBytes;
  const uint32_t rasterBytes = header.cupsBytesPerLine;
  if (rasterEnded || r >= header.cupsHeight) {
    std::memset(line, 0xFF, lineBytes);
    return !rasterEnded;
  }
  const uint32_t copyBytes = std::min(rasterBytes, lineBytes);
  // A row that fits is read straight into its line.
  uint8_t* target = rasterBytes <= lineBytes ? line : rowBuffer;
  if (cupsRasterReadPixels(raster, target, rasterBytes) == 0) {
    std::memset(line, 0xFF, lineBytes);
    return false;
  }
  if (target != line) std::memcpy(line, target, copyBytes);
  std::memset(line + copyBytes, 0xFF, lineBytes - copyBytes);
  if (mirror && lineBytes > 0)
    implement_mirorr_on(line, 0, lineBytes - layout.bytesPerPixel, layout.bytesPerPixel);
  return true;
}

uint32_t readPastPage(cups_raster_t* raster, const BandLayout& layout,
                      const cups_page_header2_t& header, uint8_t* rowBuffer) {
  for (uint32_t r = layout.pageRows; r < header.cupsHeight; r++)
    if (cupsRasterReadPixels(raster, rowBuffer, header.cupsBytesPerLine) == 0) return r;
  return header.cupsHeight;
}

void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size) {
  // Pixels of any size are swapped in place, byte by byte.
  while (start < end) {
    std::swap_ranges(buffer + start, buffer + start + size, buffer + end);
    start += size;
    end -= size;
  }
}
