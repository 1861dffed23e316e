// SPDX-License-Identifier: Apache-2.0
#include "filter/output/bandlayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "filter/output/bandpool.h"
#include "filter/state/jobstate.h"

namespace {

[[noreturn]] void failForMemory() {
  perror("ERROR: Unable to allocate memory!");
  exitJob(errno);
}

uint8_t* allocateOrExit(size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (!p) failForMemory();
  return p;
}

}  // namespace

PageGeometry setUpPageGeometry(cups_page_header2_t* header, const JobSetting& settings) {
  if (header->cupsBitsPerPixel == 0) {
    header->cupsBitsPerPixel = header->cupsColorSpace == 0 ? 8 : 24;
    header->cupsBitsPerColor = 8;
  }
  PageGeometry g{};
  g.bytesPerPixel = std::max(1u, header->cupsBitsPerPixel / 8);
  if (settings.paperSizeType == 3) {
    g.pixWid = static_cast<uint32_t>(std::max(settings.paddedPixW, 0));
    fprintf(stderr, "customPixWid=%d ", g.pixWid);
  } else {
    g.pixWid = (header->cupsWidth + 15) & ~15u;
    fprintf(stderr, "pixWid=%d ", g.pixWid);
  }
  g.pixHt = (header->cupsHeight + 7) & ~7u;
  fprintf(stderr, "pixHt=%d\n", g.pixHt);
  // A page whose bands (with their type planes, ten at a time) would not fit 32-bit sizes
  // cannot be printed.
  const uint64_t blockBytes = 24 + uint64_t{kBandRows} * g.pixWid * (g.bytesPerPixel + 1);
  if (blockBytes * 10 > UINT32_MAX) {
    errno = ENOMEM;
    failForMemory();
  }
  g.lineBytes = g.pixWid * g.bytesPerPixel;
  g.imageBytes = kBandRows * g.lineBytes;
  g.typeBytes = kBandRows * g.pixWid;

  g.rowBufferBytes = std::max(header->cupsBytesPerLine, g.lineBytes);
  g.rowBuffer = allocateOrExit(std::max(g.rowBufferBytes, 1u));
  try {
    setUpBandCoding({g.bytesPerPixel, g.lineBytes, g.imageBytes, g.pixHt, settings.isColor != 0});
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    failForMemory();
  }
  return g;
}

void releasePageGeometry(PageGeometry* g) {
  releaseBandCoding();
  std::free(g->rowBuffer);
  *g = {};
}
