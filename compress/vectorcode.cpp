// SPDX-License-Identifier: Apache-2.0
// The vector forms of the band coder's inner loops. Highway compiles this file once for every
// vector unit it targets (foreach_target re-includes it) and picks the best one the machine runs.
// Every form follows the plain code's integer arithmetic step by step: same operations, same
// order, same 32-bit wrap-free ranges, so that its results are the plain results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/vectorcode.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "compress/blockcoder.h"
#include "compress/fdct.h"
#include "compress/vectorcode.h"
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
  for (; x + lanes <= count; x += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, rgb + 3 * static_cast<size_t>(x), r8, g8, b8);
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
    // Every component lies in 0..255, so the narrowing is exact.
    hn::StoreU(hn::DemoteTo(d8, luma), d8, y + x);
    hn::StoreU(hn::DemoteTo(d8, blue), d8, cb + x);
    hn::StoreU(hn::DemoteTo(d8, red), d8, cr + x);
  }
  return x;
#endif
}

void ConvertPixels(const uint8_t* HWY_RESTRICT rgb, int32_t count, uint8_t* HWY_RESTRICT y,
                   uint8_t* HWY_RESTRICT cb, uint8_t* HWY_RESTRICT cr) {
  // Whole vectors, then vectors of at most 8 lanes: the stretches between white ones in a line
  // of text are often only 8 pixels long.
  int32_t x = ConvertVectors(hn::ScalableTag<int32_t>(), rgb, 0, count, y, cb, cr);
  x = ConvertVectors(hn::CappedTag<int32_t, 8>(), rgb, x, count, y, cb, cr);
  if (x < count) {
    convertPixelsPlain(rgb + 3 * static_cast<size_t>(x), count - x, y + x, cb + x, cr + x);
  }
}

// ------------------------------------------------------------------ block preparation

// Eight 8-point lines side by side: lanes[k][l] is point k of line l.
using Lanes = int32_t[8][8];

// The 8-point butterfly of fDCTransform on the eight lines, as many lines per vector as fit
// (eight on AVX2 and AVX-512, four on SSE4 and NEON). The even outputs 0 and 4 are shifted by
// EvenShift, the others by OddShift after adding Rounding; `finish` is applied to every output
// vector before it is stored.
template <int EvenShift, int OddShift, int32_t Rounding, class Finish>
HWY_INLINE void Butterflies(const Lanes& in, Lanes& out, const Finish& finish) {
  const hn::CappedTag<int32_t, 8> d;
  const size_t lanes = hn::Lanes(d);
  const auto rounding = hn::Set(d, Rounding);
  for (size_t l = 0; l < 8; l += lanes) {
    const auto d0 = hn::LoadU(d, in[0] + l);
    const auto d1 = hn::LoadU(d, in[1] + l);
    const auto d2 = hn::LoadU(d, in[2] + l);
    const auto d3 = hn::LoadU(d, in[3] + l);
    const auto d4 = hn::LoadU(d, in[4] + l);
    const auto d5 = hn::LoadU(d, in[5] + l);
    const auto d6 = hn::LoadU(d, in[6] + l);
    const auto d7 = hn::LoadU(d, in[7] + l);
    const auto tmp0 = hn::Add(d0, d7);
    const auto tmp7 = hn::Sub(d0, d7);
    const auto tmp1 = hn::Add(d1, d6);
    const auto tmp6 = hn::Sub(d1, d6);
    const auto tmp2 = hn::Add(d2, d5);
    const auto tmp5 = hn::Sub(d2, d5);
    const auto tmp3 = hn::Add(d3, d4);
    const auto tmp4 = hn::Sub(d3, d4);

    const auto tmp10 = hn::Add(tmp0, tmp3);
    const auto tmp13 = hn::Sub(tmp0, tmp3);
    const auto tmp11 = hn::Add(tmp1, tmp2);
    const auto tmp12 = hn::Sub(tmp1, tmp2);

    // x * c, and the odd outputs' rounded shift.
    const auto times = [&](auto x, int32_t c) { return hn::Mul(x, hn::Set(d, c)); };
    const auto odd = [&](auto x) { return finish(hn::ShiftRight<OddShift>(hn::Add(x, rounding))); };

    hn::StoreU(finish(hn::ShiftRight<EvenShift>(hn::Add(tmp10, tmp11))), d, out[0] + l);
    hn::StoreU(finish(hn::ShiftRight<EvenShift>(hn::Sub(tmp10, tmp11))), d, out[4] + l);
    const auto even = times(hn::Add(tmp12, tmp13), kFix0541196100);
    hn::StoreU(odd(hn::Add(even, times(tmp13, kFix0765366865))), d, out[2] + l);
    hn::StoreU(odd(hn::Sub(even, times(tmp12, kFix1847759065))), d, out[6] + l);

    const auto z1 = times(hn::Add(tmp4, tmp7), -kFix0899976223);
    const auto z2 = times(hn::Add(tmp5, tmp6), -kFix2562915447);
    const auto z5 = times(hn::Add(hn::Add(hn::Add(tmp4, tmp6), tmp5), tmp7), kFix1175875602);
    const auto z3 = hn::Add(times(hn::Add(tmp4, tmp6), -kFix1961570560), z5);
    const auto z4 = hn::Add(times(hn::Add(tmp5, tmp7), -kFix0390180644), z5);

    hn::StoreU(odd(hn::Add(hn::Add(times(tmp4, kFix0298631336), z1), z3)), d, out[7] + l);
    hn::StoreU(odd(hn::Add(hn::Add(times(tmp5, kFix2053119869), z2), z4)), d, out[5] + l);
    hn::StoreU(odd(hn::Add(hn::Add(times(tmp6, kFix3072711026), z2), z3)), d, out[3] + l);
    hn::StoreU(odd(hn::Add(hn::Add(times(tmp7, kFix1501321110), z1), z4)), d, out[1] + l);
  }
}

