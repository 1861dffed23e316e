// SPDX-License-Identifier: Apache-2.0
#include "filter/pages/pageloop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "filter/input/parallelconversion.h"
#include "filter/input/rasterpage.h"
#include "filter/input/rasterrows.h"
#include "filter/output/bandpool.h"
#include "filter/output/pageprogram.h"
#include "filter/pages/copies.h"
#include "filter/pages/imagethread.h"
#include "filter/pages/progress.h"
#include "filter/state/jobstate.h"
#include "hdc/hdc.h"

namespace {

// The page's pixel total has been written (once per job, with the first band).
bool pagePixelsWritten = false;

[[noreturn]] void failForMemory() {
  perror("ERROR: Unable to allocate memory!");
  exitJob(errno);
}

uint8_t* allocateOrExit(size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (!p) failForMemory();
  return p;
}

// Makes the row buffer hold at least `bytes` (a later page may have longer raster rows).
void growRowBuffer(PageGeometry* g, uint32_t bytes) {
  if (bytes <= g->rowBufferBytes) return;
  std::free(g->rowBuffer);
  g->rowBuffer = allocateOrExit(bytes);
  g->rowBufferBytes = bytes;
}

// After a cancel a page the printer has not begun is given up: it would be dropped.
bool pageGivenUp() {
  return isTerminated.load(std::memory_order_acquire) != 0 && !hdcPrinterHasBegunLastPage();
}

// Ends a page given up before row `r`: a white band closes the image being gathered, so that the
// sending thread lets go of its bands.
void closeGivenUpPage(const PageGeometry* g, uint32_t r) {
  if (r % (kBandRows * kBandsPerImage) == 0) return;  // no image open
  BandSlot* slot = acquireBandSlot();
  std::memset(slot->pixels, 0xFF, g->imageBytes);
  slot->startRow = r;
  slot->indexInImage = (r / kBandRows) % kBandsPerImage;
  slot->lastOfPage = true;
  publishBandSlot();
}

// Reads the current page into band slots and hands them to the coding threads. The page is laid
// into the first page's band layout, and a raster that ends early leaves the rest of the page
// white, so that every page sends all of its bands. After a cancel a page the printer has not
// begun is given up at its next band.
void readPage(cups_raster_t* raster, PageGeometry* g) {
  const uint32_t rasterRows = pageHeader.cupsHeight;
  growRowBuffer(g, std::max(pageHeader.cupsBytesPerLine, g->lineBytes));
  bool rasterEnded = false;
  uint32_t rowsRead = rasterRows;  // until the raster ends early
  BandSlot* slot = nullptr;
  int b = 0;
  for (uint32_t r = 0; r < g->pixHt; r++) {
    if (b == 0 && pageGivenUp()) {
      closeGivenUpPage(g, r);
      return;
    }
    if (b == 0) slot = acquireBandSlot();
    const bool endedBefore = rasterEnded;
    rasterEnded = !layRasterRow(raster, *g, pageHeader, jobsetting->mirror == 2, r, rasterEnded,
                                slot->pixels + static_cast<size_t>(b) * g->lineBytes, g->rowBuffer);
    if (rasterEnded && !endedBefore) rowsRead = r;
    if (++b < kBandRows) continue;
    slot->startRow = r - (kBandRows - 1);
    slot->indexInImage = (slot->startRow / kBandRows) % kBandsPerImage;
    slot->lastOfPage = r + 1 == g->pixHt;
    if (!pagePixelsWritten) {
      fprintf(stderr, "ptp=%d   ", g->pixWid * g->pixHt);
      pagePixelsWritten = true;
    }
    publishBandSlot();
    b = 0;
  }
  if (!rasterEnded) rowsRead = readPastPage(raster, *g, pageHeader, g->rowBuffer);
  // The page is still sent whole, padded white, so that the printer gets a well-formed page.
  if (rowsRead < rasterRows) pageRasterEnded(rowsRead, rasterRows);
}

// Where the next page comes from: the raster stream, or for a document rendered in page ranges,
// once the first range's `rasterPages` pages are read, the later ranges' coded pages.
struct PageSource {
  cups_raster_t* raster;
  ParallelConversion* parallel;
  int rasterPages;
  bool fromRaster = true;
  CodedPage coded{};
};

// The next page's header into the page header record, checked as every page header is; after
// `pagesRead` pages.
PageHeaderRead nextPage(PageSource* source, int pagesRead) {
  if (source->fromRaster && (!source->parallel || pagesRead < source->rasterPages))
    return readPageHeader(source->raster, &pageHeader, &firstPageHeader);
  if (source->fromRaster) {
    source->fromRaster = false;
    firstRangeRead(source->parallel);
  }
  const bool taken = takeCodedPage(source->parallel, &source->coded);
  if (taken) pageHeader = source->coded.header;
  return acceptPageHeader(taken, &pageHeader, &firstPageHeader);
}

}  // namespace

void runPageLoop(cups_raster_t* raster, ParallelConversion* parallel, PageGeometry* g,
                 bool bannerPage, int documentPages) {
  CopyState copies = beginCopies(*jobsetting, uncollatedCopies_Prototype, collatedFlag_Prototype);
  jobProgress = beginProgress(documentPages, copies.active ? copies.copies : 1, bannerPage);
  int pageNumber = 0;
  pagePixelsWritten = false;
  PageSource source{raster, parallel, parallel ? firstRangePages(*parallel) : 0};
  bool morePages = true;
  while (morePages && !isTerminated.load(std::memory_order_relaxed) && !hdcWriteError()) {
    if (copies.active) cacheStartPage(&copies);
    // The spooler counts the page once the printer receives it.
    hdcBeginPage("PAGE: " + std::to_string(++pageNumber) + " " +
                 std::to_string(pageHeader.NumCopies) + "\n" +
                 progressLivePageStarts(&jobProgress));
    start_page();
    fputs("MAIN:START PAGE\n", stderr);
    ensureImageThread();
    if (source.fromRaster) {
      readPage(raster, g);
    } else {
      sendCodedImages(source.coded.images);
      if (source.coded.rowsRead < pageHeader.cupsHeight)
        pageRasterEnded(source.coded.rowsRead, pageHeader.cupsHeight);
    }
    waitUntilBandsSent();
    end_page();
    hdcFlush();  // the printer can start on the page while the next one is read
    if (copies.active) cacheEndPage(&copies);
    // A banner prints its first page only; after a cancel the raster is not read further.
    if (bannerPage || isTerminated.load(std::memory_order_acquire)) break;
    if (copies.active) cacheRememberHeader(&copies, pageHeader);
    morePages = nextPage(&source, pageNumber) == PageHeaderRead::Page;
    finishSheet(&copies, morePages);
  }
  endCopies(&copies);
  if (parallel) closeCoding(parallel);
}
