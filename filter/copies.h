// Uncollated copies made by the filter: the band blocks of every live page are kept in page
// caches and sent again through the image thread; an odd last duplex page gets white backs.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "filter/cachelist.h"
#include "settings/jobsettings.h"

// One cached band block; the cache owns the block.
struct CacheItem {
  uint32_t size;
  uint8_t* block;
};

struct CopyState {
  bool active;     // uncollated copies are made (no collation, 2 or more copies)
  int32_t copies;  // copies asked for in the copies argument
  bool duplex;
  ListHandle* rasterLD[2];    // band blocks of the sheet's front (0) and back (1)
  ListHandle* rasterBlankLD;  // white band blocks of the page read last
  CacheItem temp_node_data;
  CacheItem temp_blank_node_data;
  cups_page_header2_t liveHeader[2];  // the header of the page cached on each side
  // Sheet bookkeeping.
  int side;              // side of the page just printed
  int sheetReady;        // the sheet's pages are all printed, its copies may follow
  int whiteBackPending;  // the last page is a duplex front without a back
};

// The copy state of a job: the copies argument, collation and duplex decide whether copies are
// made.
CopyState beginCopies(const JobSetting& settings, int32_t copies, bool collated);
// At a live page's start: new cache lists for the current side and the page's white blocks.
void cacheStartPage(CopyState* state);
// Before a band block is handed over: blocks for its copy and for its white copy.
void cachePrepareItems(CopyState* state, uint32_t blockSize);
// After the hand-off: keeps a copy of the band block.
void cacheBandBlock(CopyState* state, const uint8_t* block);
// After the reset: keeps a copy of the white band block of the same position.
void cacheWhiteBlock(CopyState* state, const uint8_t* block);
// Before the next page header is read: remembers the header of the live page just printed.
void cacheRememberHeader(CopyState* state, const cups_page_header2_t& header);
// After each live page: the sheet bookkeeping, then the sheet's copies once it is complete.
void finishSheet(CopyState* state, bool morePages);
// Releases whatever the caches still hold.
void endCopies(CopyState* state);
