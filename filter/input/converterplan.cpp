// SPDX-License-Identifier: Apache-2.0
#include "filter/input/converterplan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/printerppd.h"

namespace {

// pdftoraster's peak resident memory (Debian 12) fitted as kBaseBytes + kBytesPerPixel x the
// pixels of a page, in colour and grey alike; a grey conversion grows by kGreyBytesPerPixel x the
// pixels of a page for every further page it renders.
constexpr uint64_t kBaseBytes = 16ull << 20;
constexpr double kBytesPerPixel = 8.5;
constexpr double kGreyBytesPerPixel = 3.0;

uint64_t pixelsOf(double points, unsigned dpi) {
  return static_cast<uint64_t>(std::ceil(std::max(points, 0.0) * dpi / 72.0));
}

int divideRoundingUp(int a, int b) {
  return (a + b - 1) / b;
}

ConverterPlan wholeDocument(int pages) {
  return {1, {{1, pages}}};
}

// Ranges of `perRun` pages at most over `pages` pages. With `keepParity` every range but the last
// has `perRun` (even) pages; otherwise the ranges differ by one page at most.
std::vector<PageRange> rangesOf(int pages, int perRun, bool keepParity) {
  std::vector<PageRange> ranges;
  const int count = divideRoundingUp(pages, perRun);
  for (int i = 0, first = 1; i < count; i++) {
    const int length = keepParity ? std::min(perRun, pages - first + 1)
                                  : pages / count + (i < pages % count ? 1 : 0);
    ranges.push_back({first, length});
    first += length;
  }
  return ranges;
}

}  // namespace

// The PPD interface is what the spooler gives filters for printer options; libcups marks it
// deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

RenderFormat renderFormatOf(ppd_file_t* ppd, const char* options, PageExtent largest) {
  cups_page_header2_t header{};
  pageHeaderFromPpd(ppd, options, &header);
  // Anything but RGB is taken for grey, whose conversion grows with its pages.
  const bool colour = header.cupsColorSpace == CUPS_CSPACE_RGB ||
                      header.cupsColorSpace == CUPS_CSPACE_SRGB ||
                      header.cupsColorSpace == CUPS_CSPACE_ADOBERGB;
  RenderFormat format{largest, header.HWResolution[0], header.HWResolution[1], colour};
  const PageExtent ppdPage{static_cast<double>(header.PageSize[0]),
                           static_cast<double>(header.PageSize[1])};
  if (ppdPage.widthPoints * ppdPage.heightPoints > largest.widthPoints * largest.heightPoints)
    format.page = ppdPage;
  return format;
}

bool backSidesTransformed(ppd_file_t* ppd) {
  if (!ppd) return false;
  const ppd_attr_t* backSide = ppdFindAttr(ppd, "cupsBackSide", nullptr);
  return backSide && backSide->value && std::strcmp(backSide->value, "Normal") != 0;
}

ConverterCost estimateConverterCost(const RenderFormat& format) {
  const double pixels = static_cast<double>(pixelsOf(format.page.widthPoints, format.xdpi)) *
                        static_cast<double>(pixelsOf(format.page.heightPoints, format.ydpi));
  return {kBaseBytes + static_cast<uint64_t>(kBytesPerPixel * pixels),
          format.colour ? 0 : static_cast<uint64_t>(kGreyBytesPerPixel * pixels)};
}

ConverterPlan planConverters(const PlanRequest& request) {
  const int pages = std::max(request.pages, 0);
  if (pages <= 1 || request.requested == 1) return wholeDocument(pages);
  const ConverterCost& cost = request.cost;
  int converters;
  if (request.requested > 0) {
    converters = request.requested;
  } else {
    const uint64_t byBudget = request.budgetBytes / std::max<uint64_t>(cost.fixedBytes, 1);
    converters =
        static_cast<int>(std::min<uint64_t>({static_cast<uint64_t>(std::max(request.processors, 1)),
                                             byBudget, static_cast<uint64_t>(kMaxConverters)}));
    converters = std::max(converters, 1);
  }
  converters = std::min({converters, pages, kMaxConverters});

  // Pages of one run: an even share, bounded where several converters run, and no more than
  // the memory share of one converter lets it grow to.
  int perRun = divideRoundingUp(pages, converters);
  if (converters > 1) perRun = std::min(perRun, kMaxPagesPerRun);
  if (cost.perPageBytes > 0) {
    const uint64_t share = request.budgetBytes / static_cast<uint64_t>(converters);
    const uint64_t growth =
        share > cost.fixedBytes ? (share - cost.fixedBytes) / cost.perPageBytes : 0;
    perRun = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(perRun), growth + 1));
  }
  if (request.keepPageParity && perRun % 2 != 0) perRun = perRun == 1 ? 2 : perRun - 1;
  if (perRun >= pages) return wholeDocument(pages);

  ConverterPlan plan{converters, rangesOf(pages, perRun, request.keepPageParity)};
  plan.converters = std::min(plan.converters, static_cast<int>(plan.ranges.size()));
  return plan;
}

uint64_t availableMemoryOf(const char* meminfo) {
  const char* line = std::strstr(meminfo, "MemAvailable:");
  if (!line) return 0;
  unsigned long long kib = 0;
  if (std::sscanf(line, "MemAvailable: %llu kB", &kib) != 1) return 0;
  return kib * 1024;
}

uint64_t converterMemoryBudget() {
  FILE* file = std::fopen("/proc/meminfo", "re");
  if (!file) return 0;
  char text[4096];
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  return availableMemoryOf(text) / 2;
}
