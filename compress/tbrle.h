// SPDX-License-Identifier: Apache-2.0
// TBRLE: packs two-bit pixel type codes four to a byte and run-length codes the packed bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tbrle_detail {
// Builds a 256-entry table from a rule over the byte value.
template <typename Rule>
constexpr std::array<uint8_t, 256> byteTable(Rule rule) {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(rule(b));
  return table;
}
}  // namespace tbrle_detail

// Class of each packed byte: 1 + code when its four codes are equal (0x00, 0x55, 0xAA, 0xFF),
// else 0.
inline constexpr std::array<uint8_t, 256> compressable =
    tbrle_detail::byteTable([](int b) { return b % 0x55 == 0 ? b / 0x55 + 1 : 0; });
// Packed byte of each class 1..4 (entry 0 is never used).
inline constexpr uint8_t byte_table[5] = {0x77, 0x00, 0x55, 0xAA, 0xFF};
// Packed bytes per unit of each run-byte scale code.
inline constexpr uint16_t size_table[4] = {1, 8, 64, 512};
// Units of each run byte.
inline constexpr std::array<uint8_t, 256> count_table =
    tbrle_detail::byteTable([](int b) { return (b & 7) + 1; });
// Class a run byte fills with; 0 for literal headers.
inline constexpr std::array<uint8_t, 256> decompressable =
    tbrle_detail::byteTable([](int b) { return b < 0x80 ? 0 : ((b >> 5) & 3) + 1; });

// Codes `inSize` type bytes (a multiple of 4; 1, 2, 3, 4 are codes 1, 2, 3, 0 and 0 repeats the
// code before it) into `out`; returns the stream length, or 0 when `outCapacity` bytes do not
// suffice or the input is unusable. A plane of one repeated byte, as every type plane of a page
// is, is coded in closed form after a single scan; anything else goes through the general coder.
uint64_t tbrle_encode(uint32_t outCapacity, uint8_t* out, uint32_t inSize, const uint8_t* in);

// The general coder, group by group: the same streams and results as tbrle_encode for every
// input, kept as the reference the closed form is checked against.
uint64_t tbrle_encode_reference(uint32_t outCapacity, uint8_t* out, uint32_t inSize,
                                const uint8_t* in);

// Writes the run bytes for `count` packed bytes of pattern code `code` (0..3); returns the bytes
// written, or 0 (nothing written) when they need more than `room` bytes.
size_t encode_pattern(uint8_t* cursor, size_t room, uint32_t code, uint64_t count);
