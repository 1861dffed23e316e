// SPDX-License-Identifier: Apache-2.0
// Quantizer tables and quantization of DCT coefficient planes.
#pragma once

#include <cstdint>

// The single quantizer of blocks flagged for flat quantization (quantizer 1 in T.81 terms).
constexpr int32_t kFlatQuantizer = 8;

// Component classes of quantizePlane and scaleTable.
constexpr int32_t kLuminanceClass = 0;
constexpr int32_t kChrominanceClass = 1;

// T.81 Tables K.1 (luminance) and K.2 (chrominance), natural order.
extern const int32_t S_aiLumStdQuantTable[64];
extern const int32_t S_aiChromStdQuantTable[64];

// Divides every coefficient of the plane by its quantizer, rounding halves away from zero;
// blank blocks (flag bit 0 clear) only get their DC quantized. 0, 1 (missing) or 2 (sizes).
int32_t quantizePlane(int32_t width, int32_t height, int32_t* values, int32_t componentClass,
                      const uint8_t* flags, int32_t flatQuantizer, const int32_t* chromaTable,
                      const int32_t* lumaTable);

// Stores the flat quantizer and `quality`, then scales the table of class `which` with factor 8.
void scaleTable(int32_t quality, int32_t which, int32_t* chromaTable, const int32_t* chromaBase,
                int32_t* lumaTable, const int32_t* lumaBase, int32_t* flatQuantizer,
                int32_t* storedQuality);

// Fills `table` with `base` scaled to `quality` (clamped to 1..255), times `multiplier`.
void scaleQuantTable(const int32_t* base, int32_t* table, int32_t quality, int32_t multiplier);
