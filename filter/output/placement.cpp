// SPDX-License-Identifier: Apache-2.0
#include "filter/output/placement.h"

#include <cmath>
#include <cstring>

PageOrigin jobPageOrigin{0, 0};

namespace {

constexpr double kPointsPerInch = 72.0;

// True for the pages the page set-up sends without border.
bool borderless(const JobSetting& settings) {
  return !settings.pageMode || !std::strstr(settings.pageMode, "NORMAL") ||
         (settings.paperSizeType == 3 && settings.customMarg == 0);
}

// The top margin in points: above the imageable area when the header has one, else the bottom
// margin (the converter makes them equal for custom sizes).
uint32_t topMarginPoints(const cups_page_header2_t& page) {
  const uint32_t top = page.ImagingBoundingBox[3];
  if (top > 0 && top <= page.PageSize[1]) return page.PageSize[1] - top;
  return page.Margins[1];
}

// Points at `resolution`, rounded to the nearest unit and kept within a sint16 coordinate.
int32_t sessionUnits(uint32_t points, uint32_t resolution) {
  const double units = std::round(points * static_cast<double>(resolution) / kPointsPerInch);
  return static_cast<int32_t>(std::fmin(units, INT16_MAX));
}

// True when the header says nothing about its margins (a raster made without a PPD).
bool withoutMargins(const cups_page_header2_t& page) {
  const unsigned* box = page.ImagingBoundingBox;
  return page.Margins[0] == 0 && page.Margins[1] == 0 && box[0] == 0 && box[1] == 0 &&
         box[2] == 0 && box[3] == 0;
}

// The origin the printer has always been given, kept where the header offers nothing better.
PageOrigin fixedOrigin(const JobSetting& settings) {
  const bool draft = settings.printQuality && std::strcmp(settings.printQuality, "DRAFT") == 0;
  const int32_t origin = draft ? 50 : 100;
  return {origin, origin};
}

}  // namespace

PageOrigin pageOrigin(const JobSetting& settings, const cups_page_header2_t& page) {
  if (borderless(settings)) return {0, 0};
  if (withoutMargins(page)) return fixedOrigin(settings);
  return {sessionUnits(page.Margins[0], settings.resolution),
          sessionUnits(topMarginPoints(page), settings.resolution)};
}
