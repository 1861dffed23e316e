// SPDX-License-Identifier: Apache-2.0
// The vector forms of the band coder's inner loops. Highway compiles this file once for every
// vector unit it targets (foreach_target re-includes it); the best one the machine runs is used.
// Every form computes the plain code's integers exactly: the same operations, or sums regrouped
// where the integers are equal, each value inside the range of its lanes (16 or 32 bits) so that
// nothing wraps, and the plain code's rounding; so its results are the plain results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/vectorcode.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "compress/blockcoder.h"
#include "compress/fdct.h"
#include "compress/vectorcode.h"
#include "compress/vectorunit.h"
#include "compress/wicket.h"

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ------------------------------------------------------------------ colour conversion

// Converts pixels x, x + lanes, ... as long as whole vectors of d32's lanes fit before `count`;
// returns where it stopped.
template <class D32>
HWY_INLINE int32_t ConvertVectors(D32 d32, const uint8_t* HWY_RESTRICT rgb, int32_t x,
                                  int32_t count, uint8_t* HWY_RESTRICT y, uint8_t* HWY_RESTRICT cb,
                                  uint8_t* HWY_RESTRICT cr) {
  // One 32-bit lane per pixel: the weighted sums reach 261 120 and need them. Each lane holds a
  // pair of 16-bit values (red and green, or blue and 1), and one pairwise multiply-add by a
  // pair of weights (the rounding term as the weight of the 1) gives two terms of a sum at once,
  // exactly: every product and sum is an integer well inside 32 bits.
#if HWY_TARGET == HWY_SCALAR
  // One lane holds no pair: the plain form converts every pixel.
  (void)d32, (void)rgb, (void)count, (void)y, (void)cb, (void)cr;
  return x;
#else
  const hn::Rebind<uint8_t, D32> d8;
  const hn::RebindToUnsigned<D32> du32;
  const hn::Repartition<int16_t, D32> d16;
  const auto lanes = static_cast<int32_t>(hn::Lanes(d32));
  const auto weights = [&](int32_t low, int32_t high) {
    const uint32_t pair = static_cast<uint16_t>(low) | uint32_t{static_cast<uint16_t>(high)} << 16;
    return hn::BitCast(d16, hn::Set(d32, static_cast<int32_t>(pair)));
  };
  const auto lumaRedGreen = weights(306, 601);
  const auto lumaBlue = weights(117, 128);
  const auto blueRedGreen = weights(-173, -339);
  const auto blueBlue = weights(512, 128);
  const auto redRedGreen = weights(512, -429);
  const auto redBlue = weights(-83, 128);
  const auto offset = hn::Set(d32, 128);
  const auto one = hn::Set(d32, 1 << 16);
  const auto white = hn::Set(d8, 255);
  const auto neutral = hn::Set(d8, 128);
  for (; x + lanes <= count; x += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, rgb + 3 * static_cast<size_t>(x), r8, g8, b8);
    // White pixels, as between the words of a line of text, get the formula's white directly.
    if (hn::AllTrue(d8, hn::Eq(hn::And(hn::And(r8, g8), b8), white))) {
      hn::StoreU(white, d8, y + x);
      hn::StoreU(neutral, d8, cb + x);
      hn::StoreU(neutral, d8, cr + x);
      continue;
    }
    const auto redGreen =
        hn::BitCast(d16, hn::Or(hn::PromoteTo(d32, r8), hn::ShiftLeft<16>(hn::PromoteTo(d32, g8))));
    const auto blueOne = hn::BitCast(d16, hn::Or(hn::PromoteTo(d32, b8), one));
    // (wr x R + wg x G) + (wb x B + 128), shifted right by 10 (the floor of the quotient).
    const auto weigh = [&](auto redGreenWeights, auto blueWeights) {
      auto upper = hn::Zero(d32);
      auto sum =
          hn::ReorderWidenMulAccumulate(d32, redGreen, redGreenWeights, hn::Zero(d32), upper);
      sum = hn::ReorderWidenMulAccumulate(d32, blueOne, blueWeights, sum, upper);
      return hn::ShiftRight<10>(hn::RearrangeToOddPlusEven(sum, upper));
    };
    const auto luma = weigh(lumaRedGreen, lumaBlue);
    const auto blue = hn::Add(offset, weigh(blueRedGreen, blueBlue));
    const auto red = hn::Add(offset, weigh(redRedGreen, redBlue));
    // Every component lies in 0..255, so keeping the low byte of each lane is exact.
    const auto narrow = [&](auto v) { return hn::TruncateTo(d8, hn::BitCast(du32, v)); };
    hn::StoreU(narrow(luma), d8, y + x);
    hn::StoreU(narrow(blue), d8, cb + x);
    hn::StoreU(narrow(red), d8, cr + x);
  }
  return x;
#endif
}

#if HWY_TARGET == HWY_AVX2
// Converts 32 pixels a turn, from pixel x on, while a turn's loads stay inside the `count`
// pixels; returns where it stopped. The same pairs and weights as ConvertVectors, but the
// pairs are picked by one byte shuffle each straight from the RGB bytes, four pixels per
// 128-bit half: half k of group j holds pixels 16k + 4j to 16k + 4j + 3, so that the packs,
// which work within halves, put the 32 results in order.
HWY_INLINE int32_t ConvertTurnsAvx2(const uint8_t* HWY_RESTRICT rgb, int32_t x, int32_t count,
                                    uint8_t* HWY_RESTRICT y, uint8_t* HWY_RESTRICT cb,
                                    uint8_t* HWY_RESTRICT cr) {
  constexpr char Z = -128;  // a shuffle index that gives 0
  const __m256i pickRedGreen = _mm256_setr_epi8(0, Z, 1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z, 0,
                                                Z, 1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z);
  const __m256i pickBlue = _mm256_setr_epi8(2, Z, Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z, 2, Z,
                                            Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z);
  // The blue pairs' second value is 128: its weight adds the rounding term, and for the
  // chroma also their offset of 128 x 1024 (128 x 1025 = 128 + 131 072), so that every sum is
  // the plain sum plus a multiple of 1024 that the shift turns into the plain offset.
  const __m256i half = _mm256_set1_epi32(128 << 16);
  const auto weights = [](int32_t low, int32_t high) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(low) |
                                                  uint32_t{static_cast<uint16_t>(high)} << 16));
  };
  const __m256i lumaRedGreen = weights(306, 601);
  const __m256i lumaBlue = weights(117, 1);
  const __m256i blueRedGreen = weights(-173, -339);
  const __m256i blueBlue = weights(512, 1025);
  const __m256i redRedGreen = weights(512, -429);
  const __m256i redBlue = weights(-83, 1025);
  const __m256i ones = _mm256_set1_epi8(-1);
  const __m256i neutral = _mm256_set1_epi8(-128);
  // The last group's upper half reads 4 bytes past the turn's 96.
  for (; 3 * static_cast<int64_t>(count - x) >= 96 + 4; x += 32) {
    const uint8_t* pixels = rgb + 3 * static_cast<size_t>(x);
    const auto load = [&](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + at));
    };
    __m256i groups[4];
    for (int j = 0; j < 4; ++j) {
      groups[j] =
          _mm256_inserti128_si256(_mm256_castsi128_si256(load(12 * j)), load(48 + 12 * j), 1);
    }
    // 32 white pixels, as between the words of a line of text, get the formula's white
    // directly. The groups hold the turn's 96 bytes and the next 4, which must be white too.
    const __m256i all = _mm256_and_si256(_mm256_and_si256(groups[0], groups[1]),
                                         _mm256_and_si256(groups[2], groups[3]));
    if (_mm256_testc_si256(all, ones)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), ones);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), neutral);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), neutral);
      continue;
    }
    __m256i luma[4], blue[4], red[4];
    for (int j = 0; j < 4; ++j) {
      const __m256i group = groups[j];
      const __m256i redGreen = _mm256_shuffle_epi8(group, pickRedGreen);
      const __m256i blueHalf = _mm256_or_si256(_mm256_shuffle_epi8(group, pickBlue), half);
      const auto weigh = [&](__m256i redGreenWeights, __m256i blueWeights) {
        return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(redGreen, redGreenWeights),
                                                  _mm256_madd_epi16(blueHalf, blueWeights)),
                                 10);
      };
      luma[j] = weigh(lumaRedGreen, lumaBlue);
      blue[j] = weigh(blueRedGreen, blueBlue);
      red[j] = weigh(redRedGreen, redBlue);
    }
    // Every result lies in 0..255, so the saturating packs keep it exactly.
    const auto store = [&](const __m256i* v, uint8_t* out) {
      const __m256i bytes =
          _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    };
    store(luma, y + x);
    store(blue, cb + x);
    store(red, cr + x);
  }
  return x;
}
#endif

