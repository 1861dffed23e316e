// SPDX-License-Identifier: Apache-2.0
// Page rendering: band JPEG data through decodeImageData, type planes through tbrleDecode.
#include "tools/decode/pagerender.h"

#include <algorithm>
#include <cstring>

#include "tools/decode/bandjpeg.h"
#include "tools/decode/tbrledecode.h"

namespace {

constexpr uint16_t kAttrColorSpace = 0x03;
constexpr uint16_t kAttrColorData = 0xEE;  // the printer's own: 1 when the page's data is colour
// The same value fills R, G and B of a colour canvas and the single byte of a grey one, so
// `assign` can clear either kind.
constexpr uint8_t kWhite = 0xFF;

// Returns false in every case, so a caller can report and leave in one statement: `return
// fail(...)`. A null `error` drops the text but keeps the result.
bool fail(std::string* error, size_t offset, const std::string& what) {
  if (error != nullptr) *error = "byte offset " + std::to_string(offset) + ": " + what;
  return false;
}

// Whether a page's image data are colour: the page says so; the colour space is what the printer
// prints them as, and may be grey for colour data or the other way round.
bool pageDataIsColor(const Page& page) {
  // The fallback -1 stands for an absent attribute, which keeps an explicit 0 apart from none.
  // ColorData 0 with an RGB colour space gives grey, ColorData 1 with a grey one gives colour, and
  // without either attribute the page counts as grey.
  const double colorData = attributeNumber(page.setup, kAttrColorData, -1);
  return colorData >= 0 ? colorData == 1
                        : attributeNumber(page.setup, kAttrColorSpace, -1) == kColorSpaceRgb;
}

// Decodes both data streams of one image: its pixels, and its type codes into `codes`.
bool decodeImage(const PageImage& image, bool color, std::vector<uint8_t>* pixels,
                 std::vector<uint8_t>* codes, std::string* error) {
  const ImageBlock* jpeg = findBlock(image, kCompressModeBandJpeg);
  const ImageBlock* types = findBlock(image, kCompressModeTypePlane);
  if (jpeg == nullptr) return fail(error, image.offset, "image without a 0xF6 data block");
  if (types == nullptr) return fail(error, image.offset, "image without a 0xF7 data block");
  // Widened before multiplying, as both sides are 32-bit: 70000 x 70000 pixels would wrap in
  // `uint32_t`.
  const size_t pixelCount = size_t{image.width} * image.height;
  std::string why;
  if (!decodeImageData(jpeg->data->data(), jpeg->data->size(), image.width, image.height, color,
                       pixels, &why)) {
    return fail(error, jpeg->dataOffset, "image data do not decode: " + why);
  }
  // The callers copy whole rows out of this buffer by the image's width and height, so its size
  // must match exactly: 100 x 50 pixels need 15000 bytes in colour and 5000 in grey.
  if (pixels->size() != pixelCount * (color ? 3 : 1)) {
    return fail(error, jpeg->dataOffset, "image data decode to the wrong number of pixels");
  }
  if (!tbrleDecode(types->data->data(), types->data->size(), pixelCount, codes, &why)) {
    return fail(error, types->dataOffset, "type plane does not decode: " + why);
  }
  if (codes->size() != pixelCount) {
    return fail(error, types->dataOffset, "type plane decodes to the wrong number of pixels");
  }
  return true;
}

// True means refused, the reverse of `fail`, whose result is dropped here. Both renderers call it
// before they allocate the canvas. The limit itself is accepted: 16384 x 16384 pixels is exactly 1
// << 28.
bool tooLarge(const Page& page, uint64_t width, uint64_t height, std::string* error) {
  if (width * height <= kMaxRenderedPixels) return false;
  fail(error, page.offset,
       "page of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is too large to render");
  return true;
}

}  // namespace

