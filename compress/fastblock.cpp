// SPDX-License-Identifier: Apache-2.0
#include "compress/fastblock.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "compress/fdct.h"

namespace {

// Eight 8-point inputs or outputs side by side: lanes[k][l] is point k of line l. Keeping the
// lines in the inner index lets the compiler run the eight butterflies as vector operations.
using Lanes = int32_t[8][8];

// The 8-point butterfly of fDCTransform on eight lines at once. The even outputs 0 and 4 are
// shifted by EvenShift, the others by OddShift after adding Rounding.
template <int EvenShift, int OddShift, int32_t Rounding>
[[gnu::always_inline]] inline void butterflies(const Lanes& in, Lanes& out) {
  for (int l = 0; l < 8; ++l) {
    const int32_t tmp0 = in[0][l] + in[7][l];
    const int32_t tmp7 = in[0][l] - in[7][l];
    const int32_t tmp1 = in[1][l] + in[6][l];
    const int32_t tmp6 = in[1][l] - in[6][l];
    const int32_t tmp2 = in[2][l] + in[5][l];
    const int32_t tmp5 = in[2][l] - in[5][l];
    const int32_t tmp3 = in[3][l] + in[4][l];
    const int32_t tmp4 = in[3][l] - in[4][l];

    const int32_t tmp10 = tmp0 + tmp3;
    const int32_t tmp13 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2;
    const int32_t tmp12 = tmp1 - tmp2;

    out[0][l] = (tmp10 + tmp11) >> EvenShift;
    out[4][l] = (tmp10 - tmp11) >> EvenShift;
    const int32_t even = (tmp12 + tmp13) * kFix0541196100;
    out[2][l] = (even + tmp13 * kFix0765366865 + Rounding) >> OddShift;
    out[6][l] = (even - tmp12 * kFix1847759065 + Rounding) >> OddShift;

    const int32_t z1 = (tmp4 + tmp7) * -kFix0899976223;
    const int32_t z2 = (tmp5 + tmp6) * -kFix2562915447;
    const int32_t z5 = (tmp4 + tmp6 + tmp5 + tmp7) * kFix1175875602;
    const int32_t z3 = (tmp4 + tmp6) * -kFix1961570560 + z5;
    const int32_t z4 = (tmp5 + tmp7) * -kFix0390180644 + z5;

    out[7][l] = (tmp4 * kFix0298631336 + z1 + z3 + Rounding) >> OddShift;
    out[5][l] = (tmp5 * kFix2053119869 + z2 + z4 + Rounding) >> OddShift;
    out[3][l] = (tmp6 * kFix3072711026 + z2 + z3 + Rounding) >> OddShift;
    out[1][l] = (tmp7 * kFix1501321110 + z1 + z4 + Rounding) >> OddShift;
  }
}

// Both passes of the transform on prepared values given column by column
// (columns[c][r] = value at row r, column c); the result is in natural order.
[[gnu::always_inline]] inline void transform(const Lanes& columns, CoefficientBlock out) {
  // Pass 1 transforms the rows: rowPass[u][r] is coefficient u of row r.
  Lanes rowPass;
  butterflies<0, 13, 1 << 12>(columns, rowPass);
  Lanes byRow;
  for (int r = 0; r < 8; ++r) {
    for (int u = 0; u < 8; ++u) byRow[r][u] = rowPass[u][r];
  }
  // Pass 2 transforms the columns: final[u][v] is coefficient (u, v).
  Lanes final;
  butterflies<2, 15, 0>(byRow, final);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) out[u * 8 + v] = final[u][v];
  }
}

// value / q rounded half away from zero, with truncating divisions (as quantizePlane does).
int32_t roundedQuotient(int32_t value, int32_t q) {
  return value >= 0 ? (value + q / 2) / q : (value - q / 2) / q;
}

// Divides every coefficient by 2^shift, rounding halves away from zero: the same result as
// roundedQuotient with q = 2^shift, since truncation of |value| / q is a shift.
[[gnu::always_inline]] inline void quantizeByShift(CoefficientBlock block, int shift) {
  const int32_t half = (1 << shift) >> 1;
  for (int i = 0; i < 64; ++i) {
    const int32_t sign = block[i] >> 31;
    const int32_t magnitude = (block[i] ^ sign) - sign;
    const int32_t quotient = (magnitude + half) >> shift;
    block[i] = (quotient ^ sign) - sign;
  }
}

