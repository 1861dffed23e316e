// SPDX-License-Identifier: Apache-2.0
// The pages the test converter generates: smooth, and different on every page.
#pragma once

#include <cstdint>

// Value of channel `c` (0 R, 1 G, 2 B; -1 for grey) of pixel (x, y) on page `page` (from 1).
inline uint8_t fakePixel(int page, int x, int y, int c) {
  const int base = (x / 2 + y / 3 + page * 67) % 200 + 20;
  if (c < 0) return static_cast<uint8_t>(base);
  return static_cast<uint8_t>((base + c * (40 + page * 25)) % 256);
}