bool renderPage(const Page& page, RenderedPage* rendered, std::string* error) {
  *rendered = RenderedPage{};
  rendered->offset = page.offset;
  rendered->color = pageDataIsColor(page);
  uint64_t width = 0;
  uint64_t height = 0;
  for (const PageImage& image : page.images) {
    // Must come before the casts below, which would turn a negative cursor into a huge unsigned
    // number. `renderSheet` takes such images and widens its drawing instead.
    if (image.cursorX < 0 || image.cursorRow < 0) {
      return fail(error, image.offset, "image placed above or left of the page");
    }
    // The canvas starts at cursor 0, not at the leftmost image: an image 2000 wide at cursorX 100
    // needs a width of 2100.
    width = std::max<uint64_t>(width, uint64_t(image.cursorX) + image.width);
    height = std::max<uint64_t>(height, uint64_t(image.cursorRow) + image.height);
  }
  if (tooLarge(page, width, height, error)) return false;
  size_t channels = rendered->color ? 3 : 1;
  rendered->width = static_cast<uint32_t>(width);
  rendered->height = static_cast<uint32_t>(height);
  rendered->pixels.assign(width * height * channels, kWhite);
  rendered->types.assign(width * height, 0);

  std::vector<uint8_t> pixels;
  std::vector<uint8_t> codes;
  // Images are copied in stream order, so where two overlap the later one wins, its white pixels
  // included.
  for (const PageImage& image : page.images) {
    if (!decodeImage(image, rendered->color, &pixels, &codes, error)) return false;
    // `findBlock` cannot return null here, because `decodeImage` has just succeeded with the same
    // block. The bytes are copied, so the rendered page does not depend on the job's lifetime.
    rendered->typeStreams.push_back(*findBlock(image, kCompressModeTypePlane)->data);
    size_t rowBytes = size_t{image.width} * channels;
    for (uint32_t row = 0; row < image.height; ++row) {
      size_t canvasRow = size_t(image.cursorRow) + row;
      // Pixel index first, then bytes. On a colour canvas 2100 wide, row 2 of an image at (100,
      // 10) starts at (12 * 2100 + 100) * 3 = 75900.
      std::memcpy(&rendered->pixels[(canvasRow * width + size_t(image.cursorX)) * channels],
                  &pixels[row * rowBytes], rowBytes);
      std::memcpy(&rendered->types[canvasRow * width + size_t(image.cursorX)],
                  &codes[size_t{row} * image.width], image.width);
    }
  }
  return true;
}

bool renderSheet(const Page& page, const SheetLayout& sheet, RenderedPage* rendered,
                 std::string* error) {
  *rendered = RenderedPage{};
  rendered->offset = page.offset;
  rendered->color = pageDataIsColor(page);
  // The drawing spans the paper and every image; (left, top) is the paper's corner in it.
  int64_t left = 0, top = 0, right = sheet.width, bottom = sheet.height;
  for (const PageImage& image : page.images) {
    const int64_t x = int64_t{sheet.originX} + image.cursorX;
    const int64_t y = int64_t{sheet.originY} + image.cursorRow;
    // `left` and `top` start at 0 and can only fall. With originX 50 and cursorX -80, x is -30; a
    // 990 wide image on a 1000 wide sheet then gives left -30, right 1000 and a drawing 1030 wide.
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + image.width);
    bottom = std::max(bottom, y + image.height);
  }
  const uint64_t width = static_cast<uint64_t>(right - left);
  const uint64_t height = static_cast<uint64_t>(bottom - top);
  if (tooLarge(page, width, height, error)) return false;
  const size_t channels = rendered->color ? 3 : 1;
  rendered->width = static_cast<uint32_t>(width);
  rendered->height = static_cast<uint32_t>(height);
  // Painted from back to front: surround, then paper, then images. Another order would cover what
  // is already drawn.
  rendered->pixels.assign(width * height * channels, kBeyondThePaper);
  // Not negative, since `left` is never above 0; a left of -30 puts the paper's edge at column 30.
  const uint64_t paperX = static_cast<uint64_t>(-left);
  const uint64_t paperY = static_cast<uint64_t>(-top);
  for (uint64_t row = 0; row < sheet.height; ++row) {
    std::memset(&rendered->pixels[((paperY + row) * width + paperX) * channels], kUnprintedPaper,
                size_t{sheet.width} * channels);
  }

  std::vector<uint8_t> pixels;
  std::vector<uint8_t> codes;
  for (const PageImage& image : page.images) {
    // The codes are decoded only so that a faulty type plane fails the page here as it does in
    // `renderPage`.
    if (!decodeImage(image, rendered->color, &pixels, &codes, error)) return false;
    // Subtracting `left`, the smallest x of all images, keeps the result at 0 or above.
    const uint64_t x = static_cast<uint64_t>(int64_t{sheet.originX} + image.cursorX - left);
    const uint64_t y = static_cast<uint64_t>(int64_t{sheet.originY} + image.cursorRow - top);
    const size_t rowBytes = size_t{image.width} * channels;
    for (uint32_t row = 0; row < image.height; ++row) {
      std::memcpy(&rendered->pixels[((y + row) * width + x) * channels], &pixels[row * rowBytes],
                  rowBytes);
    }
  }
  return true;
}

bool renderJob(const uint8_t* bytes, size_t length, std::vector<RenderedPage>* pages,
               std::string* error) {
  pages->clear();
  JobStream job;
  std::vector<Page> parsed;
  // `buildPages` runs only on a job that parsed completely. The pages in `parsed` point into
  // `job`, so `job` has to live until the loop below is done.
  if (!parseJobStream(bytes, length, &job, error) || !buildPages(job, &parsed, error)) {
    return false;
  }
  for (const Page& page : parsed) {
    RenderedPage rendered;
    // Pages rendered before the faulty one stay in `pages`, although the result is false.
    if (!renderPage(page, &rendered, error)) return false;
    pages->push_back(std::move(rendered));
  }
  return true;
}
