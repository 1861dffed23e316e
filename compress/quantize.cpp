// SPDX-License-Identifier: Apache-2.0
#include "compress/quantize.h"

#include <cstddef>

// Scales the base quantizer tables to a quality and divides a plane of 8x8 coefficient blocks by
// them in place. scaleTable fills one component class's table through scaleQuantTable, and
// quantizePlane takes such tables together with one flag byte per block. Both treat every class
// other than chrominance as luminance. No state is kept between calls, so the caller owns all
// buffers and must fill a table before quantizing with it.
const int32_t S_aiLumStdQuantTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,
};

const int32_t S_aiChromStdQuantTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,
};

namespace {

// value / q rounded half away from zero.
int32_t roundedQuotient(int32_t value, int32_t q) {
  // Division truncates toward zero, so the half must carry the value's sign: with q = 8, 12 gives
  // 16 / 8 = 2 and -12 gives -16 / 8 = -2.
  return value >= 0 ? (value + q / 2) / q : (value - q / 2) / q;
}

}  // namespace

int32_t quantizePlane(int32_t width, int32_t height, int32_t* values, int32_t componentClass,
                      const uint8_t* flags, int32_t flatQuantizer, const int32_t* chromaTable,
                      const int32_t* lumaTable) {
  if (flags == nullptr || values == nullptr) return 1;
  // A zero width or height passes and, if the later checks pass too, returns 0 with nothing
  // changed.
  if (width < 0 || height < 0 || width % 8 != 0 || height % 8 != 0) return 2;
  const int32_t* table = componentClass == kChrominanceClass ? chromaTable : lumaTable;
  if (table == nullptr) return 1;
  // A quantizer of 0 or below cannot divide.
  if (flatQuantizer <= 0) return 2;
  // The whole table is checked before the first write, even if every block is flat, so an error
  // return leaves the plane untouched.
  for (int i = 0; i < 64; ++i) {
    if (table[i] <= 0) return 2;
  }

  const int32_t blocksPerRow = width / 8;
  for (int32_t y = 0; y < height; ++y) {
    // Widening y first keeps the row offset from overflowing 32 bits.
    int32_t* row = values + static_cast<size_t>(y) * width;
    const int32_t* tableRow = table + (y % 8) * 8;
    for (int32_t x = 0; x < width; x += 8) {
      const uint8_t flag = flags[(y / 8) * blocksPerRow + x / 8];
      // The other 63 values of a blank block keep what they held; they are not cleared.
      if ((flag & 1) == 0) {
        if (y % 8 == 0) {
          const int32_t q = (flag & 2) != 0 ? flatQuantizer : table[0];
          row[x] = (q / 2 + row[x]) / q;
        }
      } else if ((flag & 2) != 0) {
        for (int i = 0; i < 8; ++i) row[x + i] = roundedQuotient(row[x + i], flatQuantizer);
      } else {
        for (int i = 0; i < 8; ++i) row[x + i] = roundedQuotient(row[x + i], tableRow[i]);
      }
    }
  }
  return 0;
}

void scaleTable(int32_t quality, int32_t which, int32_t* chromaTable, const int32_t* chromaBase,
                int32_t* lumaTable, const int32_t* lumaBase, int32_t* flatQuantizer,
                int32_t* storedQuality) {
  if (flatQuantizer != nullptr) *flatQuantizer = kFlatQuantizer;
  if (storedQuality != nullptr) *storedQuality = quality;
  // Only the chosen class's table is written; the other class's pointers are not used.
  if (which == kChrominanceClass) {
    scaleQuantTable(chromaBase, chromaTable, quality, 8);
  } else {
    scaleQuantTable(lumaBase, lumaTable, quality, 8);
  }
}

void scaleQuantTable(const int32_t* base, int32_t* table, int32_t quality, int32_t multiplier) {
  if (base == nullptr || table == nullptr) return;
  int64_t scale = 0;
  if (quality <= 0) {
    scale = 10000;
  } else if (quality < 50) {
    scale = 5000 / quality;
  } else {
    // Quality 50 gives 100, the base table itself; above 100 the scale turns negative and every
    // entry clamps to 1.
    scale = 2 * (100 - static_cast<int64_t>(quality));
  }
  for (int i = 0; i < 64; ++i) {
    int64_t t = (base[i] * scale + 50) / 100;
    if (t > 255) t = 255;
    if (t < 1) t = 1;
    // The multiplier applies after the clamp, so entries can exceed 255. Base 16 at quality 75 has
    // scale 50: 850 / 100 = 8, stored as 64 with multiplier 8.
    table[i] = static_cast<int32_t>(t) * multiplier;
  }
}