void ConvertPixels(const uint8_t* HWY_RESTRICT rgb, int32_t count, uint8_t* HWY_RESTRICT y,
                   uint8_t* HWY_RESTRICT cb, uint8_t* HWY_RESTRICT cr) {
  // Whole vectors (on AVX2 turns of 32 pixels, which measure faster there), then vectors of at
  // most 8 lanes, then the plain form for the last pixels.
#if HWY_TARGET == HWY_AVX2
  int32_t x = ConvertTurnsAvx2(rgb, 0, count, y, cb, cr);
#else
  int32_t x = ConvertVectors(hn::ScalableTag<int32_t>(), rgb, 0, count, y, cb, cr);
#endif
  x = ConvertVectors(hn::CappedTag<int32_t, 8>(), rgb, x, count, y, cb, cr);
  if (x < count) {
    convertPixelsPlain(rgb + 3 * static_cast<size_t>(x), count - x, y + x, cb + x, cr + x);
  }
}

// ------------------------------------------------------------------ block preparation

#if HWY_TARGET == HWY_SCALAR
// One lane holds no row: the plain forms prepare every block.
bool PrepareBlock444(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  return fastPrepareBlock444(samples, stride, flag, flatQuantizer, table, out);
}

bool PrepareBlock422(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  return fastPrepareBlock422(samples, stride, flag, flatQuantizer, table, out);
}
#else
// The whole block stays in vectors of 16-bit lanes from the sample load to the quantized store.
// The first pass takes m = s - 128 (4:4:4) or m = (a + b - 255) >> 1 (4:2:2), a quarter of the
// prepared value: its odd outputs are differences, where 4 x m and the rounding 2^12 and shift
// 13 give what m, 2^10 and 11 give, and its even outputs are 4 x the sums. 16 bits hold every
// value between the products: m lies in -128..127, the first pass's outputs in -4096..4064 and
// the second pass's sums in -32768..32640. The products with the 13-bit constants are summed in
// pairs into 32 bits (x86's madd), exactly: the plain form's products regrouped, (a + b) x c +
// b x e as a x c + b x (c + e), with every sum far inside 32 bits.
using RowTag = hn::FixedTag<int16_t, 8>;
using Row = hn::Vec<RowTag>;

// The pair (a, b) of weights in every two lanes.
HWY_INLINE Row Weights(int32_t a, int32_t b) {
  const uint32_t pair = static_cast<uint16_t>(a) | uint32_t{static_cast<uint16_t>(b)} << 16;
  return hn::BitCast(RowTag(),
                     hn::Set(hn::Repartition<int32_t, RowTag>(), static_cast<int32_t>(pair)));
}

// v shifted left by -Shift when Shift is negative, else right by Shift.
template <int Shift, class V>
HWY_INLINE V ScaleEven(V v) {
  if constexpr (Shift < 0) {
    return hn::ShiftLeft<-Shift>(v);
  } else {
    return hn::ShiftRight<Shift>(v);
  }
}

// The pass-one and pass-two butterflies: even outputs' shift, odd outputs' shift and rounding.
constexpr int kRowsEvenShift = -2;
constexpr int kRowsOddShift = 11;
constexpr int32_t kRowsRounding = 1 << 10;
constexpr int kColumnsEvenShift = 2;
constexpr int kColumnsOddShift = 15;
constexpr int32_t kColumnsRounding = 0;

// The weights of the odd outputs 7, 1, 5 and 3 on tmp4, tmp7, tmp5 and tmp6, with
// z1 = (tmp4 + tmp7) x -c0899, z2 = (tmp5 + tmp6) x -c2562, z3 = (tmp4 + tmp6) x -c1961 + z5,
// z4 = (tmp5 + tmp7) x -c0390 + z5 and z5 = (tmp4 + tmp5 + tmp6 + tmp7) x c1175 folded in.
constexpr int32_t kZ3 = kFix1175875602 - kFix1961570560;  // of tmp4 and tmp6 in z3
constexpr int32_t kZ4 = kFix1175875602 - kFix0390180644;  // of tmp5 and tmp7 in z4
constexpr int32_t kOut7[4] = {kFix0298631336 - kFix0899976223 + kZ3,
                              -kFix0899976223 + kFix1175875602, kFix1175875602, kZ3};
constexpr int32_t kOut1[4] = {-kFix0899976223 + kFix1175875602,
                              kFix1501321110 - kFix0899976223 + kZ4, kZ4, kFix1175875602};
constexpr int32_t kOut5[4] = {kFix1175875602, kZ4, kFix2053119869 - kFix2562915447 + kZ4,
                              -kFix2562915447 + kFix1175875602};
constexpr int32_t kOut3[4] = {kZ3, kFix1175875602, -kFix2562915447 + kFix1175875602,
                              kFix3072711026 - kFix2562915447 + kZ3};

// value / q rounded half away from zero, with truncating divisions.
int32_t RoundedQuotient(int32_t value, int32_t q) {
  return value >= 0 ? (value + q / 2) / q : (value - q / 2) / q;
}

// The shift that divides by the quantization the flag selects, or -1 where only a division
// does. A flat quantizer that is a power of two (the band pipeline's 8) divides each
// coefficient by a shift of its magnitude, which rounds exactly as the truncating division
// does; up to 2^15 the magnitude plus half the quantizer stays within 16 bits, as the
// coefficients lie in -8192..8160.
int QuantizerShift(uint8_t flag, int32_t flatQuantizer) {
  const auto quantizer = static_cast<uint32_t>(flatQuantizer);
  if ((flag & 2) == 0 || !std::has_single_bit(quantizer) || quantizer > (1u << 15)) return -1;
  return std::countr_zero(quantizer);
}

// The coefficients of `value` divided by 2^shift, rounded as RoundedQuotient rounds. From
// shift 1 on, half the quantizer added, less one where the value is negative, and an arithmetic
// shift, which floors, give the same quotients: for v = -x, floor((h - 1 - x) / 2^shift) =
// -floor((x + h) / 2^shift) with h = 2^(shift - 1).
template <class V>
HWY_INLINE V QuantizeByShift(V value, int shift) {
  if (shift == 0) return value;
  const hn::DFromV<V> d;
  const auto half = hn::Set(d, static_cast<int16_t>(1 << (shift - 1)));
  return hn::ShiftRightSame(hn::Add(hn::Add(value, half), hn::ShiftRight<15>(value)), shift);
}

