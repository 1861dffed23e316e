/*
 * Keeps the band blocks of each live page in linked lists and feeds them back through the image
 * thread, so that further copies of a sheet follow it without its pages being read again. For each
 * page the lists are opened first, then each band prepares two blocks, fills one with the band and
 * one with its white counterpart, and the header is stored before finishSheet decides whether the
 * sheet is complete. A simplex sheet is complete after one page, a duplex sheet after two or when
 * the pages run out. The lists own the blocks; CopyState carries the side and the readiness
 * between calls.
 */
#include "filter/copies.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/pageprogram.h"
#include "filter/pipeline.h"
#include "filter/progress.h"
#include "filter/quillpress.h"

namespace {

// Frees every cached block of a list, then the list.
void releaseList(ListHandle** list) {
  // A null handle means no list, so calling this again after a release does nothing.
  if (!*list) return;
  CacheItem item;
  // The blocks are freed first because the list holds only pointers to them.
  for (int rc = read_first(*list, &item); rc == LIST_OK; rc = read_next(*list, &item))
    std::free(item.block);
  delete_list(*list);
  *list = nullptr;
}

// Does not report failure to its caller: when malloc fails the job is ended through exitJob.
uint8_t* allocateBlock(uint32_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (!block) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  return block;
}

// Copies `block` into the item's block and appends the item; the block is freed if the list
// cannot take it.
void appendCopy(ListHandle* list, CacheItem* item, const uint8_t* block) {
  // The source must hold at least item->size bytes, the size given to cachePrepareItems.
  std::memcpy(item->block, block, item->size);
  if (!list || append(list, item) != LIST_OK) {
    fputs("LIST  IS FAILING TO APPEND\n", stderr);
    std::free(item->block);
  }
  // The block now belongs to the list or is already freed, so the item must not keep pointing to
  // it.
  item->block = nullptr;
}

// Sends one cached page again: a page set-up, its band blocks, the page end. The page describes
// the header it was read with.
void sendCachedPage(ListHandle* list, CacheItem* item, int side,
                    const cups_page_header2_t& header) {
  // The item serves as the read cursor and ends up pointing at a block the list still owns, so it
  // must not be freed through the item; cachePrepareItems gives it a new block before the next
  // append.
  fprintf(stderr, "Handling the duplex copies %d", side);
  const char* liveQuality = jobsetting->printQuality;
  const char* liveMediaType = jobsetting->mediaType;
  // The job settings only borrow these strings from the stored header, which a later page
  // overwrites, so the live pointers are put back after end_page.
  jobsetting->printQuality = header.OutputType;
  jobsetting->mediaType = header.MediaType;
  start_page();
  ensureImageThread();
  if (read_first(list, item) != LIST_OK) {
    fputs("LIST  IS FAILING TO READ FIRST NODE\n", stderr);
  } else {
    do {
      handOffBandBlock(item->block, item->size);
    } while (read_next(list, item) == LIST_OK);
  }
  // The blocks handed off still belong to the cache, so the image thread has to be done with them
  // before the page ends and finishSheet releases the list.
  waitForImageThreadIdle("Out of first sleep inside copies loop",
                         "Out of second sleep inside copies loop");
  end_page();
  jobsetting->printQuality = liveQuality;
  jobsetting->mediaType = liveMediaType;
}

// Sends the further copies of the sheet just completed.
void replay(CopyState* s, bool morePages) {
  fprintf(stderr, "OUR PROTOTYPE uncollatedCopies_Prototype %d\n", s->copies);
  const bool notLast = morePages || s->side == 1;
  if (!s->whiteBackPending) {
    // Starts at 1 because the live page was the first copy. Front and back alternate within a
    // copy: with 3 copies of a duplex sheet the order is front, back, front, back.
    for (int copy = 1; copy < s->copies; copy++) {
      fprintf(stderr, "Handling the copies %d", copy);
      for (int t = 0; t <= s->side; t++) {
        // With livePages at 4 and side at 1, the front is reported as page 3 and the back as page
        // 4.
        progressReplayedPageStarts(&jobProgress, jobProgress.livePages - s->side + t, copy + 1);
        sendCachedPage(s->rasterLD[t], &s->temp_node_data, t, s->liveHeader[t]);
      }
    }
    return;
  }
  // An odd last page in duplex: each further copy lands on a sheet of its own, behind a white
  // back for the sheet before it.
  for (int pass = 0; pass < 2 * (s->copies - 1); pass++) {
    // With 3 copies there are four passes: white back, page as copy 2, white back, page as copy 3.
    // The flag is still set at the end, so the last front gets no white back here.
    if (s->whiteBackPending) {
      sendCachedPage(s->rasterBlankLD, &s->temp_blank_node_data, 0, s->liveHeader[0]);
      s->whiteBackPending = 0;
    } else {
      progressReplayedPageStarts(&jobProgress, jobProgress.livePages, (pass + 1) / 2 + 1);
      sendCachedPage(s->rasterLD[0], &s->temp_node_data, 0, s->liveHeader[0]);
      if (!notLast) s->whiteBackPending = 1;
    }
  }
}

}  // namespace

CopyState beginCopies(const JobSetting& settings, int32_t copies, bool collated) {
  CopyState s{};
  s.copies = copies;
  // A single copy or a collated job leaves this false, and finishSheet then never replays.
  s.active = !collated && copies >= 2;
  s.duplex = settings.duplex && std::strcmp(settings.duplex, "ON") == 0;
  s.sheetReady = 1;
  return s;
}

void cacheStartPage(CopyState* s) {
  releaseList(&s->rasterLD[s->side]);
  s->rasterLD[s->side] = new_list(sizeof(CacheItem));
  // The white list is replaced for each page, whichever side it is, so it only matches the page
  // read last.
  releaseList(&s->rasterBlankLD);
  s->rasterBlankLD = new_list(sizeof(CacheItem));
}

void cachePrepareItems(CopyState* s, uint32_t blockSize) {
  s->temp_node_data = {blockSize, allocateBlock(blockSize)};
  s->temp_blank_node_data = {blockSize, allocateBlock(blockSize)};
}

void cacheBandBlock(CopyState* s, const uint8_t* block) {
  appendCopy(s->rasterLD[s->side], &s->temp_node_data, block);
}

void cacheWhiteBlock(CopyState* s, const uint8_t* block) {
  appendCopy(s->rasterBlankLD, &s->temp_blank_node_data, block);
}

void cacheRememberHeader(CopyState* s, const cups_page_header2_t& header) {
  s->liveHeader[s->side] = header;
}

void finishSheet(CopyState* s, bool morePages) {
  // The order of these tests matters: an unpaired duplex front at the end of the job must be
  // caught before the branch that waits for a back page.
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
    // Released only after the replay has read them; the side then returns to 0 so the next page
    // starts a new sheet.
    for (int t = 0; t <= s->side; t++) releaseList(&s->rasterLD[t]);
    s->side = 0;
  }
}

void endCopies(CopyState* s) {
  releaseList(&s->rasterLD[0]);
  releaseList(&s->rasterLD[1]);
  releaseList(&s->rasterBlankLD);
}
