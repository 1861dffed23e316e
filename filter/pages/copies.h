// SPDX-License-Identifier: Apache-2.0
// Uncollated copies made by the filter: every image of a live page is kept as the printer
// received it and sent again for each further copy; an odd last duplex page gets white backs,
// which are made afresh from the few coded white bands they consist of.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "filter/pages/cachelist.h"
#include "settings/jobsettings.h"

// One image of a cached page, its PCL XL bytes as sent; the cache owns the block.
struct CacheItem {
  uint32_t size;
  uint8_t* block;
};

struct CopyState {
  bool active;     // uncollated copies are made (no collation, 2 or more copies)
  int32_t copies;  // copies asked for in the copies argument
  bool duplex;
  ListHandle* rasterLD[2];            // images of the sheet's front (0) and back (1)
  cups_page_header2_t liveHeader[2];  // the header of the page cached on each side
  // Sheet bookkeeping.
  int side;              // side of the page just printed
  int sheetReady;        // the sheet's pages are all printed, its copies may follow
  int whiteBackPending;  // the last page is a duplex front without a back
};

// The copy state of a job: the copies argument, collation and duplex decide whether copies are
// made.
CopyState beginCopies(const JobSetting& settings, int32_t copies, bool collated);
// At a live page's start: a new cache list for the current side, which keeps every image the
// page sends.
void cacheStartPage(CopyState* state);
// After the live page's last image: the list is complete.
void cacheEndPage(CopyState* state);
// Before the next page header is read: remembers the header of the live page just printed.
void cacheRememberHeader(CopyState* state, const cups_page_header2_t& header);
// After each live page: the sheet bookkeeping, then the sheet's copies once it is complete.
void finishSheet(CopyState* state, bool morePages);
// Releases whatever the caches still hold.
void endCopies(CopyState* state);