// Divides the stored coefficients by the quantization the flag selects.
void QuantizeByDivision(uint8_t flag, int32_t flatQuantizer, const int32_t* table,
                        CoefficientBlock out) {
  const bool flat = (flag & 2) != 0;
  for (int i = 0; i < 64; ++i) out[i] = RoundedQuotient(out[i], flat ? flatQuantizer : table[i]);
}

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// Four vectors of two 128-bit blocks hold the block: the points of eight lines side by side in
// pairs (0 | 1), (7 | 6), (3 | 2) and (4 | 5), so that one operation makes two steps of the
// butterfly and the narrowing of x86 (per block) puts the outputs of a pair back together.
using PairTag = hn::FixedTag<int16_t, 16>;
using Pair = hn::Vec<PairTag>;
using SumTag = hn::FixedTag<int32_t, 8>;
using Sum = hn::Vec<SumTag>;

// The weights (a0, b0) in the lower block and (a1, b1) in the upper one.
HWY_INLINE Pair BlockWeights(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  return hn::Combine(PairTag(), Weights(a1, b1), Weights(a0, b0));
}

// For each lane pair (x, y) of `pairs`, x x a + y x b with the pair (a, b) of `weights`.
HWY_INLINE Sum Dot(Pair pairs, Pair weights) {
  const SumTag d32;
  auto upper = hn::Zero(d32);
  const auto sum = hn::ReorderWidenMulAccumulate(d32, pairs, weights, hn::Zero(d32), upper);
  return hn::RearrangeToOddPlusEven(sum, upper);
}

// The 64-bit lanes of `v` in the order Order gives (two bits a lane, lowest first).
template <int Order>
HWY_INLINE Pair Permute64(Pair v) {
  return Pair{_mm256_permute4x64_epi64(v.raw, Order)};
}

// The rows (0 | 4), (1 | 5), (2 | 6), (3 | 7) become the columns (0 | 1), (7 | 6), (3 | 2),
// (4 | 5): pairs of rows, then quadruples, then each column's halves joined.
HWY_INLINE void Transpose(Pair& x0, Pair& x1, Pair& x2, Pair& x3) {
  const PairTag d;
  const hn::Repartition<int32_t, PairTag> d32;
  const auto a0 = hn::BitCast(d32, hn::InterleaveLower(d, x0, x1));
  const auto a1 = hn::BitCast(d32, hn::InterleaveUpper(d, x0, x1));
  const auto a2 = hn::BitCast(d32, hn::InterleaveLower(d, x2, x3));
  const auto a3 = hn::BitCast(d32, hn::InterleaveUpper(d, x2, x3));
  // Columns 0 and 1, 2 and 3, ... as (k rows 0-3, k + 1 rows 0-3 | k rows 4-7, k + 1 rows 4-7).
  const auto b0 = hn::BitCast(d, hn::InterleaveLower(d32, a0, a2));
  const auto b1 = hn::BitCast(d, hn::InterleaveUpper(d32, a0, a2));
  const auto b2 = hn::BitCast(d, hn::InterleaveLower(d32, a1, a3));
  const auto b3 = hn::BitCast(d, hn::InterleaveUpper(d32, a1, a3));
  constexpr int kInOrder = 0 | 2 << 2 | 1 << 4 | 3 << 6;
  constexpr int kSwapped = 1 | 3 << 2 | 0 << 4 | 2 << 6;
  x0 = Permute64<kInOrder>(b0);
  x1 = Permute64<kSwapped>(b3);
  x2 = Permute64<kSwapped>(b1);
  x3 = Permute64<kInOrder>(b2);
}

// In place, the 8-point butterfly of fDCTransform on the eight lines of (0 | 1), (7 | 6),
// (3 | 2), (4 | 5); the outputs are (0 | 4), (2 | 6), (7 | 5), (1 | 3). The even outputs 0 and
// 4 are scaled by EvenShift, the others shifted by OddShift after adding Rounding.
template <int EvenShift, int OddShift, int32_t Rounding>
HWY_INLINE void Butterfly(Pair& x01, Pair& x76, Pair& x32, Pair& x45) {
  const PairTag d;
  const auto tmp0_1 = hn::Add(x01, x76);
  const auto tmp7_6 = hn::Sub(x01, x76);
  const auto tmp3_2 = hn::Add(x32, x45);
  const auto tmp4_5 = hn::Sub(x32, x45);
  const auto tmp10_11 = hn::Add(tmp0_1, tmp3_2);
  const auto tmp13_12 = hn::Sub(tmp0_1, tmp3_2);

  // (tmp10 + tmp11 | tmp10 - tmp11).
  const auto negateUpper = hn::Combine(d, hn::Set(RowTag(), -1), hn::Zero(RowTag()));
  const auto tmp11_11 = hn::ConcatUpperUpper(d, tmp10_11, tmp10_11);
  const auto tmp11Signed = hn::Sub(hn::Xor(tmp11_11, negateUpper), negateUpper);
  x01 = ScaleEven<EvenShift>(hn::Add(hn::ConcatLowerLower(d, tmp10_11, tmp10_11), tmp11Signed));

  // Each 32-bit sum as lines 0-3 and 4-7 of both blocks; `odd` rounds, shifts and narrows.
  const auto rounding = hn::Set(SumTag(), Rounding);
  const auto odd = [&](Sum lower, Sum upper) {
    return hn::ReorderDemote2To(d, hn::ShiftRight<OddShift>(hn::Add(lower, rounding)),
                                hn::ShiftRight<OddShift>(hn::Add(upper, rounding)));
  };

  // Pairs (tmp12, tmp13) for output 2, (tmp13, tmp12) for output 6:
  // (tmp12 + tmp13) x c0541 + tmp13 x c0765 and (tmp12 + tmp13) x c0541 - tmp12 x c1847.
  const auto tmp12_13 = hn::SwapAdjacentBlocks(tmp13_12);
  const auto even = BlockWeights(kFix0541196100, kFix0541196100 + kFix0765366865, kFix0541196100,
                                 kFix0541196100 - kFix1847759065);
  x76 = odd(Dot(hn::InterleaveLower(d, tmp12_13, tmp13_12), even),
            Dot(hn::InterleaveUpper(d, tmp12_13, tmp13_12), even));

  // Pairs (tmp4, tmp7) and (tmp5, tmp6) in the lower block, and the other way round.
  const auto lower = hn::InterleaveLower(d, tmp4_5, tmp7_6);
  const auto upper = hn::InterleaveUpper(d, tmp4_5, tmp7_6);
  const auto lowerSwapped = hn::SwapAdjacentBlocks(lower);
  const auto upperSwapped = hn::SwapAdjacentBlocks(upper);
  // Output a on (tmp4, tmp7) and output b on (tmp5, tmp6), each on the other pair too.
  const auto outputs = [&](const int32_t(&a)[4], const int32_t(&b)[4]) {
    const auto own = BlockWeights(a[0], a[1], b[2], b[3]);
    const auto other = BlockWeights(a[2], a[3], b[0], b[1]);
    return odd(hn::Add(Dot(lower, own), Dot(lowerSwapped, other)),
               hn::Add(Dot(upper, own), Dot(upperSwapped, other)));
  };
  x32 = outputs(kOut7, kOut5);
  x45 = outputs(kOut1, kOut3);
}

// Stores the coefficient rows (u | v) as entries 8u.. and 8v.. of `out`, in 256-bit rows as
// the zig-zag reordering loads them.
HWY_INLINE void StoreRows(Pair rows, int u, int v, CoefficientBlock out) {
  const SumTag d32;
  hn::StoreU(hn::PromoteTo(d32, hn::LowerHalf(rows)), d32, out + 8 * u);
  hn::StoreU(hn::PromoteTo(d32, hn::UpperHalf(RowTag(), rows)), d32, out + 8 * v);
}