// out[c][r] = in[r][c].
HWY_INLINE void Transpose(const Lanes& in, Lanes& out) {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  // Eight lanes of two 128-bit blocks: pairs, then quadruples within the blocks, then the
  // blocks themselves.
  const hn::FixedTag<int32_t, 8> d;
  const hn::Repartition<int64_t, decltype(d)> d64;
  hn::Vec<decltype(d)> rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = hn::LoadU(d, in[r]);
  hn::Vec<decltype(d64)> pairs[8];
  for (int r = 0; r < 8; r += 2) {
    pairs[r] = hn::BitCast(d64, hn::InterleaveLower(d, rows[r], rows[r + 1]));
    pairs[r + 1] = hn::BitCast(d64, hn::InterleaveUpper(d, rows[r], rows[r + 1]));
  }
  hn::Vec<decltype(d)> quads[8];
  for (int half = 0; half < 8; half += 4) {
    quads[half] = hn::BitCast(d, hn::InterleaveLower(d64, pairs[half], pairs[half + 2]));
    quads[half + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, pairs[half], pairs[half + 2]));
    quads[half + 2] = hn::BitCast(d, hn::InterleaveLower(d64, pairs[half + 1], pairs[half + 3]));
    quads[half + 3] = hn::BitCast(d, hn::InterleaveUpper(d64, pairs[half + 1], pairs[half + 3]));
  }
  for (int c = 0; c < 4; ++c) {
    hn::StoreU(hn::ConcatLowerLower(d, quads[c + 4], quads[c]), d, out[c]);
    hn::StoreU(hn::ConcatUpperUpper(d, quads[c + 4], quads[c]), d, out[c + 4]);
  }
#else
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) out[c][r] = in[r][c];
  }
#endif
}

// value / q rounded half away from zero, with truncating divisions.
int32_t RoundedQuotient(int32_t value, int32_t q) {
  return value >= 0 ? (value + q / 2) / q : (value - q / 2) / q;
}

// Both passes of the transform on prepared values given row by row (rows[r][c] = value at
// row r, column c), then the quantization the flag selects; the result is in natural order. A
// flat quantizer that is a power of two (the band pipeline's 8) divides each output of the
// second pass by a shift of its magnitude, which rounds exactly as the truncating division does.
HWY_INLINE void TransformAndQuantize(const Lanes& rows, uint8_t flag, int32_t flatQuantizer,
                                     const int32_t* table, CoefficientBlock out) {
  const auto unchanged = [](auto v) { return v; };
  HWY_ALIGN Lanes columns;
  Transpose(rows, columns);
  HWY_ALIGN Lanes rowPass;
  Butterflies<0, 13, 1 << 12>(columns, rowPass, unchanged);
  HWY_ALIGN Lanes byRow;
  Transpose(rowPass, byRow);
  Lanes& result = *reinterpret_cast<Lanes*>(out);
  const bool flat = (flag & 2) != 0;
  if (!flat || !std::has_single_bit(static_cast<uint32_t>(flatQuantizer))) {
    Butterflies<2, 15, 0>(byRow, result, unchanged);
    for (int i = 0; i < 64; ++i) out[i] = RoundedQuotient(out[i], flat ? flatQuantizer : table[i]);
    return;
  }
  const int shift = std::countr_zero(static_cast<uint32_t>(flatQuantizer));
  const hn::CappedTag<int32_t, 8> d;
  const auto half = hn::Set(d, (1 << shift) >> 1);
  const auto quantize = [&](auto value) {
    const auto sign = hn::ShiftRight<31>(value);
    const auto magnitude = hn::Sub(hn::Xor(value, sign), sign);
    const auto quotient = hn::ShiftRightSame(hn::Add(magnitude, half), shift);
    return hn::Sub(hn::Xor(quotient, sign), sign);
  };
  Butterflies<2, 15, 0>(byRow, result, quantize);
}

