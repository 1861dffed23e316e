// Page rendering: band JPEG data through decodeImageData, type planes through tbrleDecode.
#include "tools/decode/pagerender.h"

#include <algorithm>
#include <cstring>

#include "tools/decode/bandjpeg.h"
#include "tools/decode/tbrledecode.h"

namespace {

constexpr uint16_t kAttrColorSpace = 0x03;
constexpr uint16_t kAttrColorData = 0xEE;  // the printer's own: 1 when the page's data is colour
constexpr uint8_t kWhite = 0xFF;

bool fail(std::string* error, size_t offset, const std::string& what) {
  if (error != nullptr) *error = "byte offset " + std::to_string(offset) + ": " + what;
  return false;
}

}  // namespace

bool renderPage(const Page& page, RenderedPage* rendered, std::string* error) {
  *rendered = RenderedPage{};
  rendered->offset = page.offset;
  // The image data is colour when the page says so; the colour space is what the printer prints
  // it as, and may be grey for colour data or the other way round.
  const double colorData = attributeNumber(page.setup, kAttrColorData, -1);
  rendered->color = colorData >= 0
                        ? colorData == 1
                        : attributeNumber(page.setup, kAttrColorSpace, -1) == kColorSpaceRgb;
  uint64_t width = 0;
  uint64_t height = 0;
  for (const PageImage& image : page.images) {
    if (image.cursorX < 0 || image.cursorRow < 0) {
      return fail(error, image.offset, "image placed above or left of the page");
    }
    width = std::max<uint64_t>(width, uint64_t(image.cursorX) + image.width);
    height = std::max<uint64_t>(height, uint64_t(image.cursorRow) + image.height);
  }
  if (width * height > kMaxRenderedPixels) {
    return fail(error, page.offset,
                "page of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is too large to render");
  }
  size_t channels = rendered->color ? 3 : 1;
  rendered->width = static_cast<uint32_t>(width);
  rendered->height = static_cast<uint32_t>(height);
  rendered->pixels.assign(width * height * channels, kWhite);
  rendered->types.assign(width * height, 0);

  for (const PageImage& image : page.images) {
    const ImageBlock* jpeg = findBlock(image, kCompressModeBandJpeg);
    const ImageBlock* types = findBlock(image, kCompressModeTypePlane);
    if (jpeg == nullptr) return fail(error, image.offset, "image without a 0xF6 data block");
    if (types == nullptr) return fail(error, image.offset, "image without a 0xF7 data block");
    size_t pixelCount = size_t{image.width} * image.height;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> codes;
    std::string why;
    if (!decodeImageData(jpeg->data->data(), jpeg->data->size(), image.width, image.height,
                         rendered->color, &pixels, &why)) {
      return fail(error, jpeg->dataOffset, "image data do not decode: " + why);
    }
    if (pixels.size() != pixelCount * channels) {
      return fail(error, jpeg->dataOffset, "image data decode to the wrong number of pixels");
    }
    if (!tbrleDecode(types->data->data(), types->data->size(), pixelCount, &codes, &why)) {
      return fail(error, types->dataOffset, "type plane does not decode: " + why);
    }
    if (codes.size() != pixelCount) {
      return fail(error, types->dataOffset, "type plane decodes to the wrong number of pixels");
    }
    rendered->typeStreams.push_back(*types->data);
    size_t rowBytes = size_t{image.width} * channels;
    for (uint32_t row = 0; row < image.height; ++row) {
      size_t canvasRow = size_t(image.cursorRow) + row;
      std::memcpy(&rendered->pixels[(canvasRow * width + size_t(image.cursorX)) * channels],
                  &pixels[row * rowBytes], rowBytes);
      std::memcpy(&rendered->types[canvasRow * width + size_t(image.cursorX)],
                  &codes[size_t{row} * image.width], image.width);
    }
  }
  return true;
}

bool renderJob(const uint8_t* bytes, size_t length, std::vector<RenderedPage>* pages,
               std::string* error) {
  pages->clear();
  JobStream job;
  std::vector<Page> parsed;
  if (!parseJobStream(bytes, length, &job, error) || !buildPages(job, &parsed, error)) {
    return false;
  }
  for (const Page& page : parsed) {
    RenderedPage rendered;
    if (!renderPage(page, &rendered, error)) return false;
    pages->push_back(std::move(rendered));
  }
  return true;
}