// Both passes of the transform on the rows (0 | 4), (1 | 5), (2 | 6), (3 | 7) of m, then the
// quantization the flag selects; the result is in natural order.
HWY_INLINE void TransformAndQuantize(Pair x0, Pair x1, Pair x2, Pair x3, uint8_t flag,
                                     int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  const PairTag d;
  Transpose(x0, x1, x2, x3);
  // The rows' transforms: coefficients (0 | 4), (2 | 6), (7 | 5), (1 | 3) of every row.
  Butterfly<kRowsEvenShift, kRowsOddShift, kRowsRounding>(x0, x1, x2, x3);
  const auto coefficients1_5 = hn::ConcatUpperLower(d, x2, x3);
  const auto coefficients3_7 = hn::ConcatLowerUpper(d, x2, x3);
  x2 = x1, x1 = coefficients1_5, x3 = coefficients3_7;
  Transpose(x0, x1, x2, x3);
  // The columns' transforms: coefficient rows (0 | 4), (2 | 6), (7 | 5), (1 | 3).
  Butterfly<kColumnsEvenShift, kColumnsOddShift, kColumnsRounding>(x0, x1, x2, x3);
  const int shift = QuantizerShift(flag, flatQuantizer);
  if (shift >= 0) {
    x0 = QuantizeByShift(x0, shift), x1 = QuantizeByShift(x1, shift);
    x2 = QuantizeByShift(x2, shift), x3 = QuantizeByShift(x3, shift);
  }
  StoreRows(x0, 0, 4, out), StoreRows(x1, 2, 6, out);
  StoreRows(x2, 7, 5, out), StoreRows(x3, 1, 3, out);
  if (shift < 0) QuantizeByDivision(flag, flatQuantizer, table, out);
}

// Transforms and quantizes the 4:4:4 block unless its samples all equal the first; returns
// whether it did.
HWY_INLINE bool TransformDetailed444(const uint8_t* samples, int32_t stride, uint8_t flag,
                                     int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  const hn::FixedTag<uint8_t, 8> d8;
  const hn::FixedTag<uint8_t, 16> dBytes;
  const auto first = hn::Set(dBytes, samples[0]);
  auto differences = hn::Zero(dBytes);
  // m of rows r and r + 4: s - 128 is the sample with its top bit flipped, as a signed byte.
  const auto load = [&](int r) {
    const auto row = [&](int at) {
      return hn::LoadU(d8, samples + static_cast<ptrdiff_t>(at) * stride);
    };
    const auto bytes = hn::Combine(dBytes, row(r + 4), row(r));
    differences = hn::Or(differences, hn::Xor(bytes, first));
    const auto m = hn::BitCast(hn::FixedTag<int8_t, 16>(), hn::Xor(bytes, hn::Set(dBytes, 0x80)));
    return hn::PromoteTo(PairTag(), m);
  };
  const auto x0 = load(0), x1 = load(1), x2 = load(2), x3 = load(3);
  if (hn::AllTrue(dBytes, hn::Eq(differences, hn::Zero(dBytes)))) return false;
  TransformAndQuantize(x0, x1, x2, x3, flag, flatQuantizer, table, out);
  return true;
}

// The same for the 4:2:2 block of 16 x 8 samples.
HWY_INLINE bool TransformDetailed422(const uint8_t* samples, int32_t stride, uint8_t flag,
                                     int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  const hn::FixedTag<uint8_t, 16> d8;
  const hn::FixedTag<uint8_t, 32> dBytes;
  const PairTag d;
  const auto first = hn::Set(dBytes, samples[0]);
  auto differences = hn::Zero(dBytes);
  // m of rows r and r + 4; a multiply-add of unsigned bytes by ones sums each pair.
  const auto ones = hn::Set(hn::FixedTag<int8_t, 32>(), 1);
  const auto load = [&](int r) {
    const auto row = [&](int at) {
      return hn::LoadU(d8, samples + static_cast<ptrdiff_t>(at) * stride);
    };
    const auto bytes = hn::Combine(dBytes, row(r + 4), row(r));
    differences = hn::Or(differences, hn::Xor(bytes, first));
    const Pair sums{_mm256_maddubs_epi16(bytes.raw, ones.raw)};
    return hn::ShiftRight<1>(hn::Sub(sums, hn::Set(d, 255)));
  };
  const auto x0 = load(0), x1 = load(1), x2 = load(2), x3 = load(3);
  if (hn::AllTrue(dBytes, hn::Eq(differences, hn::Zero(dBytes)))) return false;
  TransformAndQuantize(x0, x1, x2, x3, flag, flatQuantizer, table, out);
  return true;
}
#else
// Eight vectors of eight lanes hold the block, one row or column each.
using HalfTag = hn::FixedTag<int32_t, 4>;
using Half = hn::Vec<HalfTag>;

// For each lane pair (x, y) of `pairs`, x x a + y x b with the pair (a, b) of `weights`.
HWY_INLINE Half Dot(Row pairs, Row weights) {
  const HalfTag d32;
  auto upper = hn::Zero(d32);
  const auto sum = hn::ReorderWidenMulAccumulate(d32, pairs, weights, hn::Zero(d32), upper);
  return hn::RearrangeToOddPlusEven(sum, upper);
}

// Lanes 0..3 from `lower`, 4..7 from `upper`; every value fits 16 bits, so nothing saturates.
HWY_INLINE Row Narrow(Half lower, Half upper) {
#if HWY_ARCH_X86 || HWY_TARGET == HWY_EMU128 || (HWY_TARGET == HWY_NEON && HWY_ARCH_ARM_A64)
  // Here the narrowing of two 128-bit vectors keeps their order.
  return hn::ReorderDemote2To(RowTag(), lower, upper);
#else
  return hn::ConcatEven(RowTag(), hn::BitCast(RowTag(), upper), hn::BitCast(RowTag(), lower));
#endif
}

// In place: lane c of v[r] becomes lane r of v[c].
HWY_INLINE void Transpose(Row& v0, Row& v1, Row& v2, Row& v3, Row& v4, Row& v5, Row& v6, Row& v7) {
  const RowTag d;
  const hn::Repartition<int32_t, RowTag> d32;
  const hn::Repartition<int64_t, RowTag> d64;
  // Pairs of rows, then quadruples, then the eight.
  const auto pairs = [&](Row a, Row b, auto interleave) {
    return hn::BitCast(d32, interleave(d, a, b));
  };
  const auto lower = [](auto tag, auto a, auto b) { return hn::InterleaveLower(tag, a, b); };
  const auto upper = [](auto tag, auto a, auto b) { return hn::InterleaveUpper(tag, a, b); };
  const auto p0 = pairs(v0, v1, lower), p1 = pairs(v0, v1, upper);
  const auto p2 = pairs(v2, v3, lower), p3 = pairs(v2, v3, upper);
  const auto p4 = pairs(v4, v5, lower), p5 = pairs(v4, v5, upper);
  const auto p6 = pairs(v6, v7, lower), p7 = pairs(v6, v7, upper);
  const auto quads = [&](auto a, auto b, auto interleave) {
    return hn::BitCast(d64, interleave(d32, a, b));
  };
  const auto q0 = quads(p0, p2, lower), q1 = quads(p0, p2, upper);
  const auto q2 = quads(p1, p3, lower), q3 = quads(p1, p3, upper);
  const auto q4 = quads(p4, p6, lower), q5 = quads(p4, p6, upper);
  const auto q6 = quads(p5, p7, lower), q7 = quads(p5, p7, upper);
  const auto eights = [&](auto a, auto b, auto interleave) {
    return hn::BitCast(d, interleave(d64, a, b));
  };
  v0 = eights(q0, q4, lower), v1 = eights(q0, q4, upper);
  v2 = eights(q1, q5, lower), v3 = eights(q1, q5, upper);
  v4 = eights(q2, q6, lower), v5 = eights(q2, q6, upper);
  v6 = eights(q3, q7, lower), v7 = eights(q3, q7, upper);
}

