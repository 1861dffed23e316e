// SPDX-License-Identifier: Apache-2.0
// The PCL XL program of one page: the page set-up, the images of up to 32 coded bands, the page
// end.
#pragma once

#include <cups/raster.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/jobsettings.h"

// Bands an image holds at most (256 rows).
inline constexpr uint32_t kBandsPerImage = 32;
// The type plane value of every pixel.
inline constexpr uint8_t kPixelType = 3;

// Writes the page set-up from `settings` and opens the page; the media type and the print quality
// are those of `page`, the header the page was read with.
void startPage(const JobSetting& settings, const cups_page_header2_t& page);
// The page set-up of the page in the page header record, with the job's settings.
void start_page();
// Closes the page.
void end_page();

// The coded data of one band of an image.
struct CodedBand {
  const uint8_t* data;
  uint32_t size;
};

// Appends to `image` the PCL XL bytes of one image: the bands' coded data in band order, then
// the type plane (every pixel of type 3) coded with TBRLE. `firstRow` is the page row of the
// first band, `width` the band width in pixels.
void assembleImage(std::vector<uint8_t>* image, uint32_t firstRow, uint32_t width,
                   std::span<const CodedBand> bands);

// Hands bytes to the output channel in pieces it can always take.
void sendBytes(const uint8_t* bytes, size_t count);
