// SPDX-License-Identifier: Apache-2.0
// What one page of a job stream asks of the printer, read from its set-up and its images: the
// sheet, the media, the data and where the image lands on the sheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/decode/jobstream.h"

struct PageSummary {
  std::string size;             // "eLetterPaper (0)", "\"10 x 15 cm\"", "custom 4 x 6 in"
  double sheetWidthInches = 0;  // 0 when the size is not one the inspector knows
  double sheetHeightInches = 0;
  std::string mediaType;   // the MediaType name, "Automatic" without one
  std::string source;      // "eAutoSelect (1)"
  std::string colorSpace;  // "eRGB (2)"
  bool colorData = false;  // the image data are colour (ColorData, else the colour space)
  std::string side;        // "front", "back" or "one-sided"
  int copies = -1;         // JobCopies, -1 without it
  int32_t originX = 0;     // PageOrigin, in pixels
  int32_t originY = 0;
  int32_t imageX = 0;  // where the first image's top left corner lands on the sheet
  int32_t imageY = 0;
  uint32_t imageWidth = 0;  // the widest image
  uint32_t imageRows = 0;   // the rows of all images
  size_t images = 0;
  size_t bytes = 0;  // of the page in the stream, BeginPage to EndPage
  size_t jpegBytes = 0;
  size_t typeBytes = 0;
};

// The resolution of the session (its UnitsPerMeasure), 0 when it has none.
uint32_t sessionResolution(const JobStream& job);
// The settings of the PJL job header as "NAME=VALUE", in order.
std::vector<std::string> pjlSettings(const JobStream& job);
// The value of one PJL setting, empty without it.
std::string pjlSetting(const JobStream& job, const std::string& name);

// Page `index` (from 0) of a job; `duplex` says whether the job prints on both sides.
PageSummary summarisePage(const Page& page, size_t index, bool duplex);

// The sheet in pixels at `resolution` (0 x 0 when its size is not known).
uint32_t sheetPixels(double inches, uint32_t resolution);