// In place, the 8-point butterfly of fDCTransform on the eight lines held lane by lane (point k
// of every line in v[k]). The even outputs 0 and 4 are scaled by EvenShift, the others shifted
// by OddShift after adding Rounding.
template <int EvenShift, int OddShift, int32_t Rounding>
HWY_INLINE void Butterfly(Row& v0, Row& v1, Row& v2, Row& v3, Row& v4, Row& v5, Row& v6, Row& v7) {
  const RowTag d;
  const auto tmp0 = hn::Add(v0, v7);
  const auto tmp7 = hn::Sub(v0, v7);
  const auto tmp1 = hn::Add(v1, v6);
  const auto tmp6 = hn::Sub(v1, v6);
  const auto tmp2 = hn::Add(v2, v5);
  const auto tmp5 = hn::Sub(v2, v5);
  const auto tmp3 = hn::Add(v3, v4);
  const auto tmp4 = hn::Sub(v3, v4);

  const auto tmp10 = hn::Add(tmp0, tmp3);
  const auto tmp13 = hn::Sub(tmp0, tmp3);
  const auto tmp11 = hn::Add(tmp1, tmp2);
  const auto tmp12 = hn::Sub(tmp1, tmp2);

  v0 = ScaleEven<EvenShift>(hn::Add(tmp10, tmp11));
  v4 = ScaleEven<EvenShift>(hn::Sub(tmp10, tmp11));

  // Each 32-bit sum as the lower and the upper four lanes; `odd` rounds, shifts and narrows.
  const auto rounding = hn::Set(HalfTag(), Rounding);
  const auto odd = [&](Half lower, Half upper) {
    return Narrow(hn::ShiftRight<OddShift>(hn::Add(lower, rounding)),
                  hn::ShiftRight<OddShift>(hn::Add(upper, rounding)));
  };

  // (tmp12 + tmp13) x c0541 + tmp13 x c0765 and (tmp12 + tmp13) x c0541 - tmp12 x c1847.
  const auto evenLower = hn::InterleaveLower(d, tmp12, tmp13);
  const auto evenUpper = hn::InterleaveUpper(d, tmp12, tmp13);
  const auto even2 = Weights(kFix0541196100, kFix0541196100 + kFix0765366865);
  const auto even6 = Weights(kFix0541196100 - kFix1847759065, kFix0541196100);
  v2 = odd(Dot(evenLower, even2), Dot(evenUpper, even2));
  v6 = odd(Dot(evenLower, even6), Dot(evenUpper, even6));

  // Each odd output on the pairs (tmp4, tmp7) and (tmp5, tmp6).
  const auto lower47 = hn::InterleaveLower(d, tmp4, tmp7);
  const auto upper47 = hn::InterleaveUpper(d, tmp4, tmp7);
  const auto lower56 = hn::InterleaveLower(d, tmp5, tmp6);
  const auto upper56 = hn::InterleaveUpper(d, tmp5, tmp6);
  const auto output = [&](const int32_t(&w)[4]) {
    const auto on47 = Weights(w[0], w[1]);
    const auto on56 = Weights(w[2], w[3]);
    return odd(hn::Add(Dot(lower47, on47), Dot(lower56, on56)),
               hn::Add(Dot(upper47, on47), Dot(upper56, on56)));
  };
  v7 = output(kOut7);
  v1 = output(kOut1);
  v5 = output(kOut5);
  v3 = output(kOut3);
}

// Stores row `v` of coefficients as entries 8 x index .. 8 x index + 7 of `out`.
HWY_INLINE void StoreRow(Row v, int index, CoefficientBlock out) {
  const HalfTag d32;
  hn::StoreU(hn::PromoteTo(d32, hn::LowerHalf(v)), d32, out + 8 * index);
  hn::StoreU(hn::PromoteTo(d32, hn::UpperHalf(hn::Half<RowTag>(), v)), d32, out + 8 * index + 4);
}

// Both passes of the transform on the rows of m (lane c of v[r] = m at row r, column c), then
// the quantization the flag selects; the result is in natural order.
HWY_INLINE void TransformAndQuantize(Row v0, Row v1, Row v2, Row v3, Row v4, Row v5, Row v6, Row v7,
                                     uint8_t flag, int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  Transpose(v0, v1, v2, v3, v4, v5, v6, v7);
  // The rows' transforms: v[u] holds coefficient u of every row.
  Butterfly<kRowsEvenShift, kRowsOddShift, kRowsRounding>(v0, v1, v2, v3, v4, v5, v6, v7);
  Transpose(v0, v1, v2, v3, v4, v5, v6, v7);
  // The columns' transforms: v[u] holds row u of the coefficients.
  Butterfly<kColumnsEvenShift, kColumnsOddShift, kColumnsRounding>(v0, v1, v2, v3, v4, v5, v6, v7);
  const int shift = QuantizerShift(flag, flatQuantizer);
  const auto store = [&](Row v, int index) {
    StoreRow(shift >= 0 ? QuantizeByShift(v, shift) : v, index, out);
  };
  store(v0, 0), store(v1, 1), store(v2, 2), store(v3, 3);
  store(v4, 4), store(v5, 5), store(v6, 6), store(v7, 7);
  if (shift < 0) QuantizeByDivision(flag, flatQuantizer, table, out);
}

// Transforms and quantizes the 4:4:4 block unless its samples all equal the first; returns
// whether it did.
HWY_INLINE bool TransformDetailed444(const uint8_t* samples, int32_t stride, uint8_t flag,
                                     int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  const RowTag d;
  const hn::Rebind<uint8_t, RowTag> d8;
  const auto first = hn::Set(d8, samples[0]);
  auto differences = hn::Zero(d8);
  // m = s - 128 of the eight samples of row r.
  const auto load = [&](int r) {
    const auto bytes = hn::LoadU(d8, samples + static_cast<ptrdiff_t>(r) * stride);
    differences = hn::Or(differences, hn::Xor(bytes, first));
    return hn::Sub(hn::BitCast(d, hn::PromoteTo(hn::RebindToUnsigned<RowTag>(), bytes)),
                   hn::Set(d, 128));
  };
  const auto v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3);
  const auto v4 = load(4), v5 = load(5), v6 = load(6), v7 = load(7);
  if (hn::AllTrue(d8, hn::Eq(differences, hn::Zero(d8)))) return false;
  TransformAndQuantize(v0, v1, v2, v3, v4, v5, v6, v7, flag, flatQuantizer, table, out);
  return true;
}

// The same for the 4:2:2 block of 16 x 8 samples.
HWY_INLINE bool TransformDetailed422(const uint8_t* samples, int32_t stride, uint8_t flag,
                                     int32_t flatQuantizer, const int32_t* table,
                                     CoefficientBlock out) {
  const RowTag d;
  const hn::RebindToUnsigned<RowTag> du;
  const hn::Repartition<uint8_t, RowTag> d8;
  const auto first = hn::Set(d8, samples[0]);
  auto differences = hn::Zero(d8);
  // m = (a + b - 255) >> 1 of the eight pairs (a, b) of row r: each pair is one 16-bit lane.
  const auto load = [&](int r) {
    const auto bytes = hn::LoadU(d8, samples + static_cast<ptrdiff_t>(r) * stride);
    differences = hn::Or(differences, hn::Xor(bytes, first));
    const auto pairs = hn::BitCast(du, bytes);
    const auto sum = hn::Add(hn::And(pairs, hn::Set(du, 0xFF)), hn::ShiftRight<8>(pairs));
    return hn::ShiftRight<1>(hn::Sub(hn::BitCast(d, sum), hn::Set(d, 255)));
  };
  const auto v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3);
  const auto v4 = load(4), v5 = load(5), v6 = load(6), v7 = load(7);
  if (hn::AllTrue(d8, hn::Eq(differences, hn::Zero(d8)))) return false;
  TransformAndQuantize(v0, v1, v2, v3, v4, v5, v6, v7, flag, flatQuantizer, table, out);
  return true;
}
#endif

