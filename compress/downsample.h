// SPDX-License-Identifier: Apache-2.0
// Level shift, scaling and chroma averaging of a sample plane into coefficient values.
#pragma once

#include <cstdint>

// Sample type codes: chroma subsampling of a plane.
constexpr int32_t kSampleType444 = 0x444;
constexpr int32_t kSampleType422 = 0x422;
constexpr int32_t kSampleType420 = 0x420;

// Subsampling factors and the plane alignment a sample type needs.
struct SampleTypeGeometry {
  int32_t code;
  int32_t horizontalFactor;
  int32_t verticalFactor;
  int32_t widthMultiple;
  int32_t heightMultiple;
};

// Geometry of a sample type code, or null for an unknown code.
const SampleTypeGeometry* sampleTypeGeometry(int32_t sampleType);

// Turns `sampleCount` samples of a plane `width` wide into 4 x (sample - 128) values, averaging
// 2x1 (4:2:2) or 2x2 (4:2:0) neighbourhoods; 0, 1 (missing or overlapping) or 2 (sizes).
int32_t downSampleInt(int32_t width, int32_t sampleCount, const uint8_t* samples,
                      int32_t sampleType, uint32_t capacity, int32_t* values);
