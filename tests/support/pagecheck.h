// SPDX-License-Identifier: Apache-2.0
// Checking the pages of a job stream: decoding them, comparing their pixels with the raster they
// came from, and telling which generated test page a decoded page shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/decode/jobstream.h"
#include "tools/decode/pagerender.h"

// A job stream taken apart: its elements, its pages and every page rendered to pixels.
struct DecodedJob {
  bool ok = false;
  std::string error;  // why parsing or rendering failed
  JobStream stream;
  std::vector<Page> pages;  // refer into `stream`
  std::vector<RenderedPage> rendered;
};

// Decodes the job stream a filter run wrote. Never moved once made: its pages refer into it.
std::unique_ptr<const DecodedJob> decodeJob(const std::string& out);

// Peak signal-to-noise ratio in dB of two byte sequences of `count` bytes; infinity when equal.
double psnr(const uint8_t* a, const uint8_t* b, size_t count);

// A picture of `width` x `height` pixels of 1 (grey) or 3 (RGB) bytes, rows of `rowBytes` bytes.
struct PixelArea {
  const uint8_t* rows;
  size_t rowBytes;
  uint32_t width;
  uint32_t height;
};

// PSNR of the rendered page's top-left `area.width` x `area.height` pixels against the area.
double areaPsnr(const RenderedPage& page, const PixelArea& area);
// Number of the rendered page's pixel bytes right of or below the area that are darker than
// `floor`.
size_t darkBytesOutside(const RenderedPage& page, uint32_t width, uint32_t height, uint8_t floor);

// The raster rows the test converter writes for page `page` (from 1) of `width` x `height`.
std::vector<uint8_t> fakeRasterRows(int page, uint32_t width, uint32_t height, bool color);

// Page sizes of the generated document, one per page (page p is sizes[p - 1]).
struct FakeSize {
  uint32_t width;
  uint32_t height;
};

// Which document page the rendered page shows, each document page laid into the job's first
// page layout: 1 to sizes.size(), 0 for a white page, -1 when it matches none of them closely.
int matchFakePage(const RenderedPage& page, const std::vector<FakeSize>& sizes, bool color);
// The matches of every rendered page of the job, in order.
std::vector<int> matchFakePages(const DecodedJob& job, const std::vector<FakeSize>& sizes,
                                bool color);

// The "PAGE: n copies" lines of a filter's standard error, without their line ends.
std::vector<std::string> pageLines(const std::string& err);

// The text of a ubyte_array attribute, or empty when it is absent.
std::string attributeText(const std::vector<XlAttribute>& attributes, uint16_t id);
