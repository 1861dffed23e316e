// SPDX-License-Identifier: Apache-2.0
#include "filter/output/pageprogram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "compress/tbrle.h"
#include "filter/state/jobstate.h"
#include "filter/output/placement.h"
#include "hdc/hdc.h"
#include "pclxl/pclxl.h"
#include "pclxl/util.h"

namespace {

void writeText(uint8_t attr, const char* text) {
  outputXLAttrByteArray(hdcWrite, attr, reinterpret_cast<const uint8_t*>(text),
                        static_cast<uint32_t>(std::strlen(text)));
}

// The colour space of every page, from the job's colour output setting.
void writeColorSpace(const JobSetting& s) {
  if (s.colorOutput == VALUE_COLOR) {
    outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_SPACE, 2);  // eRGB
    fputs("start_page - jobsetting->colorOutput == VALUE_COLOR ==> eRGB IN FILTER\n", stderr);
  } else if (s.colorOutput == VALUE_MONO) {
    outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_SPACE, 1);  // eGray
    fputs("start_page - jobsetting->colorOutput == VALUE_MONO ==> eGray IN FILTER\n", stderr);
  } else if (s.colorOutput == VALUE_BLACK) {
    outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_SPACE, 3);  // black and white
    outputXLAttrByte(hdcWrite, XL_ATTR_THRESHOLD, static_cast<uint32_t>(s.threshold) & 0xFF);
    fputs("start_page - jobsetting->colorOutput == VALUE_BLACK ==> eBlackAndWhite IN FILTER\n",
          stderr);
  } else if (s.colorOutput == VALUE_GRAYSCALE) {
    outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_SPACE, 1);  // eGray
    outputXLAttrByte(hdcWrite, XL_ATTR_HALFTONE, 0);
    fputs("start_page - jobsetting->colorOutput == VALUE_GRAYSCALE ==> eGray IN FILTER\n", stderr);
    fputs("start_page - AFTER setting the Halftone to IN FILTER\n", stderr);
  }
  outputOperator(hdcWrite, XL_OP_SET_COLOR_SPACE);
  fputs("start_page - After setting XLSetColorSpace IN FILTER\n", stderr);
}

// Where assembleImage puts the elements it writes; the image being assembled.
thread_local std::vector<uint8_t>* assembly = nullptr;

// A WriteFn has no argument for a destination, so the target comes from the thread's own pointer,
// which must be set before any element is written. Returning the full count reports a complete
// write.
int64_t appendToAssembly(const uint8_t* bytes, uint32_t count) {
  assembly->insert(assembly->end(), bytes, bytes + count);
  return count;
}

// The TBRLE code of a type plane of `typeBytes` bytes, every one of type 3. An image's type
// plane depends only on its size, so each size is coded once and kept.
const std::vector<uint8_t>& typePlaneRuns(uint32_t typeBytes) {
  // The cache is shared by every thread that assembles images, and the lock is held during the
  // coding too, so two threads asking for a new size do not both code it. The returned reference
  // stays valid after the lock is gone: entries are never erased or changed, and a std::map does
  // not move its entries when others are added.
  static std::mutex guard;
  static std::map<uint32_t, std::vector<uint8_t>> coded;
  std::lock_guard<std::mutex> lock(guard);
  auto found = coded.find(typeBytes);
  if (found != coded.end()) return found->second;
  const std::vector<uint8_t> plane(typeBytes, kPixelType);
  // Two output bytes are set aside for each type byte; the length the encoder returns then cuts
  // the buffer to the coded part.
  std::vector<uint8_t> runs(2 * size_t{typeBytes});
  const uint64_t length =
      tbrle_encode(static_cast<uint32_t>(runs.size()), runs.data(), typeBytes, plane.data());
  runs.resize(length);
  return coded.emplace(typeBytes, std::move(runs)).first->second;
}

}  // namespace

void start_page() {
  startPage(*jobsetting, pageHeader);
}

