/*
 * Writes a page's PCL XL straight to the output and codes its bands one at a time in the caller's
 * thread. start_page opens the page, compress_and_send then takes the bands in page order, and
 * end_page closes it. Coded bands wait in gCacheBands until the 32nd arrives or the caller marks
 * one as last; sendImage then writes them as one image and the cache starts again at slot 0. That
 * cache is global and has no lock, so calls must not overlap, and a page's final band must carry
 * the last mark, since end_page sends no held bands.
 */
#include "filter/pageprogram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/huffman.h"
#include "compress/tbrle.h"
#include "compress/wicket.h"
#include "filter/placement.h"
#include "filter/quillpress.h"
#include "hdc/hdc.h"
#include "pclxl/pclxl.h"
#include "pclxl/util.h"

namespace {

// One coded band waiting to be sent with its image.
struct CachedBand {
  // Only slot 0's start row and width are read when the image is sent, so the bands of one image
  // must share a width and follow on from each other.
  uint32_t startRow;
  uint32_t width;
  std::vector<uint8_t> coded;  // the coder's output for this band
  // Lengths of 100, 250 and 80 give totals of 100, 350 and 430, so the last held entry gives the
  // image's data length without another pass.
  uint32_t codedTotal;         // coded lengths of entries 0 to this one
  std::vector<uint8_t> types;  // copy of the band's type plane
  uint32_t typeTotal;          // type plane lengths of entries 0 to this one
};

CachedBand gCacheBands[kBandsPerImage];
// The slot the next band takes, 0 to 31; at 0 no band is held.
uint32_t gCacheBandIndex = 0;

void writeBytes(const uint8_t* bytes, size_t count) {
  hdcWrite(bytes, static_cast<uint32_t>(count));
}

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

// Sends the held bands 0..last as one image: the JPEG data, then the TBRLE type plane.
void sendImage(uint32_t last) {
  // The argument is an index, not a count: 31 gives 256 rows, 4 gives 40.
  const uint32_t rows = 8 * (last + 1);
  const uint32_t width = gCacheBands[0].width;
  outputXLAttrSInt16XY(hdcWrite, XL_ATTR_POINT, 0, static_cast<int32_t>(gCacheBands[0].startRow));
  outputOperator(hdcWrite, XL_OP_SET_CURSOR);

  outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_MAPPING, 0);  // eDirectPixel
  outputXLAttrByte(hdcWrite, XL_ATTR_COLOR_DEPTH, 2);    // e8Bit
  outputXLAttrUInt16(hdcWrite, XL_ATTR_SOURCE_WIDTH, width);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_SOURCE_HEIGHT, rows);
  outputXLAttrUInt16XY(hdcWrite, XL_ATTR_DESTINATION_SIZE, width, rows);
  outputXLAttrByte(hdcWrite, XL_ATTR_IMAGE_FA, 8);
  outputXLAttrByte(hdcWrite, XL_ATTR_IMAGE_F9, 2);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_IMAGE_F8, 0);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_IMAGE_RESOLUTION, jobsetting->resolution);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_IMAGE_F6, 6);
  outputOperator(hdcWrite, XL_OP_BEGIN_IMAGE);

  // The bands' coded data form one continuous stream; each band goes out as it is held.
  outputXLAttrUInt16(hdcWrite, XL_ATTR_START_LINE, 0);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_BLOCK_HEIGHT, rows);
  outputXLAttrByte(hdcWrite, XL_ATTR_COMPRESS_MODE, 0xF6);
  outputOperator(hdcWrite, XL_OP_READ_IMAGE);
  outputXLEmbedData(hdcWrite, gCacheBands[last].codedTotal);
  for (uint32_t i = 0; i <= last; i++)
    writeBytes(gCacheBands[i].coded.data(), gCacheBands[i].coded.size());

  // The planes are joined so that the encoder sees the whole image as one input instead of band by
  // band.
  std::vector<uint8_t> joined;
  joined.reserve(gCacheBands[last].typeTotal);
  for (uint32_t i = 0; i <= last; i++)
    joined.insert(joined.end(), gCacheBands[i].types.begin(), gCacheBands[i].types.end());
  std::vector<uint8_t> runs(2 * joined.size(), 0);
  const uint64_t runLength = tbrle_encode(static_cast<uint32_t>(runs.size()), runs.data(),
                                          static_cast<uint32_t>(joined.size()), joined.data());
  outputXLAttrUInt16(hdcWrite, XL_ATTR_START_LINE, 0);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_BLOCK_HEIGHT, rows);
  outputXLAttrByte(hdcWrite, XL_ATTR_COMPRESS_MODE, 0xF7);
  outputOperator(hdcWrite, XL_OP_READ_IMAGE);
  // The buffer is larger than its coded part, so the encoder's returned length, not the vector's
  // size, is announced and written.
  outputXLEmbedData(hdcWrite, static_cast<uint32_t>(runLength));
  writeBytes(runs.data(), runLength);

  outputOperator(hdcWrite, XL_OP_END_IMAGE);
}

}  // namespace