// Blank, plain and detailed blocks exactly as the plain preparation treats them: blank and plain
// blocks (all AC coefficients 0, only the DC stored) go to it, the plainness seen in the samples
// loaded for the transform; only the transform and the quantization of detailed blocks differ.
bool PrepareBlock444(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) != 0 && TransformDetailed444(samples, stride, flag, flatQuantizer, table, out)) {
    return false;
  }
  return fastPrepareBlock444(samples, stride, flag, flatQuantizer, table, out);
}

bool PrepareBlock422(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) != 0 && TransformDetailed422(samples, stride, flag, flatQuantizer, table, out)) {
    return false;
  }
  return fastPrepareBlock422(samples, stride, flag, flatQuantizer, table, out);
}
#endif

// ------------------------------------------------------------------ entropy coder symbols

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// A block in natural order as four vectors of sixteen coefficients. The block was stored eight
// lanes at a time: each half vector is loaded as it was stored.
struct BlockQuarters {
  __m512i quarter[4];
};

HWY_INLINE BlockQuarters LoadQuarters(const CoefficientBlock block) {
  BlockQuarters quarters;
  for (int q = 0; q < 4; ++q) {
    const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * q));
    const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * q + 8));
    quarters.quarter[q] = _mm512_inserti64x4(_mm512_castsi256_si512(lower), upper, 1);
  }
  return quarters;
}

// The coefficients at zig-zag positions k..k + 15, picked from the quarters by two two-table
// permutes, one over each half of the block.
HWY_INLINE __m512i ZigZagChunk(const BlockQuarters& quarters, int k) {
  const __m512i natural = _mm512_loadu_si512(s_aiZigZagSequence + k);
  const __m512i lower =
      _mm512_permutex2var_epi32(quarters.quarter[0], natural, quarters.quarter[1]);
  const __m512i upper =
      _mm512_permutex2var_epi32(quarters.quarter[2], natural, quarters.quarter[3]);
  const __mmask16 fromUpper = _mm512_test_epi32_mask(natural, _mm512_set1_epi32(32));
  return _mm512_mask_blend_epi32(fromUpper, lower, upper);
}
#endif

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
// The byte shuffles that pick the zig-zag positions Lanes x c .. Lanes x c + Lanes - 1 from the
// rows of a block of 16-bit coefficients (each row in every 128-bit block of a vector): for chunk
// c and row r, lane j takes its two bytes from row r where position Lanes x c + j lies in it,
// else zero (0x80).
template <int Lanes>
struct ZigZagShuffles {
  uint8_t rowsOfChunk[64 / Lanes];  // bit r set when chunk c takes a coefficient from row r
  alignas(32) uint8_t pick[64 / Lanes][8][2 * Lanes];
};

template <int Lanes>
constexpr ZigZagShuffles<Lanes> MakeZigZagShuffles() {
  ZigZagShuffles<Lanes> shuffles{};
  for (int k = 0; k < 64; ++k) {
    const int c = k / Lanes, j = k % Lanes;
    const int row = s_aiZigZagSequence[k] / 8, column = s_aiZigZagSequence[k] % 8;
    shuffles.rowsOfChunk[c] = static_cast<uint8_t>(shuffles.rowsOfChunk[c] | 1 << row);
    for (int r = 0; r < 8; ++r) {
      shuffles.pick[c][r][2 * j] = static_cast<uint8_t>(r == row ? 2 * column : 0x80);
      shuffles.pick[c][r][2 * j + 1] = static_cast<uint8_t>(r == row ? 2 * column + 1 : 0x80);
    }
  }
  return shuffles;
}

#if HWY_TARGET == HWY_AVX2
using ZigZagVector = __m256i;
HWY_INLINE __m256i LoadPick(const uint8_t* pick) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(pick));
}
HWY_INLINE __m256i PickBytes(__m256i row, __m256i pick) {
  return _mm256_shuffle_epi8(row, pick);
}
HWY_INLINE __m256i Join(__m256i a, __m256i b) {
  return _mm256_or_si256(a, b);
}
#else
using ZigZagVector = __m128i;
HWY_INLINE __m128i LoadPick(const uint8_t* pick) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
}
HWY_INLINE __m128i PickBytes(__m128i row, __m128i pick) {
  return _mm_shuffle_epi8(row, pick);
}
HWY_INLINE __m128i Join(__m128i a, __m128i b) {
  return _mm_or_si128(a, b);
}
#endif

constexpr int kZigZagLanes = sizeof(ZigZagVector) / sizeof(int16_t);
constexpr ZigZagShuffles<kZigZagLanes> kZigZagShuffles = MakeZigZagShuffles<kZigZagLanes>();

// Chunk C of the zig-zag order: the shuffled rows it takes coefficients from, joined.
template <int C, int... R>
HWY_INLINE ZigZagVector ZigZagChunk(const ZigZagVector* rows, std::integer_sequence<int, R...>) {
  ZigZagVector chunk{};
  const auto take = [&]<int Row>() {
    if constexpr ((kZigZagShuffles.rowsOfChunk[C] >> Row & 1) != 0) {
      chunk = Join(chunk, PickBytes(rows[Row], LoadPick(kZigZagShuffles.pick[C][Row])));
    }
  };
  (take.template operator()<R>(), ...);
  return chunk;
}

// The block's coefficients in zig-zag order, saturated to 16 bits (every value with a code
// keeps its value, every other stays out of range), picked from the rows in registers by byte
// shuffles: coefficients stored one by one and reloaded as a vector wait for the stores to
// leave.
template <int... C>
HWY_INLINE void ZigZagChunks(const CoefficientBlock block, ZigZagVector* chunks,
                             std::integer_sequence<int, C...>) {
  ZigZagVector rows[8];
#if HWY_TARGET == HWY_AVX2
  for (int r = 0; r < 8; r += 2) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * r));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * r + 8));
    // The saturating pack interleaves the two rows' halves by 64 bits: (first 0..3, second
    // 0..3 | first 4..7, second 4..7). Each row goes into both 128-bit blocks.
    const __m256i packed = _mm256_packs_epi32(first, second);
    rows[r] = _mm256_permute4x64_epi64(packed, 0x88);
    rows[r + 1] = _mm256_permute4x64_epi64(packed, 0xDD);
  }
#else
  for (int r = 0; r < 8; ++r) {
    const auto* row = reinterpret_cast<const __m128i*>(block + 8 * r);
    rows[r] = _mm_packs_epi32(_mm_loadu_si128(row), _mm_loadu_si128(row + 1));
  }
#endif
  ((chunks[C] = ZigZagChunk<C>(rows, std::make_integer_sequence<int, 8>())), ...);
}
#endif

