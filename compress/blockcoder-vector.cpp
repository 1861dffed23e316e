// SPDX-License-Identifier: Apache-2.0
// The vector forms of the fast block coder of compress/blockcoder.cpp: the AC symbols of a block
// found in vectors, and on AVX-512 their codes looked up and joined in vectors too, with the
// coder's bit writer (compress/blockcoder-inl.h) compiled for each. Highway compiles this file
// once for every vector unit it targets (foreach_target re-includes it); the dispatch of
// compress/vectorunit.h picks the form. Every form stores exactly the symbols and bits the plain
// form stores.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/blockcoder-vector.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "compress/blockcoder.h"
#include "compress/vectorunit.h"
#include "compress/wicket.h"

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
QP_STAGE_ENTRY(CodeBlockFast, codeBlockFastForm, codeBlockWithSymbols, codeBlockFastPlain)
#endif  // HWY_ONCE