void start_page() {
  const JobSetting& s = *jobsetting;
  outputXLAttrByte(hdcWrite, XL_ATTR_ORIENTATION, 0);  // ePortraitOrientation
  outputXLAttrByte(hdcWrite, XL_ATTR_MEDIA_SOURCE, s.mediaSource & 0xFF);
  if (s.paperSizeType == 1) {
    outputXLAttrByte(hdcWrite, XL_ATTR_MEDIA_SIZE, static_cast<uint32_t>(s.paperSizeCode) & 0xFF);
  } else if (s.paperSizeType == 2) {
    writeText(XL_ATTR_MEDIA_SIZE, s.paperSizeName);
  } else {
    const float w = swapFloat(s.paddedPageW), h = swapFloat(s.paddedPageH);
    outputXLAttrReal32XY(hdcWrite, XL_ATTR_CUSTOM_MEDIA_SIZE, &w, &h);
    outputXLAttrByte(hdcWrite, XL_ATTR_CUSTOM_MEDIA_SIZE_UNITS, 0);  // eInch
  }
  if (s.mediaType && std::strcmp(s.mediaType, "Automatic") != 0)
    writeText(XL_ATTR_MEDIA_TYPE, s.mediaType);
  outputXLAttrUInt16(hdcWrite, XL_ATTR_COPIES, static_cast<uint32_t>(s.copies));

  // The branches differ in the border attribute and the log line; the origin is jobPageOrigin in
  // all three, so it must be set before the page starts. The border has to precede BeginPage, and
  // the origin SetPageOrigin.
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
    // A null string must not reach %s, so it prints as empty.
    fprintf(stderr, "PageOrigin for print quality - %s \n", s.printQuality ? s.printQuality : "");
    outputXLAttrSInt16XY(hdcWrite, XL_ATTR_PAGE_ORIGIN, jobPageOrigin.x, jobPageOrigin.y);
  }
  outputOperator(hdcWrite, XL_OP_SET_PAGE_ORIGIN);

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

// Codes one band of 8 rows, then either holds it or sends the image it completes. A colour job
// reads y, cb and cr, any other job only grey; typePlane needs pixelCount bytes in both cases.
void compress_and_send(WicketState* state, HuffmanCoder* coder, uint32_t startRow, uint32_t width,
                       uint32_t pixelCount, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                       const uint8_t* grey, const uint8_t* typePlane, bool last) {
  const uint32_t i = gCacheBandIndex;

  setHuffman(coder);
  // JPEG restart markers count modulo 8, so slot 8 is back at index 0. Slots begin at 0 with each
  // image, and so does this index.
  setRestartIndex(static_cast<int32_t>(i % 8), coder);
  int32_t status = initialize(coder);
  setWicket(state, coder, &status);
  reinitialize(state, coder);
  // The interval counts units 8 pixels wide: a width of 4960 gives 620, one full band, so each
  // band is a restart interval of its own.
  setRestartInterval(static_cast<int32_t>(width / 8), state);
  // True for slot 0 only, so every image begins its own coded stream.
  setFirstBand(i == 0, state);

  std::vector<uint8_t> flags(width / 8, 3);
  const uint32_t capacity = 4 * pixelCount;
  std::vector<uint8_t> output(capacity, 0);
  uint32_t length = 0;
  if (jobsetting->isColor) {
    wicketCompressPlanes(static_cast<int32_t>(flags.size()), flags.data(),
                         static_cast<int32_t>(width), static_cast<int32_t>(pixelCount), y, cb, cr,
                         static_cast<int32_t>(capacity), output.data(), &length, state, coder);
  } else {
    setSampleType(0x444, state);
    wicketCompressMonoPlane(static_cast<int32_t>(flags.size()), flags.data(),
                            static_cast<int32_t>(width), static_cast<int32_t>(pixelCount), grey,
                            static_cast<int32_t>(capacity), output.data(), &length, state, coder);
  }
  // Trims the buffer to the coded part; the minimum keeps a length beyond the capacity from
  // growing it with bytes that were never coded.
  output.resize(std::min(length, capacity));

  if (i == 0)
    for (auto& band : gCacheBands) band = {};
  CachedBand& entry = gCacheBands[i];
  entry.startRow = startRow;
  entry.width = width;
  // The size has to be read before the move on the next line empties the vector. Slot 0 has no
  // predecessor, so its total starts from 0.
  entry.codedTotal = static_cast<uint32_t>(output.size()) + (i ? gCacheBands[i - 1].codedTotal : 0);
  entry.coded = std::move(output);
  entry.types.assign(typePlane, typePlane + pixelCount);
  entry.typeTotal = pixelCount + (i ? gCacheBands[i - 1].typeTotal : 0);

  // A page of 70 bands goes out as images of 32, 32 and 6: slots 0 to 30 return here unless last
  // is set, slot 31 always sends.
  if (i < kBandsPerImage - 1 && !last) {
    gCacheBandIndex = i + 1;
    return;
  }
  sendImage(i);
  for (auto& band : gCacheBands) band = {};
  gCacheBandIndex = 0;
}
