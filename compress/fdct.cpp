// SPDX-License-Identifier: Apache-2.0
#include "compress/fdct.h"

#include <cstddef>
#include <cstring>

namespace {

// One 8-point butterfly over values spaced `step` apart. The even outputs 0 and 4 are shifted by
// `evenShift`, the others by `oddShift` after adding `rounding`.
void transform8(int32_t* d, ptrdiff_t step, int evenShift, int oddShift, int32_t rounding) {
  // Mirrored inputs are paired: the sums feed the even outputs and the differences the odd ones.
  // The eight inputs are read here before the first output is stored, which lets the butterfly
  // work in place.
  const int32_t tmp0 = d[0] + d[7 * step];
  const int32_t tmp7 = d[0] - d[7 * step];
  const int32_t tmp1 = d[step] + d[6 * step];
  const int32_t tmp6 = d[step] - d[6 * step];
  const int32_t tmp2 = d[2 * step] + d[5 * step];
  const int32_t tmp5 = d[2 * step] - d[5 * step];
  const int32_t tmp3 = d[3 * step] + d[4 * step];
  const int32_t tmp4 = d[3 * step] - d[4 * step];

  const int32_t tmp10 = tmp0 + tmp3;
  const int32_t tmp13 = tmp0 - tmp3;
  const int32_t tmp11 = tmp1 + tmp2;
  const int32_t tmp12 = tmp1 - tmp2;

  // These two outputs involve no 13-bit constant, so in both passes their shift is 13 less than
  // the others': 0 against 13, then 2 against 15.
  d[0] = (tmp10 + tmp11) >> evenShift;
  d[4 * step] = (tmp10 - tmp11) >> evenShift;
  int32_t z1 = (tmp12 + tmp13) * kFix0541196100;
  d[2 * step] = (z1 + tmp13 * kFix0765366865 + rounding) >> oddShift;
  d[6 * step] = (z1 - tmp12 * kFix1847759065 + rounding) >> oddShift;

  z1 = tmp4 + tmp7;
  int32_t z2 = tmp5 + tmp6;
  int32_t z3 = tmp4 + tmp6;
  int32_t z4 = tmp5 + tmp7;
  // z5 needs the plain sums, so it is taken before z3 and z4 are overwritten with their scaled
  // terms.
  const int32_t z5 = (z3 + z4) * kFix1175875602;
  const int32_t t4 = tmp4 * kFix0298631336;
  const int32_t t5 = tmp5 * kFix2053119869;
  const int32_t t6 = tmp6 * kFix3072711026;
  const int32_t t7 = tmp7 * kFix1501321110;
  z1 *= -kFix0899976223;
  z2 *= -kFix2562915447;
  z3 = z3 * -kFix1961570560 + z5;
  z4 = z4 * -kFix0390180644 + z5;

  d[7 * step] = (t4 + z1 + z3 + rounding) >> oddShift;
  d[5 * step] = (t5 + z2 + z4 + rounding) >> oddShift;
  d[3 * step] = (t6 + z2 + z3 + rounding) >> oddShift;
  d[step] = (t7 + z1 + z4 + rounding) >> oddShift;
}

// True when the block holding column `x` of block row `blockRow` is blank.
bool isBlank(const uint8_t* flags, int32_t blocksPerRow, int32_t blockRow, int32_t x) {
  return flags != nullptr && (flags[blockRow * blocksPerRow + x / 8] & 1) == 0;
}

}  // namespace

int32_t fDCTransform(int32_t* values, int32_t width, int32_t height, const uint8_t* flags,
                     uint32_t capacity, int32_t* output) {
  if (values == nullptr) return 1;
  if (width < 0 || height < 0) return 2;
  // Widened to 64 bits before multiplying, so large dimensions cannot wrap and slip past the
  // capacity test.
  const uint64_t planeBytes = static_cast<uint64_t>(width) * height * sizeof(int32_t);
  if (output != nullptr || capacity != 0) {
    if (output == nullptr) return 1;
    if (capacity < planeBytes) return 2;
  }
  if (width % 8 != 0 || height % 8 != 0) return 2;
  if (output != nullptr && output != values) {
    std::memmove(output, values, planeBytes);
    values = output;
  }

  const int32_t blocksPerRow = width / 8;
  for (int32_t y = 0; y < height; ++y) {
    int32_t* row = values + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; x += 8) {
      if (isBlank(flags, blocksPerRow, y / 8, x)) {
        const bool firstRow = y % 8 == 0;
        // The column pass skips blank blocks, so the final DC is stored here. It equals what white
        // samples give: 4 x 127 = 508, a row sum of 4064, then (8 x 4064) >> 2 = 8128.
        row[x] = firstRow && row[x] != 0 ? kWhiteBlockDc : 0;
        for (int i = 1; i < 8; ++i) row[x + i] = 0;
      } else {
        transform8(row + x, 1, 0, 13, 1 << 12);
      }
    }
  }
  for (int32_t y = 0; y < height; y += 8) {
    int32_t* blockRow = values + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      // Transforming a blank block again would shift its finished DC, turning 8128 into 2032.
      if (isBlank(flags, blocksPerRow, y / 8, x)) continue;
      // This pass adds no rounding term, so its shifts round down, whereas the row pass rounds to
      // nearest.
      transform8(blockRow + x, width, 2, 15, 0);
    }
  }
  return 0;
}
