// SPDX-License-Identifier: Apache-2.0
// The vector forms of the block preparation of compress/fastblock.cpp (level shift or pair
// averages, forward DCT and quantization of one block), compiled by Highway once for every vector
// unit it targets (foreach_target re-includes this file); the dispatch of compress/vectorunit.h
// picks the form.
// Every form computes the plain code's integers exactly: the same operations, or sums regrouped
// where the integers are equal, each value inside the range of its lanes (16 or 32 bits) so that
// nothing wraps, and the plain code's rounding; so its results are the plain results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/fastblock-vector.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "compress/fastblock.h"
#include "compress/fdct.h"
#include "compress/vectorunit.h"

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
QP_STAGE_ENTRY(PrepareBlock, fastPrepareBlock444Form, PrepareBlock444, fastPrepareBlock444)
QP_STAGE_ENTRY(PrepareBlock, fastPrepareBlock422Form, PrepareBlock422, fastPrepareBlock422)
#endif  // HWY_ONCE
