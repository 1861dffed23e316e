// SPDX-License-Identifier: Apache-2.0
// A raster page coded on the calling thread into the PCL XL images that the band thread pool
// sends for the same page: for readers that code the pages of several converters at once, each
// on a thread of its own.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "filter/input/rasterbands.h"
#include "filter/output/bandcoder.h"
#include "filter/output/bandlayout.h"

// One reader's coder, made for the band layout of the job, and its buffers.
struct PageCoder {
  bool mirror;
  std::unique_ptr<BandCoder> coder;
  std::vector<uint8_t> band;       // the 8 lines of the band being laid
  std::vector<uint8_t> rowBuffer;  // one raster row longer than a band line
  // The coded bands of the image being gathered, room for 32 of them; not cleared, so that only
  // the bytes coded take memory.
  std::unique_ptr<uint8_t[]> coded;
};

// A coder for pages of the job's layout `layout`, every row mirrored when `mirror` is set.
void setUpPageCoder(PageCoder* coder, const BandLayout& layout, bool mirror);

// Codes the page whose header `header` has just been read from `raster` into `images`, as the
// page loop lays it out: in the job's layout, white where the raster has no rows.
LaidPage codeRasterPage(PageCoder* coder, cups_raster_t* raster, const cups_page_header2_t& header,
                        std::vector<std::vector<uint8_t>>* images);
