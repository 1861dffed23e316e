// SPDX-License-Identifier: Apache-2.0
// The band layout of a job: every page is laid into bands of 8 rows as wide as the first page's,
// in its pixel format, and every page has the first page's rows.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "settings/jobsettings.h"

inline constexpr int kBandRows = 8;

struct BandLayout {
  uint32_t bytesPerPixel;
  uint32_t width;       // pixels of a band line, a multiple of 16
  uint32_t pageRows;    // rows of every page, a multiple of 8
  uint32_t lineBytes;   // bytes of one band line
  uint32_t imageBytes;  // bytes of a band's 8 lines
  bool color;           // bands are converted to YCbCr and coded in colour
};

// The layout of bands `width` pixels wide in pixels of `bytesPerPixel` bytes, for pages of
// `pageRows` rows.
BandLayout makeBandLayout(uint32_t width, uint32_t bytesPerPixel, uint32_t pageRows, bool color);

// The job's layout from its first page header and settings: a custom size is laid at the line
// width its settings give. A header without a bit depth is taken for 8-bit grey or 24-bit colour.
// Exits the filter with an ERROR line when the bands of a page would not fit 32-bit sizes.
BandLayout jobBandLayout(cups_page_header2_t* header, const JobSetting& settings);
