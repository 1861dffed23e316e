// SPDX-License-Identifier: Apache-2.0
#include "pclxl/util.h"

#include <bit>
#include <cstdint>

// Swaps a float's four bytes through its integer bit pattern on hosts that are not little-endian.
float swapFloat(float value) {
  if constexpr (std::endian::native == std::endian::little) {
    return value;
  } else {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    return std::bit_cast<float>(__builtin_bswap32(bits));
  }
}
