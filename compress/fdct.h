// SPDX-License-Identifier: Apache-2.0
// Integer forward DCT of every 8x8 block of a coefficient plane (8 x the DCT of T.81 A.3.3).
#pragma once

#include <cstdint>

// 13-bit fixed-point constants of the accurate integer DCT.
inline constexpr int32_t kFix0298631336 = 2446;
inline constexpr int32_t kFix0390180644 = 3196;
inline constexpr int32_t kFix0541196100 = 4433;
inline constexpr int32_t kFix0765366865 = 6270;
inline constexpr int32_t kFix0899976223 = 7373;
inline constexpr int32_t kFix1175875602 = 9633;
inline constexpr int32_t kFix1501321110 = 12299;
inline constexpr int32_t kFix1847759065 = 15137;
inline constexpr int32_t kFix1961570560 = 16069;
inline constexpr int32_t kFix2053119869 = 16819;
inline constexpr int32_t kFix2562915447 = 20995;
inline constexpr int32_t kFix3072711026 = 25172;

// DC of a plain white 4:4:4 block, given to blank blocks whose first value is non-zero.
constexpr int32_t kWhiteBlockDc = 8128;

// Transforms every 8x8 block of the `width` x `height` plane, in place or into `output` when one
// is given (`capacity` its size in bytes); blocks whose flag has bit 0 clear are blank and only
// get a DC. Values must come from the sample preparation (|value| <= 512). 0, 1 or 2.
int32_t fDCTransform(int32_t* values, int32_t width, int32_t height, const uint8_t* flags,
                     uint32_t capacity, int32_t* output);