#if HWY_TARGET == HWY_AVX2
// Sixteen zig-zag positions at a time in 16-bit lanes. The magnitude category and the extra
// bits' mask come from byte lookups, which hold for every magnitude up to 1023; larger ones
// leave the block out of range, and its symbols are not used.
void symbolsOfBlock(const CoefficientBlock block, BlockSymbols* symbols) {
  __m256i chunks[4];
  ZigZagChunks(block, chunks, std::make_integer_sequence<int, 4>());
  // The DC is coded on its own.
  chunks[0] = _mm256_and_si256(
      chunks[0], _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  // Bit widths: of a nibble n, and n ? 4 + that : 0, and n ? 8 + that : 0 (n < 4).
  const __m256i width0 = _mm256_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 0, 1, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4);
  const __m256i width4 = _mm256_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 0, 5, 6,
                                          6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8);
  const __m256i width8 = _mm256_setr_epi8(0, 9, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,
                                          10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // The low and the high byte of 2^c - 1 by category c.
  const __m256i maskLow = _mm256_setr_epi8(0, 1, 3, 7, 15, 31, 63, 127, -1, -1, -1, 0, 0, 0, 0, 0,
                                           0, 1, 3, 7, 15, 31, 63, 127, -1, -1, -1, 0, 0, 0, 0, 0);
  const __m256i maskHigh = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi16(0x000F);
  __m256i largest = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    const __m256i value = chunks[i];
    const __m256i sign = _mm256_srai_epi16(value, 15);
    const __m256i magnitude = _mm256_abs_epi16(value);
    largest = _mm256_max_epu16(largest, magnitude);
    const __m256i category = _mm256_max_epu8(
        _mm256_max_epu8(
            _mm256_shuffle_epi8(width0, _mm256_and_si256(magnitude, nibble)),
            _mm256_shuffle_epi8(width4, _mm256_and_si256(_mm256_srli_epi16(magnitude, 4), nibble))),
        _mm256_shuffle_epi8(width8, _mm256_srli_epi16(magnitude, 8)));
    const __m256i mask =
        _mm256_or_si256(_mm256_shuffle_epi8(maskLow, category),
                        _mm256_slli_epi16(_mm256_shuffle_epi8(maskHigh, category), 8));
    const __m256i extra = _mm256_and_si256(_mm256_add_epi16(value, sign), mask);
    const __m256i position = _mm256_add_epi16(
        _mm256_setr_epi16(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240),
        _mm256_set1_epi16(static_cast<int16_t>(256 * i)));
    const __m256i low = _mm256_add_epi16(position, category);
    // Interleaving by 128-bit block gives positions (0..3 | 8..11) and (4..7 | 12..15).
    const __m256i first = _mm256_unpacklo_epi16(low, extra);
    const __m256i second = _mm256_unpackhi_epi16(low, extra);
    auto* out = reinterpret_cast<__m256i*>(symbols->ac + 16 * i);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(first, second, 0x31));
  }
  // Non-zero lanes as bits, 32 positions a mask: the saturating pack keeps every value's zero
  // test and interleaves the chunks' halves by 64 bits, which the permute undoes.
  const auto zeroBits = [&](__m256i a, __m256i b) {
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
  };
  symbols->nonZero =
      ~(uint64_t{zeroBits(chunks[2], chunks[3])} << 32 | zeroBits(chunks[0], chunks[1]));
  const __m256i above1023 = _mm256_srli_epi16(largest, 10);
  symbols->outOfRange = _mm256_testz_si256(above1023, above1023) ? 0 : 1;
}
#else
void symbolsOfBlock(const CoefficientBlock block, BlockSymbols* symbols) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  // Sixteen zig-zag positions at a time, picked from registers: no zig-zag copy of the block.
  const BlockQuarters quarters = LoadQuarters(block);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i lanePositions =
      _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
  uint64_t nonZero = 0;
  __mmask16 outOfRange = 0;
  for (int k = 0; k < 64; k += 16) {
    // The DC is coded on its own.
    const __m512i value = _mm512_maskz_mov_epi32(static_cast<__mmask16>(k == 0 ? 0xFFFE : 0xFFFF),
                                                 ZigZagChunk(quarters, k));
    const __m512i sign = _mm512_srai_epi32(value, 31);
    // The magnitude category is the bit width: the exponent of the magnitude as a float, exact
    // for every magnitude below 2^24 (and 0 for 0, whose float has no exponent bits).
    const __m512i exponent =
        _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_abs_epi32(value))), 23);
    const __m512i category = _mm512_max_epi32(_mm512_sub_epi32(exponent, _mm512_set1_epi32(126)),
                                              _mm512_setzero_si512());
    const __m512i extra = _mm512_and_si512(_mm512_add_epi32(value, sign),
                                           _mm512_sub_epi32(_mm512_sllv_epi32(one, category), one));
    const __m512i position = _mm512_add_epi32(lanePositions, _mm512_set1_epi32(16 * k));
    _mm512_storeu_si512(symbols->ac + k, _mm512_or_si512(_mm512_slli_epi32(extra, 16),
                                                         _mm512_add_epi32(position, category)));
    outOfRange |= _mm512_cmpgt_epu32_mask(_mm512_add_epi32(value, _mm512_set1_epi32(1023)),
                                          _mm512_set1_epi32(2 * 1023));
    nonZero |= uint64_t{_mm512_test_epi32_mask(value, value)} << k;
  }
  symbols->nonZero = nonZero;
  symbols->outOfRange = outOfRange;
#else
  HWY_ALIGN int16_t zigZag[64];
#if HWY_TARGET == HWY_SSE4
  ZigZagVector chunks[8];
  ZigZagChunks(block, chunks, std::make_integer_sequence<int, 8>());
  for (int c = 0; c < 8; ++c)
    _mm_store_si128(reinterpret_cast<__m128i*>(zigZag + 8 * c), chunks[c]);
#else
  // Saturated to 16 bits, as the x86 forms pack them.
  for (int k = 0; k < 64; ++k) {
    zigZag[k] = static_cast<int16_t>(std::clamp(block[s_aiZigZagSequence[k]], -32768, 32767));
  }
#endif
  const hn::CappedTag<int32_t, 16> d;
  const hn::Rebind<int16_t, decltype(d)> d16;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::RebindToFloat<decltype(d)> df;
  const size_t lanes = hn::Lanes(d);
  const auto one = hn::Set(d, 1);
  const auto largest = hn::Set(du, 2 * 1023);
  auto outOfRange = hn::Zero(du);
  uint64_t nonZero = 0;
  // 16 x the zig-zag position of each lane, stepped on in the loop (an Iota of a varying start
  // is built through memory, whose vector reload waits for eight scalar stores).
  auto position = hn::ShiftLeft<4>(hn::Iota(d, 0));
  const auto positionStep = hn::Set(d, static_cast<int32_t>(16 * lanes));
  for (size_t k = 0; k < 64; k += lanes, position = hn::Add(position, positionStep)) {
    // The DC is coded on its own.
    auto value = hn::PromoteTo(d, hn::Load(d16, zigZag + k));
    if (k == 0) value = hn::IfThenZeroElse(hn::FirstN(d, 1), value);
    const auto sign = hn::ShiftRight<31>(value);
    const auto magnitude = hn::Sub(hn::Xor(value, sign), sign);
    // The magnitude category is the bit width: the exponent of the magnitude as a float, exact
    // for every magnitude below 2^24 (and 0 for 0, whose float has no exponent bits).
    const auto exponent = hn::ShiftRight<23>(hn::BitCast(d, hn::ConvertTo(df, magnitude)));
    const auto category = hn::Max(hn::Sub(exponent, hn::Set(d, 126)), hn::Zero(d));
    const auto extra = hn::And(hn::Add(value, sign), hn::Sub(hn::Shl(one, category), one));
    hn::StoreU(hn::BitCast(du, hn::Or(hn::ShiftLeft<16>(extra), hn::Add(position, category))), du,
               symbols->ac + k);
    const auto shifted = hn::BitCast(du, hn::Add(value, hn::Set(d, 1023)));
    outOfRange = hn::Or(outOfRange, hn::VecFromMask(du, hn::Gt(shifted, largest)));
    uint8_t bits[8] = {};
    hn::StoreMaskBits(d, hn::Ne(value, hn::Zero(d)), bits);
    uint64_t chunk = 0;
    std::memcpy(&chunk, bits, (lanes + 7) / 8);
    nonZero |= (lanes == 64 ? chunk : chunk & ((uint64_t{1} << lanes) - 1)) << k;
  }
  symbols->nonZero = nonZero;
  symbols->outOfRange = hn::AllFalse(du, hn::MaskFromVec(outOfRange)) ? 0 : 1;
