// SPDX-License-Identifier: Apache-2.0
#include "filter/pages/pageloop.h"

#include <cstdio>
#include <string>

#include "filter/input/pagesource.h"
#include "filter/output/bandpool.h"
#include "filter/output/pageprogram.h"
#include "filter/pages/copies.h"
#include "filter/pages/imagethread.h"
#include "filter/pages/progress.h"
#include "filter/state/jobstate.h"
#include "hdc/hdc.h"

void runPageLoop(PageSource* source, bool bannerPage, int documentPages) {
  CopyState copies = beginCopies(*jobsetting, uncollatedCopies_Prototype, collatedFlag_Prototype);
  jobProgress = beginProgress(documentPages, copies.active ? copies.copies : 1, bannerPage);
  int pageNumber = 0;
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
    sendPage(source);
    waitUntilBandsSent();
    end_page();
    hdcFlush();  // the printer can start on the page while the next one is read
    if (copies.active) cacheEndPage(&copies);
    // A banner prints its first page only; after a cancel the raster is not read further.
    if (bannerPage || isTerminated.load(std::memory_order_acquire)) break;
    if (copies.active) cacheRememberHeader(&copies, pageHeader);
    morePages = readNextPageHeader(source, &pageHeader, &firstPageHeader) == PageHeaderRead::Page;
    finishSheet(&copies, morePages);
  }
  endCopies(&copies);
  endPages(source);
}
