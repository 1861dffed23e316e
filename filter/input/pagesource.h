// SPDX-License-Identifier: Apache-2.0
// The pages of a job in document order, whatever renders them. The job's raster stream holds
// every page, or, for a PDF document rendered in page ranges by several converters at once, the
// first range's; the later ranges' pages come coded from the converters' readers. This module
// starts, switches, stops and judges the converters: its user asks for the next page and sends
// it, knowing nothing of how many converters there are.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <memory>
#include <vector>

#include "filter/input/converterruns.h"
#include "filter/input/pageorder.h"
#include "filter/input/rasterpage.h"
#include "filter/output/bandlayout.h"

struct ParallelConversion;
struct ParallelConversionRelease {
  void operator()(ParallelConversion* conversion) const;
};

struct PageSource {
  // The job's raster stream; whoever prints a stream of their own sets it and closes it.
  cups_raster_t* raster = nullptr;
  // The rest is this module's own.
  bool opened = false;  // openPageSource opened the stream, and maybe started converters
  std::unique_ptr<ParallelConversion, ParallelConversionRelease> parallel;
  int rasterPages = 0;  // pages the raster stream holds before the coded pages come; 0: all
  int pagesTaken = 0;
  bool fromRaster = true;  // the page being sent comes from the raster stream
  CodedPage coded{};       // else this one
  BandLayout layout{};
  bool mirror = false;
  bool pagePixelsShown = false;
  std::vector<uint8_t> rowBuffer;  // one raster row longer than a band line
};

// Opens the job's document: a raster document as it is, else the job's own converter on the
// document and, where the document is better rendered in page ranges, the converters of its
// later ranges, planned with the printer's PPD (null: none). Exits the filter with an ERROR line
// when a step fails; the raster stream is null when the converter could not be started.
void openPageSource(PageSource* source, int argc, char** argv, ppd_file_t* ppd);

// Reads the next page's header in document order into `header` and checks it: against
// `firstPage`, the first page's header, unless it is the first page (null).
PageHeaderRead readNextPageHeader(PageSource* source, cups_page_header2_t* header,
                                  const cups_page_header2_t* firstPage);

// The job's layout is fixed: every page is laid into it, mirrored when `mirror` is set.
void beginPages(PageSource* source, const BandLayout& layout, bool mirror);

// Sends the page whose header was read last, with the page header record's header, to the band
// thread pool and the output.
void sendPage(PageSource* source);

// No further page is sent; after the page loop, before the job's settings are released.
void endPages(PageSource* source);

// True when the raster stream has been read to its end.
bool pageSourceReadToEnd(const PageSource& source);

// Closes what openPageSource opened and ends every converter, each judged when `judge` is set
// (the job's pages were read to the end) and it was not stopped on purpose. The first failure.
ConverterEnd finishPageSource(PageSource* source, bool judge);
