// SPDX-License-Identifier: Apache-2.0
// Conversion of RGB raster bands into full-resolution Y, Cb and Cr planes.
#pragma once

#include <cstdint>

#include "compress/vectorunit.h"

// rgbtoYCbCr results.
constexpr int32_t kConvertAllWhite = 0;
constexpr int32_t kConvertConverted = 257;
constexpr int32_t kConvertMissingBuffer = 1;
constexpr int32_t kConvertBadSize = 2;

// Converts one R, G, B pixel; returns Y in bits 0-7, Cb in bits 8-15 and Cr in bits 16-23.
uint32_t RGBTripleToCrCbYDword(const uint8_t* pixel);

// Converts `count` R, G, B pixels into the three planes as RGBTripleToCrCbYDword does: the plain
// form, which defines the output.
void convertPixelsPlain(const uint8_t* rgb, int32_t count, uint8_t* y, uint8_t* cb, uint8_t* cr);
using ConvertPixels = decltype(&convertPixelsPlain);
// convertPixelsPlain in `form`: the plain form, or the vector form for its vector unit
// (compress/colorconvert-vector.cpp), which stores the same planes.
ConvertPixels convertPixelsForm(StageForm form);

// Number of pixels up to and including the row's last non-white pixel; 0 for a white row.
int32_t stripTrail(const uint8_t* row, int32_t pixelCount);

// Converts the non-white stretch of every complete row of `rgb` into the planes (pixel x of row r
// at r * planeStride + x), filling the planes with white first unless `noFill` is set. With
// `noFill` 0 the fill is written only around the converted stretches, so a caller that would
// fill the planes itself saves a pass over them by leaving it to this call.
int32_t rgbtoYCbCr(int32_t rowLength, int32_t byteCount, const uint8_t* rgb, int32_t planeStride,
                   int32_t planeSize, uint8_t* Y, uint8_t* Cb, uint8_t* Cr, uint8_t noFill);

// The conversion as described step by step, pixel by pixel: the same planes and results as
// rgbtoYCbCr, kept as the reference that is checked against.
int32_t rgbtoYCbCrReference(int32_t rowLength, int32_t byteCount, const uint8_t* rgb,
                            int32_t planeStride, int32_t planeSize, uint8_t* Y, uint8_t* Cb,
                            uint8_t* Cr, uint8_t noFill);
