// A document rendered by several converters at once: the document copy is cut into page ranges,
// and reader threads, one for each converter that runs, start a converter on the next range
// still to render, code its pages as they arrive and hand them to the job in document order.
// Any converter's failure is the job's failure; every converter and range file ends with the
// job.
#pragma once

#include <cups/raster.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/input/converterruns.h"
#include "filter/input/documentsplit.h"
#include "filter/pages/pageloop.h"
#include "filter/pages/pageorder.h"

struct ParallelConversion {
  ConverterPlan plan;
  std::vector<RangeFile> files;  // one a range; each closed once its converter has it
  ConverterLaunch launch;
  PageOrder order;
  std::vector<std::thread> readers;
  std::atomic<size_t> nextRange{0};

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool firstHeaderKnown = false;  // page 1's header has been read, or its raster ended
  bool haveFirstHeader = false;
  cups_page_header2_t firstHeader{};
  bool codingStarted = false;  // the job's layout is known: readers code
  bool codingClosed = false;   // the page loop has ended: no further page is coded
  int codingReaders = 0;       // readers coding a page now
  bool stopping = false;       // the job ends early or a converter failed: readers stop
  PageGeometry geometry{};
  bool colour = false;
  bool mirror = false;
  ConverterEnd failure{};  // the first converter failure
};

// Starts the parallel rendering of the PDF document at `documentPath` for the job of the filter
// arguments `argv`, converters started with `launch` (its argument vector before the document).
// False when the document is better rendered by one converter (one page, a banner, a plan of one
// range) or cannot be split; nothing runs then.
bool startParallelConversion(ParallelConversion* conversion, const char* documentPath,
                             const char* options, const ConverterLaunch& launch, bool banner);

// Page 1's header into `header`; false when the first range's raster has no page.
bool waitForFirstPageHeader(ParallelConversion* conversion, cups_page_header2_t* header);

// The job's layout is fixed: the readers code their pages into it.
void startCodingPages(ParallelConversion* conversion, const PageGeometry& geometry, bool colour,
                      bool mirror);

// No further page is coded: waits until no reader codes one. After the page loop, before the
// settings the readers code with are released.
void closeCoding(ParallelConversion* conversion);

// The next page in document order into `page`; false once the document has no further page or
// a converter failed.
bool takeCodedPage(ParallelConversion* conversion, CodedPage* page);

// Ends the rendering: the readers stop, every converter is waited for (judged when `judge` is
// set, as the filter's converter is once its raster was read to the end) and the range files are
// closed.
ConverterEnd finishParallelConversion(ParallelConversion* conversion, bool judge);
