// SPDX-License-Identifier: Apache-2.0
// A document rendered by several converters at once. The job's own converter renders the whole
// document into the job's raster stream, read by the page source as a single converter's is, so
// that the first page comes as early as ever; it is stopped once the first range's pages are
// read. The rest of the document copy is cut into page ranges: reader threads, one for each
// further converter that runs at once, start a converter on the next range still to render, code
// its pages as they arrive and hand them to the page source, which gives them in document order.
// Any converter's failure is the job's failure; every converter and range file ends with the job.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/input/converterruns.h"
#include "filter/input/documentsplit.h"
#include "filter/input/pageorder.h"
#include "filter/output/bandlayout.h"

struct ParallelConversion {
  ConverterPlan plan;
  std::vector<RangeFile> files;  // one a range after the first, written by the reader of each
  // The document as QPDF read it, which the readers cut their ranges from one at a time; released
  // once every range is written.
  std::mutex documentMutex;
  ReadDocumentHandle document;
  size_t rangesToWrite = 0;
  ConverterLaunch launch;
  pid_t ownConverter = 0;  // the job's own converter
  PageOrder order;         // the pages after the first range
  std::vector<std::thread> readers;
  std::atomic<size_t> nextRange{1};

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool firstRangeRead = false;  // the job's own converter has written its pages and is stopped
  bool codingStarted = false;   // the job's layout is known: readers code
  bool codingClosed = false;    // the page loop has ended: no further page is coded
  int codingReaders = 0;        // readers coding a page now
  bool stopping = false;        // the job ends early or a converter failed: readers stop
  BandLayout layout{};
  bool mirror = false;
  ConverterEnd failure{};  // the first failure of a reader's converter
};

// Plans the page ranges of the splittable PDF document of `pages` pages, whose largest page is
// `largest`, and starts the readers of the ranges after the first, which write their ranges'
// files from `document` (its reading by QPDF) as they come to them; the printer's PPD (null: none)
// and the job's `options` give the format the converters render in. Converters are started with
// `launch` (its argument vector before the document); `ownConverter` is the job's converter,
// rendering the whole document. False when the document is better rendered by one converter (one
// page, a banner, a plan of one range); nothing runs then.
bool startParallelConversion(ParallelConversion* conversion, ReadDocumentHandle document, int pages,
                             PageExtent largest, const char* options, ppd_file_t* ppd,
                             const ConverterLaunch& launch, bool banner, pid_t ownConverter);

// Pages of the first range: the job's own raster stream holds them.
int firstRangePages(const ParallelConversion& conversion);

// The first range's pages have been read: the job's own converter is stopped, and where
// only one converter may run at a time, the readers' first converter starts now.
void firstRangeRead(ParallelConversion* conversion);

// True once the job's own converter has been stopped after the first range: it is not judged.
bool firstRangeConverterStopped(ParallelConversion* conversion);

// The job's layout is fixed: the readers code their pages into it.
void startCodingPages(ParallelConversion* conversion, const BandLayout& layout, bool mirror);

// No further page is coded: waits until no reader codes one. After the page loop, before the
// settings the readers code with are released.
void closeCoding(ParallelConversion* conversion);

// The next page after the first range, in document order, into `page`; false once the document
// has no further page or a converter failed.
bool takeCodedPage(ParallelConversion* conversion, CodedPage* page);

// Ends the readers: they stop at once unless `judge` is set (the job's pages were read to the
// end), every converter is waited for and judged as the job's converter is, and the range files
// are closed. The first failure of a reader's converter, if any.
ConverterEnd finishParallelConversion(ParallelConversion* conversion, bool judge);
