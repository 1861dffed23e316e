// SPDX-License-Identifier: Apache-2.0
// Where each page's image lands on the sheet: the page origin the page set-up sends.
#pragma once

#include <cups/raster.h>

#include <cstdint>

#include "settings/jobsettings.h"

// A point on the sheet in the session's units (the job's resolution, from the top left corner).
struct PageOrigin {
  int32_t x;
  int32_t y;
  bool operator==(const PageOrigin&) const = default;
};

// Where the first pixel of `page`'s raster goes: at the raster's left and top margins, which the
// converter took from the PPD's imageable area, whatever the resolution and print quality; at
// the sheet's corner for a page without border (edge to edge, or a custom size without margin).
// A header without any margin or imageable area keeps the fixed origin of 100 units (50 in
// draft quality).
PageOrigin pageOrigin(const JobSetting& settings, const cups_page_header2_t& page);

// The origin of every page of the job, live or replayed, fixed from the first page header like
// the band layout the pages are laid into.
extern PageOrigin jobPageOrigin;
