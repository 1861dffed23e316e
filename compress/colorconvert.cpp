// SPDX-License-Identifier: Apache-2.0
#include "compress/colorconvert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// True when the pixel is R = G = B = 255.
bool isWhite(const uint8_t* pixel) {
  return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255;
}

constexpr uint64_t kWhiteWord = ~uint64_t{0};

// Reads eight bytes at `bytes`.
uint64_t loadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// True when the 64 bytes at `bytes` are all 0xFF: eight words joined, a test the compiler can
// make with vector compares.
bool whiteLine(const uint8_t* bytes) {
  uint64_t joined = kWhiteWord;
  for (int w = 0; w < 8; ++w) joined &= loadWord(bytes + 8 * w);
  return joined == kWhiteWord;
}

// Index of the first byte that is not 0xFF, or `count` when there is none. A white pixel is
// three 0xFF bytes, so the pixel holding that byte is the first non-white pixel.
size_t firstNonWhiteByte(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i + 64 <= count && whiteLine(bytes + i)) i += 64;
  while (i + 8 <= count && loadWord(bytes + i) == kWhiteWord) i += 8;
  while (i < count && bytes[i] == 0xFF) ++i;
  return i;
}

// One past the index of the last byte that is not 0xFF, or 0 when there is none.
size_t endOfNonWhiteBytes(const uint8_t* bytes, size_t count) {
  size_t end = count;
  while (end >= 64 && whiteLine(bytes + end - 64)) end -= 64;
  while (end >= 8 && loadWord(bytes + end - 8) == kWhiteWord) end -= 8;
  while (end > 0 && bytes[end - 1] == 0xFF) --end;
  return end;
}

// Converts one pixel by the formula.
void convertPixel(const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  const int32_t r = rgb[0];
  const int32_t g = rgb[1];
  const int32_t b = rgb[2];
  *y = static_cast<uint8_t>((306 * r + 601 * g + 117 * b + 128) >> 10);
  *cb = static_cast<uint8_t>(128 + ((-173 * r - 339 * g + 512 * b + 128) >> 10));
  *cr = static_cast<uint8_t>(128 + ((512 * r - 429 * g - 83 * b + 128) >> 10));
}

constexpr int32_t kChunk = 8;

// True when the eight pixels at `rgb` are white: three word tests.
bool whiteChunk(const uint8_t* rgb) {
  return (loadWord(rgb) & loadWord(rgb + 8) & loadWord(rgb + 16)) == kWhiteWord;
}

}  // namespace

void convertPixelsPlain(const uint8_t* __restrict rgb, int32_t count, uint8_t* __restrict y,
                        uint8_t* __restrict cb, uint8_t* __restrict cr) {
  // Eight white pixels in a row, as between the words of a line of text, get the formula's
  // white directly.
  int32_t x = 0;
  for (; x + kChunk <= count; x += kChunk) {
    const uint8_t* chunk = rgb + 3 * static_cast<size_t>(x);
    if (whiteChunk(chunk)) {
      std::memset(y + x, 255, kChunk);
      std::memset(cb + x, 128, kChunk);
      std::memset(cr + x, 128, kChunk);
      continue;
    }
    for (int32_t i = 0; i < kChunk; ++i)
      convertPixel(chunk + 3 * i, y + x + i, cb + x + i, cr + x + i);
  }
  for (; x < count; ++x) convertPixel(rgb + 3 * static_cast<size_t>(x), y + x, cb + x, cr + x);
}

namespace {

// Fills plane bytes from..to - 1 (clipped to the plane size) with white.
void fillWhite(size_t from, size_t to, size_t planeSize, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  to = std::min(to, planeSize);
  if (from >= to) return;
  std::memset(y + from, 255, to - from);
  std::memset(cb + from, 128, to - from);
  std::memset(cr + from, 128, to - from);
}

// Buffer and size checks shared by both conversions; 0 when the band can be converted.
int32_t checkBand(int32_t rowLength, int32_t byteCount, const uint8_t* rgb, int32_t planeStride,
                  int32_t planeSize, const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr) {
  if (rgb == nullptr || Y == nullptr || Cb == nullptr || Cr == nullptr) {
    return kConvertMissingBuffer;
  }
  if (byteCount < 24 || byteCount > 3 * static_cast<int64_t>(planeSize)) return kConvertBadSize;
  if (rowLength <= 0 || rowLength % 3 != 0) return kConvertBadSize;
  const int32_t rows = byteCount / rowLength;
  const int32_t pixels = rowLength / 3;
  // Every converted pixel must land inside the planes, and rows must not overlap there.
  if (rows > 0 &&
      (planeStride < pixels || static_cast<int64_t>(rows - 1) * planeStride + pixels > planeSize)) {
    return kConvertBadSize;
  }
  return 0;
}

}  // namespace