// Quantization of a transformed block as the flag selects: flat or by table.
[[gnu::always_inline]] inline void quantize(CoefficientBlock block, uint8_t flag,
                                            int32_t flatQuantizer, const int32_t* table) {
  if ((flag & 2) == 0) {
    for (int i = 0; i < 64; ++i) block[i] = roundedQuotient(block[i], table[i]);
  } else if (std::has_single_bit(static_cast<uint32_t>(flatQuantizer))) {
    quantizeByShift(block, std::countr_zero(static_cast<uint32_t>(flatQuantizer)));
  } else {
    for (int i = 0; i < 64; ++i) block[i] = roundedQuotient(block[i], flatQuantizer);
  }
}

// A blank block: no transform, only the DC of a white block when its first value is non-zero,
// quantized with the flat quantizer or the table's first entry.
int32_t blankBlockDc(bool firstValueNonZero, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table) {
  const int32_t q = (flag & 2) != 0 ? flatQuantizer : table[0];
  return (q / 2 + (firstValueNonZero ? kWhiteBlockDc : 0)) / q;
}

// Reads eight bytes at `bytes`.
uint64_t loadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// True when the `words` x 8 bytes of each of the 8 rows at `samples` all equal its first byte.
bool samplesFlat(const uint8_t* samples, int32_t stride, int words) {
  const uint64_t expected = samples[0] * 0x0101010101010101u;
  uint64_t differences = 0;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = samples + static_cast<ptrdiff_t>(r) * stride;
    for (int w = 0; w < words; ++w) differences |= loadWord(row + 8 * w) ^ expected;
  }
  return differences == 0;
}

// A block of 64 equal prepared values d: every difference in both passes of the transform is 0,
// so every AC value is exactly 0 and stays 0 under any quantizer, and the DC is
// (8 x 8 x d) >> 2 = 16 x d.
int32_t flatBlockDc(int32_t value, uint8_t flag, int32_t flatQuantizer, const int32_t* table) {
  return roundedQuotient(16 * value, (flag & 2) != 0 ? flatQuantizer : table[0]);
}

bool prepare444(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) == 0) {
    out[0] = blankBlockDc(samples[0] != 128, flag, flatQuantizer, table);
    return true;
  }
  if (samplesFlat(samples, stride, 1)) {
    out[0] = flatBlockDc(4 * samples[0] - 512, flag, flatQuantizer, table);
    return true;
  }
  Lanes columns;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = samples + static_cast<ptrdiff_t>(r) * stride;
    for (int c = 0; c < 8; ++c) columns[c][r] = 4 * row[c] - 512;
  }
  transform(columns, out);
  quantize(out, flag, flatQuantizer, table);
  return false;
}

bool prepare422(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) == 0) {
    // The first value, 4 x ((a + b - 255) >> 1), is zero only for a + b of 255 or 256.
    const int32_t pair = samples[0] + samples[1];
    out[0] = blankBlockDc(pair != 255 && pair != 256, flag, flatQuantizer, table);
    return true;
  }
  if (samplesFlat(samples, stride, 2)) {
    out[0] = flatBlockDc(4 * ((2 * samples[0] - 255) >> 1), flag, flatQuantizer, table);
    return true;
  }
  Lanes columns;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = samples + static_cast<ptrdiff_t>(r) * stride;
    for (int c = 0; c < 8; ++c) columns[c][r] = 4 * ((row[2 * c] + row[2 * c + 1] - 255) >> 1);
  }
  transform(columns, out);
  quantize(out, flag, flatQuantizer, table);
  return false;
}

}  // namespace

bool fastPrepareBlock444(const uint8_t* samples, int32_t stride, uint8_t flag,
                         int32_t flatQuantizer, const int32_t* table, CoefficientBlock out) {
  return prepare444(samples, stride, flag, flatQuantizer, table, out);
}

bool fastPrepareBlock422(const uint8_t* samples, int32_t stride, uint8_t flag,
                         int32_t flatQuantizer, const int32_t* table, CoefficientBlock out) {
  return prepare422(samples, stride, flag, flatQuantizer, table, out);
}