// The order carries meaning: media, copies and border are attributes of BeginPage, while origin,
// scale, colour space and the rest act on the page once it is open. jobPageOrigin must hold the
// job's origin before the first call.
void startPage(const JobSetting& s, const cups_page_header2_t& page) {
  outputXLAttrByte(hdcWrite, XL_ATTR_ORIENTATION, 0);  // ePortraitOrientation
  outputXLAttrByte(hdcWrite, XL_ATTR_MEDIA_SOURCE, s.mediaSource & 0xFF);
  // Type 1 sends a numeric code and type 2 a name; any other value, 3 included, sends the padded
  // page size in inches.
  if (s.paperSizeType == 1) {
    outputXLAttrByte(hdcWrite, XL_ATTR_MEDIA_SIZE, static_cast<uint32_t>(s.paperSizeCode) & 0xFF);
  } else if (s.paperSizeType == 2) {
    writeText(XL_ATTR_MEDIA_SIZE, s.paperSizeName);
  } else {
    const float w = swapFloat(s.paddedPageW), h = swapFloat(s.paddedPageH);
    outputXLAttrReal32XY(hdcWrite, XL_ATTR_CUSTOM_MEDIA_SIZE, &w, &h);
    outputXLAttrByte(hdcWrite, XL_ATTR_CUSTOM_MEDIA_SIZE_UNITS, 0);  // eInch
  }
  // The type comes from the page header, so it can differ from page to page; for Automatic the
  // attribute is left out.
  if (std::strcmp(page.MediaType, "Automatic") != 0) writeText(XL_ATTR_MEDIA_TYPE, page.MediaType);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_COPIES, static_cast<uint32_t>(s.copies));

  // The first two branches make the same test as borderless() in placement.cpp, which yields the
  // origin (0, 0). Change both together, or a borderless page could get a margin's origin. A null
  // page mode counts as borderless.
  if (!s.pageMode || !std::strstr(s.pageMode, "NORMAL")) {
    outputXLAttrByte(hdcWrite, XL_ATTR_BORDER, 1);
    fputs("BorderType - FullBleed: eNoBorder \n", stderr);
    outputOperator(hdcWrite, XL_OP_BEGIN_PAGE);
    outputXLAttrSInt16XY(hdcWrite, XL_ATTR_PAGE_ORIGIN, jobPageOrigin.x, jobPageOrigin.y);
  } else if (s.paperSizeType == 3 && s.customMarg == 0) {
    outputXLAttrByte(hdcWrite, XL_ATTR_BORDER, 1);
    fputs("BorderType - Custom: eNoBorder \n", stderr);
    outputOperator(hdcWrite, XL_OP_BEGIN_PAGE);
    outputXLAttrSInt16XY(hdcWrite, XL_ATTR_PAGE_ORIGIN, jobPageOrigin.x, jobPageOrigin.y);
  } else {
    outputXLAttrByte(hdcWrite, XL_ATTR_BORDER, 2);
    fputs("BorderType - Not Custom or No Margin: eWithBorder \n", stderr);
    outputOperator(hdcWrite, XL_OP_BEGIN_PAGE);
    fprintf(stderr, "PageOrigin for print quality - %s \n", page.OutputType);
    outputXLAttrSInt16XY(hdcWrite, XL_ATTR_PAGE_ORIGIN, jobPageOrigin.x, jobPageOrigin.y);
  }
  outputOperator(hdcWrite, XL_OP_SET_PAGE_ORIGIN);

  // With a scale of 1 a unit stays one pixel at the job's resolution, as openXLStream declares it;
  // at 600 dpi an origin of 100 units is a sixth of an inch.
  const float one = swapFloat(1.0f);
  outputXLAttrReal32XY(hdcWrite, XL_ATTR_PAGE_SCALE, &one, &one);
  outputOperator(hdcWrite, XL_OP_SET_PAGE_SCALE);

  writeColorSpace(s);

  outputXLAttrByte(hdcWrite, XL_ATTR_VENDOR_EF, 80);
  outputXLAttrByte(hdcWrite, XL_ATTR_IS_COLOR, s.isColor ? 1 : 0);
  outputOperator(hdcWrite, XL_OP_PAGE_PARAMS);

  outputXLAttrByte(hdcWrite, XL_ATTR_ROP3, 204);
  outputOperator(hdcWrite, XL_OP_SET_ROP);
}

