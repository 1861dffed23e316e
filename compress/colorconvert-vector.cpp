// SPDX-License-Identifier: Apache-2.0
// The vector forms of the colour conversion of compress/colorconvert.cpp, compiled by Highway once
// for every vector unit it targets (foreach_target re-includes this file); the dispatch of
// compress/vectorunit.h picks the form. Each form computes the plain form's integers exactly
// (sums regrouped only where the integers are equal, each inside its 32-bit lanes), so its planes
// are the plain form's.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/colorconvert-vector.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "compress/colorconvert.h"
#include "compress/vectorunit.h"

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
QP_STAGE_ENTRY(ConvertPixels, convertPixelsForm, ConvertPixels, convertPixelsPlain)
#endif  // HWY_ONCE
