// SPDX-License-Identifier: Apache-2.0
#include "filter/output/bandlayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "filter/state/jobstate.h"

// Derives the sizes that a job's bands are stored and coded with. jobBandLayout fills in a missing
// pixel format in the caller's header, chooses the width, rounds the rows up and tests the size in
// 64 bits before makeBandLayout multiplies in 32 bits. A direct caller of makeBandLayout gets no
// such test.
BandLayout makeBandLayout(uint32_t width, uint32_t bytesPerPixel, uint32_t pageRows, bool color) {
  const uint32_t lineBytes = width * bytesPerPixel;
  return {bytesPerPixel, width, pageRows, lineBytes, kBandRows * lineBytes, color};
}

BandLayout jobBandLayout(cups_page_header2_t* header, const JobSetting& settings) {
  if (header->cupsBitsPerPixel == 0) {
    header->cupsBitsPerPixel = header->cupsColorSpace == 0 ? 8 : 24;
    header->cupsBitsPerColor = 8;
  }
  const uint32_t bytesPerPixel = std::max(1u, header->cupsBitsPerPixel / 8);
  uint32_t width;
  if (settings.paperSizeType == 3) {
    width = static_cast<uint32_t>(std::max(settings.paddedPixW, 0));
    fprintf(stderr, "customPixWid=%d ", width);
  } else {
    // Rounds up to a multiple of 16: 2550 becomes 2560, and 2560 stays.
    width = (header->cupsWidth + 15) & ~15u;
    fprintf(stderr, "pixWid=%d ", width);
  }
  const uint32_t pageRows = (header->cupsHeight + 7) & ~7u;
  fprintf(stderr, "pixHt=%d\n", pageRows);
  // A page whose bands (with their type planes, ten at a time) would not fit 32-bit sizes
  // cannot be printed.
  const uint64_t blockBytes = 24 + uint64_t{kBandRows} * width * (bytesPerPixel + 1);
  // At 2560 pixels of 3 bytes, blockBytes is 24 + 8 * 2560 * 4 = 81944, and ten of them fit
  // easily.
  if (blockBytes * 10 > UINT32_MAX) {
    errno = ENOMEM;
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  return makeBandLayout(width, bytesPerPixel, pageRows, settings.isColor != 0);
}