uint32_t RGBTripleToCrCbYDword(const uint8_t* pixel) {
  const int32_t r = pixel[0];
  const int32_t g = pixel[1];
  const int32_t b = pixel[2];
  const int32_t y = (306 * r + 601 * g + 117 * b + 128) >> 10;
  const int32_t cb = 128 + ((-173 * r - 339 * g + 512 * b + 128) >> 10);
  const int32_t cr = 128 + ((512 * r - 429 * g - 83 * b + 128) >> 10);
  return static_cast<uint32_t>(y) | static_cast<uint32_t>(cb) << 8 |
         static_cast<uint32_t>(cr) << 16;
}

int32_t stripTrail(const uint8_t* row, int32_t pixelCount) {
  for (int32_t x = pixelCount - 1; x >= 0; --x) {
    if (!isWhite(row + 3 * static_cast<size_t>(x))) return x + 1;
  }
  return 0;
}

int32_t rgbtoYCbCr(int32_t rowLength, int32_t byteCount, const uint8_t* rgb, int32_t planeStride,
                   int32_t planeSize, uint8_t* Y, uint8_t* Cb, uint8_t* Cr, uint8_t noFill) {
  const int32_t checked = checkBand(rowLength, byteCount, rgb, planeStride, planeSize, Y, Cb, Cr);
  if (checked != 0) return checked;
  const int32_t rows = byteCount / rowLength;
  const int32_t pixels = rowLength / 3;
  const auto size = static_cast<size_t>(planeSize);
  const ConvertPixels convertPixels = convertPixelsForm(stageForm());
  int32_t result = kConvertAllWhite;
  const size_t rowBytes = 3 * static_cast<size_t>(pixels);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = rgb + static_cast<size_t>(r) * rowLength;
    const size_t base = static_cast<size_t>(r) * planeStride;
    // The fill, when asked for, is written around the converted stretch, so that every plane
    // byte is written once.
    const size_t next = r + 1 < rows ? base + planeStride : size;
    // The stretch from the first to the last non-white pixel, found a word at a time.
    const size_t endByte = endOfNonWhiteBytes(row, rowBytes);
    if (endByte == 0) {
      if (noFill == 0) fillWhite(base, next, size, Y, Cb, Cr);
      continue;
    }
    const auto end = static_cast<int32_t>((endByte - 1) / 3 + 1);
    const auto start = static_cast<int32_t>(firstNonWhiteByte(row, endByte) / 3);
    if (noFill == 0) {
      fillWhite(base, base + start, size, Y, Cb, Cr);
      fillWhite(base + end, next, size, Y, Cb, Cr);
    }
    convertPixels(row + 3 * static_cast<size_t>(start), end - start, Y + base + start,
                  Cb + base + start, Cr + base + start);
    result = kConvertConverted;
  }
  if (rows == 0 && noFill == 0) fillWhite(0, size, size, Y, Cb, Cr);
  return result;
}

int32_t rgbtoYCbCrReference(int32_t rowLength, int32_t byteCount, const uint8_t* rgb,
                            int32_t planeStride, int32_t planeSize, uint8_t* Y, uint8_t* Cb,
                            uint8_t* Cr, uint8_t noFill) {
  const int32_t checked = checkBand(rowLength, byteCount, rgb, planeStride, planeSize, Y, Cb, Cr);
  if (checked != 0) return checked;
  if (noFill == 0)
    fillWhite(0, static_cast<size_t>(planeSize), static_cast<size_t>(planeSize), Y, Cb, Cr);
  const int32_t rows = byteCount / rowLength;
  const int32_t pixels = rowLength / 3;
  int32_t result = kConvertAllWhite;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = rgb + static_cast<size_t>(r) * rowLength;
    const int32_t end = stripTrail(row, pixels);
    if (end == 0) continue;
    int32_t start = 0;
    while (isWhite(row + 3 * static_cast<size_t>(start))) ++start;
    for (int32_t x = start; x < end; ++x) {
      const uint32_t packed = RGBTripleToCrCbYDword(row + 3 * static_cast<size_t>(x));
      const size_t at = static_cast<size_t>(r) * planeStride + x;
      Y[at] = static_cast<uint8_t>(packed);
      Cb[at] = static_cast<uint8_t>(packed >> 8);
      Cr[at] = static_cast<uint8_t>(packed >> 16);
    }
    result = kConvertConverted;
  }
  return result;
}
