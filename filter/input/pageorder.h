// SPDX-License-Identifier: Apache-2.0
// Coded pages from several converters at once, leaving in document order. Each converter's reader
// codes its pages as they arrive and hands them over here; the job takes them one after another.
// Pages coded before their turn wait here, bounded in bytes: a reader whose page would pass the
// bound waits (and so does its converter), unless its page is the next one to leave.
#pragma once

#include <cups/raster.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// One page as its converter rendered it and its reader coded it.
struct CodedPage {
  int number;                                // in the document, from 1
  cups_page_header2_t header;                // its raster page header
  std::vector<std::vector<uint8_t>> images;  // its PCL XL images, in page order
  uint32_t rowsRead;                         // the raster rows it had: its height unless cut short
};

// Bytes of a coded page's images.
uint64_t codedBytes(const CodedPage& page);

// Coded pages waiting for their turn; shared by the readers and the job. Its fields are guarded
// by `mutex`.
struct PageOrder {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, CodedPage> waiting;  // pages handed over and not taken, by number
  int next = 1;                      // the page the job takes next
  uint64_t heldBytes = 0;            // bytes of the pages in `waiting`
  uint64_t peakHeldBytes = 0;        // the most they were
  uint64_t limitBytes = 0;
  int waitingReaders = 0;  // readers waiting for room
  int lastPage = 0;        // the document's last page, 0 while unknown
  bool stopped = false;
};

// Coded pages ahead of their turn hold at most this by default: a few dozen text pages at
// 600 dpi, so that the filter stays small while the converters run on.
inline constexpr uint64_t kHeldPageBytes = uint64_t{64} << 20;
// Where more converters run at once, more of their pages are done before their turn: each
// converter adds room for about five text pages at 600 dpi (a converter itself takes some 288 MiB
// there), so that a converter seldom waits with a page in hand while the earlier ranges finish.
inline constexpr uint64_t kHeldPageBytesPerConverter = uint64_t{16} << 20;

// The bound on the held pages of a job whose pages come from `converters` converters at once.
uint64_t heldPageLimit(int converters);

// Prepares `order` for pages from `firstPage` on.
void beginPageOrder(PageOrder* order, int firstPage, uint64_t limitBytes = kHeldPageBytes);

// Hands a coded page over. Waits while the page is not the next to leave and holding it would
// take the held bytes past the limit. False (and the page dropped) once the order is stopped or
// the page is beyond the document's last page.
bool handOverPage(PageOrder* order, CodedPage page);

// The document ends after `page` (the earliest such page said wins): pages after it are dropped
// and handOverPage refuses them.
void endPageOrderAt(PageOrder* order, int page);

// Takes the next page in document order into `page`, waiting until it has been handed over.
// False once the order is stopped or the document has no further page.
bool takeNextPage(PageOrder* order, CodedPage* page);

// Ends every wait, now and later: a converter failed or the job ends early. The pages still held
// are released.
void stopPageOrder(PageOrder* order);