// Blank, plain and detailed blocks exactly as the plain preparation treats them: blank and plain
// blocks (all AC coefficients 0, only the DC stored) go to it, the plainness seen in the samples
// loaded for the transform; only the transform and the quantization of detailed blocks differ.
bool PrepareBlock444(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) == 0) return fastPrepareBlock444(samples, stride, flag, flatQuantizer, table, out);
  const hn::CappedTag<int32_t, 8> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const auto first = hn::Set(d8, samples[0]);
  auto differences = hn::Zero(d8);
  HWY_ALIGN Lanes rows;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = samples + static_cast<ptrdiff_t>(r) * stride;
    for (size_t c = 0; c < 8; c += hn::Lanes(d)) {
      const auto bytes = hn::LoadU(d8, row + c);
      differences = hn::Or(differences, hn::Xor(bytes, first));
      const auto value = hn::PromoteTo(d, bytes);
      hn::StoreU(hn::Sub(hn::ShiftLeft<2>(value), hn::Set(d, 512)), d, rows[r] + c);
    }
  }
  if (hn::AllTrue(d8, hn::Eq(differences, hn::Zero(d8)))) {
    return fastPrepareBlock444(samples, stride, flag, flatQuantizer, table, out);
  }
  TransformAndQuantize(rows, flag, flatQuantizer, table, out);
  return false;
}

bool PrepareBlock422(const uint8_t* samples, int32_t stride, uint8_t flag, int32_t flatQuantizer,
                     const int32_t* table, CoefficientBlock out) {
  if ((flag & 1) == 0) return fastPrepareBlock422(samples, stride, flag, flatQuantizer, table, out);
  const hn::CappedTag<int32_t, 8> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const auto first = hn::Set(d8, samples[0]);
  auto differences = hn::Zero(d8);
  HWY_ALIGN Lanes rows;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = samples + static_cast<ptrdiff_t>(r) * stride;
    for (size_t c = 0; c < 8; c += hn::Lanes(d)) {
      hn::Vec<decltype(d8)> left, right;
      hn::LoadInterleaved2(d8, row + 2 * c, left, right);
      differences = hn::Or(differences, hn::Or(hn::Xor(left, first), hn::Xor(right, first)));
      const auto sum = hn::Add(hn::PromoteTo(d, left), hn::PromoteTo(d, right));
      const auto mean = hn::ShiftRight<1>(hn::Sub(sum, hn::Set(d, 255)));
      hn::StoreU(hn::ShiftLeft<2>(mean), d, rows[r] + c);
    }
  }
  if (hn::AllTrue(d8, hn::Eq(differences, hn::Zero(d8)))) {
    return fastPrepareBlock422(samples, stride, flag, flatQuantizer, table, out);
  }
  TransformAndQuantize(rows, flag, flatQuantizer, table, out);
  return false;
}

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
  HWY_ALIGN int32_t zigZag[64];
  for (int k = 0; k < 64; ++k) zigZag[k] = block[s_aiZigZagSequence[k]];
  const hn::CappedTag<int32_t, 16> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::RebindToFloat<decltype(d)> df;
  const size_t lanes = hn::Lanes(d);
  const auto one = hn::Set(d, 1);
  const auto largest = hn::Set(du, 2 * 1023);
  auto outOfRange = hn::Zero(du);
  uint64_t nonZero = 0;
  for (size_t k = 0; k < 64; k += lanes) {
    // The DC is coded on its own.
    auto value = hn::Load(d, zigZag + k);
    if (k == 0) value = hn::IfThenZeroElse(hn::FirstN(d, 1), value);
    const auto sign = hn::ShiftRight<31>(value);
    const auto magnitude = hn::Sub(hn::Xor(value, sign), sign);
    // The magnitude category is the bit width: the exponent of the magnitude as a float, exact
    // for every magnitude below 2^24 (and 0 for 0, whose float has no exponent bits).
    const auto exponent = hn::ShiftRight<23>(hn::BitCast(d, hn::ConvertTo(df, magnitude)));
    const auto category = hn::Max(hn::Sub(exponent, hn::Set(d, 126)), hn::Zero(d));
    const auto extra = hn::And(hn::Add(value, sign), hn::Sub(hn::Shl(one, category), one));
    const auto position = hn::ShiftLeft<4>(hn::Iota(d, static_cast<int32_t>(k)));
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
namespace quillpress {
HWY_EXPORT(TargetKernels);
}  // namespace quillpress

namespace {

const CoderKernels kPlainKernels = {"plain", convertPixelsPlain, fastPrepareBlock444,
                                    fastPrepareBlock422, codeBlockFastPlain};

// The vector form Highway picks for this machine, unless QUILLPRESS_SIMD says "off".
const CoderKernels* initialKernels() {
  const char* simd = std::getenv("QUILLPRESS_SIMD");
  if (simd != nullptr && std::strcmp(simd, "off") == 0) return &kPlainKernels;
  return HWY_DYNAMIC_DISPATCH(quillpress::TargetKernels)();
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
  chosenKernels();  // chosen before the targets are narrowed below
  std::vector<const CoderKernels*> forms;
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    forms.push_back(HWY_DYNAMIC_DISPATCH(quillpress::TargetKernels)());
  }
  hwy::SetSupportedTargetsForTest(0);
  return forms;
}

void useCoderKernels(const CoderKernels& kernels) {
  chosenKernels().store(&kernels, std::memory_order_release);
}
#endif  // HWY_ONCE
