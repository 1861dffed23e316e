// SPDX-License-Identifier: Apache-2.0
// Rendering the pages of a job stream: every image decoded and placed at its cursor on a canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/decode/jobstream.h"

// One rendered page. The canvas is as wide as the widest image and as tall as the lowest image
// reaches; pixels no image covers are white (and have type code 0).
struct RenderedPage {
  size_t offset = 0;  // of the page's BeginPage
  uint32_t width = 0;
  uint32_t height = 0;
  bool color = false;           // the page's data is colour: 3 bytes (R, G, B) per pixel
  std::vector<uint8_t> pixels;  // width x height pixels, row by row
  std::vector<uint8_t> types;   // width x height decoded type codes (0..3)
  std::vector<std::vector<uint8_t>> typeStreams;  // the raw 0xF7 data of every image, in order
};

// The largest canvas renderPage accepts, in pixels; larger pages are refused, not allocated.
constexpr uint64_t kMaxRenderedPixels = uint64_t{1} << 28;

// Decodes the images of one page. False with an error naming the offset of the faulty image.
bool renderPage(const Page& page, RenderedPage* rendered, std::string* error);

// Where a page's images land on its paper: the sheet in pixels (0 x 0 when unknown) and the page
// origin, to which every image's cursor is added.
struct SheetLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t originX = 0;
  int32_t originY = 0;
};

// Shades of a sheet drawing: the paper where nothing is printed, and the surround beyond the
// paper on which any part of an image that misses it lies.
constexpr uint8_t kUnprintedPaper = 0xE0;
constexpr uint8_t kBeyondThePaper = 0x60;

// Draws one page as the sheet the printer gets: the paper with every image at its place on it, the
// unprinted margin in the paper shade, and a surround beyond the paper as far as any image
// reaches past it. The type planes are checked but not kept.
bool renderSheet(const Page& page, const SheetLayout& sheet, RenderedPage* rendered,
                 std::string* error);

// Parses a whole job stream and renders all its pages.
bool renderJob(const uint8_t* bytes, size_t length, std::vector<RenderedPage>* pages,
               std::string* error);
