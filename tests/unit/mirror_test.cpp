// SPDX-License-Identifier: Apache-2.0
// Mirroring a band line: the pixel order is reversed, whatever the size of a pixel.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "filter/input/rasterbands.h"

namespace {

TEST(Mirror, ReversesThePixelOrderForEveryPixelSize) {
  // Grey, RGB, and pixels wider than a machine word (as 240-bit rasters have).
  for (const uint32_t size : {1u, 3u, 8u, 9u, 30u}) {
    for (const uint32_t pixels : {1u, 2u, 5u}) {
      SCOPED_TRACE(std::to_string(pixels) + " pixels of " + std::to_string(size) + " bytes");
      std::vector<uint8_t> line(size * pixels);
      std::iota(line.begin(), line.end(), uint8_t{0});
      std::vector<uint8_t> expected;
      for (uint32_t p = pixels; p-- > 0;)
        expected.insert(expected.end(), line.begin() + p * size, line.begin() + (p + 1) * size);
      implement_mirorr_on(line.data(), 0, size * (pixels - 1), size);
      EXPECT_EQ(line, expected);
    }
  }
}

}  // namespace