void end_page() {
  outputXLAttrUInt16(hdcWrite, XL_ATTR_PAGE_COPIES, 1);
  outputOperator(hdcWrite, XL_OP_END_PAGE);
}

void assembleImage(std::vector<uint8_t>* image, uint32_t firstRow, uint32_t width,
                   std::span<const CodedBand> bands) {
  // Must come before the first write below, which reaches the image only through this pointer.
  // Coded data is inserted into the same vector directly, so the order of the calls is the order
  // of the stream.
  assembly = image;
  const WriteFn write = appendToAssembly;
  const auto count = static_cast<uint32_t>(bands.size());
  // A band is 8 rows high: 32 bands make 256 rows, and a last image of 5 bands makes 40.
  const uint32_t rows = 8 * count;
  outputXLAttrSInt16XY(write, XL_ATTR_POINT, 0, static_cast<int32_t>(firstRow));
  outputOperator(write, XL_OP_SET_CURSOR);

  outputXLAttrByte(write, XL_ATTR_COLOR_MAPPING, 0);  // eDirectPixel
  outputXLAttrByte(write, XL_ATTR_COLOR_DEPTH, 2);    // e8Bit
  outputXLAttrUInt16(write, XL_ATTR_SOURCE_WIDTH, width);
  outputXLAttrUInt16(write, XL_ATTR_SOURCE_HEIGHT, rows);
  outputXLAttrUInt16XY(write, XL_ATTR_DESTINATION_SIZE, width, rows);
  outputXLAttrByte(write, XL_ATTR_IMAGE_FA, 8);
  outputXLAttrByte(write, XL_ATTR_IMAGE_F9, 2);
  outputXLAttrUInt16(write, XL_ATTR_IMAGE_F8, 0);
  outputXLAttrUInt16(write, XL_ATTR_IMAGE_RESOLUTION, jobsetting->resolution);
  outputXLAttrUInt16(write, XL_ATTR_IMAGE_F6, 6);
  outputOperator(write, XL_OP_BEGIN_IMAGE);

  // The bands' coded data form one continuous stream.
  uint32_t codedTotal = 0;
  for (const CodedBand& band : bands) codedTotal += band.size;
  outputXLAttrUInt16(write, XL_ATTR_START_LINE, 0);
  outputXLAttrUInt16(write, XL_ATTR_BLOCK_HEIGHT, rows);
  outputXLAttrByte(write, XL_ATTR_COMPRESS_MODE, 0xF6);
  outputOperator(write, XL_OP_READ_IMAGE);
  outputXLEmbedData(write, codedTotal);
  for (const CodedBand& band : bands) image->insert(image->end(), band.data, band.data + band.size);

  // One type byte per pixel: 32 bands of width 4960 give 8 * 4960 * 32 = 1,269,760. Full images of
  // one width share a cached entry, and a shorter last image adds its own.
  const std::vector<uint8_t>& runs = typePlaneRuns(8 * width * count);
  outputXLAttrUInt16(write, XL_ATTR_START_LINE, 0);
  outputXLAttrUInt16(write, XL_ATTR_BLOCK_HEIGHT, rows);
  outputXLAttrByte(write, XL_ATTR_COMPRESS_MODE, 0xF7);
  outputOperator(write, XL_OP_READ_IMAGE);
  outputXLEmbedData(write, static_cast<uint32_t>(runs.size()));
  image->insert(image->end(), runs.begin(), runs.end());

  outputOperator(write, XL_OP_END_IMAGE);
  // Leaves no pointer to a vector the caller may destroy.
  assembly = nullptr;
}

void sendBytes(const uint8_t* bytes, size_t count) {
  // Far below the output ring's capacity, so that every piece fits once the ring drains.
  constexpr size_t kPiece = 1u << 20;
  // A count of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB; a count of 0 writes nothing.
  for (size_t done = 0; done < count; done += kPiece)
    hdcWrite(bytes + done, static_cast<uint32_t>(std::min(kPiece, count - done)));
}
