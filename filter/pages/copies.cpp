// SPDX-License-Identifier: Apache-2.0
#include "filter/pages/copies.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "filter/state/jobstate.h"
#include "filter/output/bandpool.h"
#include "filter/output/pageprogram.h"
#include "filter/pages/imagethread.h"
#include "filter/pages/progress.h"
#include "hdc/hdc.h"

namespace {

// Frees every cached image of a list, then the list.
void releaseList(ListHandle** list) {
  if (!*list) return;
  CacheItem item;
  for (int rc = read_first(*list, &item); rc == LIST_OK; rc = read_next(*list, &item))
    std::free(item.block);
  delete_list(*list);
  *list = nullptr;
}

// Keeps a copy of one image sent by the live page.
void keepImage(ListHandle* list, const uint8_t* image, size_t size) {
  CacheItem item{static_cast<uint32_t>(size), static_cast<uint8_t*>(std::malloc(size))};
  if (!item.block) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  std::memcpy(item.block, image, size);
  if (!list || append(list, &item) != LIST_OK) {
    fputs("LIST  IS FAILING TO APPEND\n", stderr);
    std::free(item.block);
  }
}

// Sends the images of one cached page.
void sendImages(ListHandle* list) {
  CacheItem item;
  if (read_first(list, &item) != LIST_OK) {
    fputs("LIST  IS FAILING TO READ FIRST NODE\n", stderr);
    return;
  }
  do {
    sendBytes(item.block, item.size);
  } while (read_next(list, &item) == LIST_OK);
}

// Sends one page again: a page set-up, its images (or those of a white page), the page end. The
// page describes the header it was read with; `announcement` is what the spooler is told when the
// printer begins the page.
void sendCachedPage(ListHandle* list, bool white, int side, const cups_page_header2_t& header,
                    std::string announcement) {
  fprintf(stderr, "Handling the duplex copies %d", side);
  hdcBeginPage(std::move(announcement));
  startPage(*jobsetting, header);
  ensureImageThread();
  if (!white) {
    sendImages(list);
  } else if (!sendWhitePageImages()) {
    fputs("LIST  IS FAILING TO READ FIRST NODE\n", stderr);
  }
  fputs("Out of first sleep inside copies loop", stderr);
  fputs("Out of second sleep inside copies loop", stderr);
  end_page();
  hdcFlush();
}

bool terminated() {
  return isTerminated.load(std::memory_order_relaxed) != 0;
}

// Sends the further copies of the sheet just completed. After SIGTERM no further copy starts.
void replay(CopyState* s, bool morePages) {
  fprintf(stderr, "OUR PROTOTYPE uncollatedCopies_Prototype %d\n", s->copies);
  const bool notLast = morePages || s->side == 1;
  if (!s->whiteBackPending) {
    for (int copy = 1; copy < s->copies && !terminated(); copy++) {
      fprintf(stderr, "Handling the copies %d", copy);
      for (int t = 0; t <= s->side; t++)
        sendCachedPage(s->rasterLD[t], false, t, s->liveHeader[t],
                       progressReplayedPageStarts(&jobProgress, jobProgress.livePages - s->side + t,
                                                  copy + 1));
    }
    return;
  }
  // An odd last page in duplex: each further copy lands on a sheet of its own, behind a white
  // back for the sheet before it. A copy is the white back and the page after it.
  for (int pass = 0; pass < 2 * (s->copies - 1); pass++) {
    if (s->whiteBackPending) {
      if (terminated()) return;
      sendCachedPage(nullptr, true, 0, s->liveHeader[0], "");
      s->whiteBackPending = 0;
    } else {
      sendCachedPage(
          s->rasterLD[0], false, 0, s->liveHeader[0],
          progressReplayedPageStarts(&jobProgress, jobProgress.livePages, (pass + 1) / 2 + 1));
      if (!notLast) s->whiteBackPending = 1;
    }
  }
}

}  // namespace

CopyState beginCopies(const JobSetting& settings, int32_t copies, bool collated) {
  CopyState s{};
  s.copies = copies;
  s.active = !collated && copies >= 2;
  s.duplex = settings.duplex && std::strcmp(settings.duplex, "ON") == 0;
  s.sheetReady = 1;
  return s;
}

void cacheStartPage(CopyState* s) {
  releaseList(&s->rasterLD[s->side]);
  ListHandle* list = new_list(sizeof(CacheItem));
  s->rasterLD[s->side] = list;
  keepImagesWith([list](const uint8_t* image, size_t size) { keepImage(list, image, size); });
}

void cacheEndPage(CopyState* /*state*/) {
  keepImagesWith({});
}

void cacheRememberHeader(CopyState* s, const cups_page_header2_t& header) {
  s->liveHeader[s->side] = header;
}

void finishSheet(CopyState* s, bool morePages) {
  if (!morePages && s->side == 0 && s->duplex) {
    s->sheetReady = 1;
    s->whiteBackPending = 1;
  } else if (s->side == 0 && s->duplex) {
    s->side = 1;
    s->sheetReady = 0;
    fprintf(stderr, "Buffering the second page %d", 1);
  } else if (s->side == 1) {
    s->sheetReady = 1;
  } else {
    s->side = 0;
  }
  fprintf(stderr, "Should enter the uncollate loop is odd %d,result=%d", s->whiteBackPending,
          morePages ? 1 : 0);
  if (s->active && s->sheetReady) replay(s, morePages);
  fputs("Out of uncollated copies loop", stderr);
  if (s->active && s->sheetReady) {
    for (int t = 0; t <= s->side; t++) releaseList(&s->rasterLD[t]);
    s->side = 0;
  }
}

void endCopies(CopyState* s) {
  releaseList(&s->rasterLD[0]);
  releaseList(&s->rasterLD[1]);
}