#endif
}
#endif

// The AC symbols' bits joined into pieces, sixteen symbols at once: the non-zero symbols are
// packed side by side, each one's run is its position less the previous one's, and its code is
// looked up within registers (a gather is slow on many machines); adjacent symbols are then
// joined in 64-bit lanes, and adjacent pairs where they fit.
int joinedSymbols(const BlockSymbols& symbols, const BlockSymbolCodes& codes, uint64_t* pieces) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  // Behind a 0, which stands for the DC at position 0 before the first symbol. Lanes beyond the
  // symbols are read but not used; all are cleared by vector stores (a zero-initialized array
  // becomes a slow rep stos).
  HWY_ALIGN uint32_t packed[80];
  for (int at = 0; at < 80; at += 16) _mm512_store_si512(packed + at, _mm512_setzero_si512());
  int count = 0;
  for (int k = 0; k < 64; k += 16) {
    const auto chunk = static_cast<__mmask16>(symbols.nonZero >> k);
    const __m512i ac = _mm512_loadu_si512(symbols.ac + k);
    _mm512_storeu_si512(packed + 1 + count, _mm512_maskz_compress_epi32(chunk, ac));
    count += std::popcount(static_cast<uint16_t>(chunk));
  }
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i positionBits = _mm512_set1_epi32(0xFFF0);
  const __m512i sixteen = _mm512_set1_epi32(16);
  const __m512i largestWithoutZrl = _mm512_set1_epi32(255);
  const __m512i lengthBits = _mm512_set1_epi32(31);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i fifteen = _mm512_set1_epi32(15);
  const __m512i one = _mm512_set1_epi32(1);
  __m512i tables[5][2];
  for (int m = 0; m < 5; ++m) {
    tables[m][0] = _mm512_loadu_si512(codes.acBySizePair[m]);
    tables[m][1] = _mm512_loadu_si512(codes.acBySizePair[m] + 16);
  }
  int pieceCount = 0;
  for (int i = 0; i < count; i += 16) {
    const auto live = static_cast<__mmask16>(count - i >= 16 ? 0xFFFF : (1u << (count - i)) - 1);
    const __m512i previous = _mm512_loadu_si512(packed + i);
    const __m512i current = _mm512_loadu_si512(packed + 1 + i);
    // 16 x run + size, as the scalar loop finds it.
    const __m512i rs =
        _mm512_sub_epi32(_mm512_and_si512(current, low16),
                         _mm512_add_epi32(_mm512_and_si512(previous, positionBits), sixteen));
    if (_mm512_mask_cmpgt_epu32_mask(live, rs, largestWithoutZrl) != 0) return -1;
    // Sizes 2m + 1 and 2m + 2 share a table of two registers: the index is the run, plus 16
    // for the even size.
    const __m512i sizeLess1 = _mm512_sub_epi32(_mm512_and_si512(rs, fifteen), one);
    const __m512i index = _mm512_or_si512(_mm512_srli_epi32(rs, 4),
                                          _mm512_slli_epi32(_mm512_and_si512(sizeLess1, one), 4));
    const __m512i pairOfSizes = _mm512_srli_epi32(sizeLess1, 1);
    __m512i entry = _mm512_setzero_si512();
    for (int m = 0; m < 5; ++m) {
      const __mmask16 ofPair =
          _mm512_mask_cmpeq_epi32_mask(live, pairOfSizes, _mm512_set1_epi32(m));
      entry = _mm512_mask_mov_epi32(entry, ofPair,
                                    _mm512_permutex2var_epi32(tables[m][0], index, tables[m][1]));
    }
    const __m512i bits =
        _mm512_maskz_or_epi32(live, _mm512_srli_epi32(entry, 5), _mm512_srli_epi32(current, 16));
    const __m512i length = _mm512_and_si512(entry, lengthBits);
    // Lane 2j (the low half of 64-bit lane j) comes first; a missing last one has no bits.
    const __m512i secondLength = _mm512_srli_epi64(length, 32);
    const __m512i pairBits =
        _mm512_or_si512(_mm512_sllv_epi64(_mm512_and_si512(bits, low32), secondLength),
                        _mm512_srli_epi64(bits, 32));
    const __m512i pairLength = _mm512_add_epi64(_mm512_and_si512(length, low32), secondLength);
    // Then two pairs into one piece where they fit into 58 bits (the piece's length takes the
    // other 6), in the first pair's lane; the second pair's lane is then dropped, as are lanes
    // without symbols.
    const __m512i nextBits = _mm512_shuffle_epi32(pairBits, _MM_PERM_BADC);
    const __m512i nextLength = _mm512_shuffle_epi32(pairLength, _MM_PERM_BADC);
    const __m512i bothLength = _mm512_add_epi64(pairLength, nextLength);
    const __mmask8 joined = _mm512_cmple_epu64_mask(bothLength, _mm512_set1_epi64(58)) & 0x55;
    const __m512i pieceBits =
        _mm512_mask_or_epi64(pairBits, joined, _mm512_sllv_epi64(pairBits, nextLength), nextBits);
    const __m512i pieceLength = _mm512_mask_mov_epi64(pairLength, joined, bothLength);
    const __mmask8 kept =
        static_cast<__mmask8>(_mm512_test_epi64_mask(pieceLength, pieceLength) & ~(joined << 1));
    const __m512i piece = _mm512_or_si512(_mm512_slli_epi64(pieceBits, 6), pieceLength);
    _mm512_storeu_si512(pieces + pieceCount, _mm512_maskz_compress_epi64(kept, piece));
    pieceCount += std::popcount(static_cast<uint8_t>(kept));
  }
  return pieceCount;
#else
  (void)symbols, (void)codes, (void)pieces;
  return -1;
#endif
}

#include "compress/blockcoder-inl.h"

const CoderKernels* TargetKernels() {
  static const CoderKernels kernels = {hwy::TargetName(HWY_TARGET), ConvertPixels, PrepareBlock444,
                                       PrepareBlock422, codeBlockWithSymbols};
  return &kernels;
}

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
using Kernels = const CoderKernels* (*)();

namespace quillpress {
const TargetForm<Kernels> kTargetKernels[] = QP_TARGET_FORMS(TargetKernels);
}  // namespace quillpress

namespace {

const CoderKernels kPlainKernels = {"plain", convertPixelsPlain, fastPrepareBlock444,
                                    fastPrepareBlock422, codeBlockFastPlain};

// The best vector form this machine runs, unless QUILLPRESS_SIMD says "off".
const CoderKernels* initialKernels() {
  const char* simd = std::getenv("QUILLPRESS_SIMD");
  if (simd != nullptr && std::strcmp(simd, "off") == 0) return &kPlainKernels;
  const std::vector<Kernels> runnable = runnableForms(quillpress::kTargetKernels);
  return runnable.empty() ? &kPlainKernels : runnable.front()();
}

std::atomic<const CoderKernels*>& chosenKernels() {
  static std::atomic<const CoderKernels*> chosen{initialKernels()};
  return chosen;
}

}  // namespace

const CoderKernels& coderKernels() {
  return *chosenKernels().load(std::memory_order_acquire);
}

const CoderKernels& plainCoderKernels() {
  return kPlainKernels;
}

std::vector<const CoderKernels*> vectorCoderKernels() {
  std::vector<const CoderKernels*> kernels;
  for (const Kernels form : runnableForms(quillpress::kTargetKernels)) kernels.push_back(form());
  return kernels;
}

void useCoderKernels(const CoderKernels& kernels) {
  chosenKernels().store(&kernels, std::memory_order_release);
}
#endif  // HWY_ONCE
