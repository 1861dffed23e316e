#include "compress/colorconvert.h"

#include <cstddef>
#include <cstring>

namespace {

// True when the pixel is R = G = B = 255.
bool isWhite(const uint8_t* pixel) {
  return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255;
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

  if (noFill == 0) {
    std::memset(Y, 255, static_cast<size_t>(planeSize));
    std::memset(Cb, 128, static_cast<size_t>(planeSize));
    std::memset(Cr, 128, static_cast<size_t>(planeSize));
  }
  int32_t result = kConvertAllWhite;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = rgb + static_cast<size_t>(r) * rowLength;
    const int32_t end = stripTrail(row, pixels);
    if (end == 0) continue;
    int32_t start = 0;
    while (isWhite(row + 3 * static_cast<size_t>(start))) ++start;
    const size_t base = static_cast<size_t>(r) * planeStride;
    for (int32_t x = start; x < end; ++x) {
      const uint32_t packed = RGBTripleToCrCbYDword(row + 3 * static_cast<size_t>(x));
      Y[base + x] = static_cast<uint8_t>(packed);
      Cb[base + x] = static_cast<uint8_t>(packed >> 8);
      Cr[base + x] = static_cast<uint8_t>(packed >> 16);
    }
    result = kConvertConverted;
  }
  return result;
}
