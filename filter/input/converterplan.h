// SPDX-License-Identifier: Apache-2.0
// How many converters render a document at once, and which pages each converter run renders.
// Every run renders a contiguous range of pages; runs are handed out in document order to the
// converters as they become free, so the pages that wait for their turn stay few.
#pragma once

#include <cups/ppd.h>

#include <cstdint>
#include <vector>

#include "filter/state/processors.h"

// What one converter process costs in memory: `fixedBytes` whatever it renders, and `perPageBytes`
// more for every page after the first that it has rendered (a grey conversion keeps its pages'
// buffers; 0 where memory does not grow).
struct ConverterCost {
  uint64_t fixedBytes;
  uint64_t perPageBytes;
};

// The size of a page as it is drawn, in points.
struct PageExtent {
  double widthPoints;
  double heightPoints;
};

// What a page is rendered as: the largest page of the job, at the job's resolution.
struct RenderFormat {
  PageExtent page;
  unsigned xdpi;
  unsigned ydpi;
  bool colour;
};

// The format the converter renders the job's pages in: resolution and colour as the printer's PPD
// (null: none) and the job's `options` set them, the converter's way; pages of `largest`, or of
// the PPD's page size when that is larger or `largest` is unknown ({0, 0}).
RenderFormat renderFormatOf(ppd_file_t* ppd, const char* options, PageExtent largest);

// True when the PPD asks the converter to transform back sides (a *cupsBackSide other than
// Normal): the converter then treats even pages differently from odd ones.
bool backSidesTransformed(ppd_file_t* ppd);

// A converter's peak memory for pages of `format`, from measurements of pdftoraster.
ConverterCost estimateConverterCost(const RenderFormat& format);

struct PageRange {
  int first;  // page number, from 1
  int count;
};

struct PlanRequest {
  int pages;             // pages of the document
  int requested;         // converters asked for (QUILLPRESS_CONVERTERS); 0 chooses
  int processors;        // processors this process may run on
  uint64_t budgetBytes;  // memory all converters together may take
  ConverterCost cost;    // of one converter
  bool keepPageParity;   // every range starts on an odd page (the printer turns back sides)
};

struct ConverterPlan {
  int converters;                 // run at once, at most
  std::vector<PageRange> ranges;  // in document order, covering every page once
};

// Pages a run renders at most when several converters run, even when memory allows more: the coded
// pages of later ranges wait for the earlier ones, and short ranges keep that wait short.
inline constexpr int kMaxPagesPerRun = 8;
// Converters at most, whatever is asked for.
inline constexpr int kMaxConverters = kMaxSettingCount;

// The plan for one job. One converter asked for, or a document of one page, gives one range of
// the whole document: the single converter of a job that is not split. Otherwise the converters
// are no more than the processors, the pages and the memory budget allow (at least one), and the
// ranges are as long as the budget allows a run to grow, at most kMaxPagesPerRun, and spread
// evenly over the converters.
ConverterPlan planConverters(const PlanRequest& request);

// The memory the converters of a job may take together: half of what the system has available
// (MemAvailable), so that the filter, the spooler and other jobs keep the rest.
uint64_t converterMemoryBudget();
// MemAvailable of `meminfo` (the text of /proc/meminfo) in bytes, 0 when it has none.
uint64_t availableMemoryOf(const char* meminfo);
