// SPDX-License-Identifier: Apache-2.0
// The band layout of a job: every page is laid into bands of 8 rows as wide as the first page's.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "settings/jobsettings.h"

inline constexpr int kBandRows = 8;

// Page geometry and the main thread's row buffers, fixed from the first page of the job.
struct PageGeometry {
  uint32_t bytesPerPixel;
  uint32_t pixWid;      // band width in pixels, a multiple of 16
  uint32_t pixHt;       // page rows, a multiple of 8
  uint32_t lineBytes;   // pixWid * bytesPerPixel
  uint32_t imageBytes;  // 8 * lineBytes
  uint32_t typeBytes;   // 8 * pixWid
  uint8_t* rowBuffer;   // one raster row as read, when it is longer than a band line
  uint32_t rowBufferBytes;
};

// Fixes the geometry from the first page header and allocates the row buffers and the band
// slots. Exits the filter with an ERROR line when memory is short.
PageGeometry setUpPageGeometry(cups_page_header2_t* header, const JobSetting& settings);
// Releases the row buffers and the band slots.
void releasePageGeometry(PageGeometry* geometry);
