// SPDX-License-Identifier: Apache-2.0
#include "compress/downsample.h"

#include <cstddef>

namespace {

// The last two numbers in each row are 8 times the factors before them, so accepted input always
// shrinks to whole 8x8 blocks: 16x16 samples become 8x8 values for 4:2:0.
constexpr SampleTypeGeometry kSampleTypes[] = {
    {kSampleType444, 1, 1, 8, 8},
    {kSampleType422, 2, 1, 16, 8},
    {kSampleType420, 2, 2, 16, 16},
};

// True when the byte ranges [a, a + aSize) and [b, b + bSize) share a byte.
bool overlaps(const void* a, size_t aSize, const void* b, size_t bSize) {
  // Compared as integers because ordering pointers into unrelated arrays is unspecified. Ranges
  // that merely touch do not overlap.
  const auto aStart = reinterpret_cast<uintptr_t>(a);
  const auto bStart = reinterpret_cast<uintptr_t>(b);
  return aSize != 0 && bSize != 0 && aStart < bStart + bSize && bStart < aStart + aSize;
}

}  // namespace

const SampleTypeGeometry* sampleTypeGeometry(int32_t sampleType) {
  for (const SampleTypeGeometry& geometry : kSampleTypes) {
    if (geometry.code == sampleType) return &geometry;
  }
  return nullptr;
}

int32_t downSampleInt(int32_t width, int32_t sampleCount, const uint8_t* samples,
                      int32_t sampleType, uint32_t capacity, int32_t* values) {
  if (samples == nullptr || values == nullptr) return 1;
  const SampleTypeGeometry* geometry = sampleTypeGeometry(sampleType);
  if (geometry == nullptr || width <= 0 || sampleCount < 0) return 2;
  // Samples after the last complete row are ignored: 130 samples at width 16 give 8 rows. Fewer
  // samples than one row give height 0, which passes the checks below and returns 0 with nothing
  // written.
  const int32_t height = sampleCount / width;
  const int32_t outWidth = width / geometry->horizontalFactor;
  const int32_t outHeight = height / geometry->verticalFactor;
  const size_t outBytes = static_cast<size_t>(outWidth) * outHeight * sizeof(int32_t);
  const size_t inBytes = static_cast<size_t>(height) * width;
  if (overlaps(values, outBytes, samples, inBytes)) return 1;
  // The capacity counts bytes, not values: 16x16 samples in 4:2:0 need 8 x 8 x 4 = 256.
  if (outBytes > capacity) return 2;
  if (width % geometry->widthMultiple != 0 || height % geometry->heightMultiple != 0) return 2;

  for (int32_t row = 0; row < outHeight; ++row) {
    const uint8_t* upper = samples + static_cast<size_t>(row) * geometry->verticalFactor * width;
    // Only 4:2:0 reads this row; in the other types it may point just past the last sample.
    const uint8_t* lower = upper + width;
    int32_t* out = values + static_cast<size_t>(row) * outWidth;
    switch (sampleType) {
      case kSampleType444:
        for (int32_t j = 0; j < outWidth; ++j) out[j] = 4 * upper[j] - 512;
        break;
      case kSampleType422:
        for (int32_t j = 0; j < outWidth; ++j) {
          // Equals 4 x (the pair's mean, halves rounded up, - 128): 100 and 101 give 4 x (-54 >>
          // 1) = -108. The shift must floor negative sums.
          out[j] = 4 * ((upper[2 * j] + upper[2 * j + 1] - 255) >> 1);
        }
        break;
      default:  // 4:2:0
        for (int32_t j = 0; j < outWidth; ++j) {
          const int32_t sum = upper[2 * j] + upper[2 * j + 1] + lower[2 * j] + lower[2 * j + 1];
          // -510 is the rounding term 2 less 4 x 128, so the results span -512..508 as in the
          // other types.
          out[j] = 4 * ((sum - 510) >> 2);
        }
        break;
    }
  }
  return 0;
}
