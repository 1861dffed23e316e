// SPDX-License-Identifier: Apache-2.0
// Forward DCT against the exact transform of T.81 A.3.3.
#include "compress/fdct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "compress/downsample.h"

namespace {

// 8 x the T.81 A.3.3 DCT of block (bx, by) of a level-shifted sample plane.
double exactCoefficient(const std::vector<uint8_t>& samples, int width, int bx, int by, int u,
                        int v) {
  // The zero index gets the factor 1/sqrt(2) in each direction. Here u counts vertical and v
  // horizontal frequencies, matching the row and column order of the transformed plane.
  const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0;
  const double cv = v == 0 ? 1 / std::sqrt(2.0) : 1.0;
  double sum = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const double s = samples[(by * 8 + y) * width + bx * 8 + x] - 128.0;
      sum += s * std::cos((2 * x + 1) * v * std::numbers::pi / 16) *
             std::cos((2 * y + 1) * u * std::numbers::pi / 16);
    }
  }
  // 0.25 belongs to the transform and 8 is the scale of the values under test. A flat block of s
  // therefore gives 8 * 0.25 * 0.5 * 64 * s = 64 * s at (0,0).
  return 8 * 0.25 * cu * cv * sum;
}

// Takes the samples through downSampleInt without subsampling and then transforms the plane in
// place. EXPECT is used because ASSERT cannot return from a function that has a result.
std::vector<int32_t> transformed(const std::vector<uint8_t>& samples, int width, int height,
                                 const uint8_t* flags = nullptr) {
  std::vector<int32_t> values(samples.size());
  // The capacity is in bytes, four for each value: 64 samples need 256.
  EXPECT_EQ(downSampleInt(width, width * height, samples.data(), kSampleType444,
                          static_cast<uint32_t>(values.size() * 4), values.data()),
            0);
  EXPECT_EQ(fDCTransform(values.data(), width, height, flags, 0, nullptr), 0);
  return values;
}

TEST(ForwardDct, WithinTwoOfEightTimesExactDctOnRandomBlocks) {
  // A fixed seed makes a failing trial repeat with the same samples.
  std::mt19937 random(1234);
  const int width = 32;
  const int height = 16;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<uint8_t> samples(width * height);
    // Alternate full-range noise with narrow noise around a random level.
    const int level = static_cast<int>(random() % 256);
    for (uint8_t& s : samples) {
      // Odd trials use the full range. Even ones stay within 10 of the level and are clamped, so
      // level 3 with a draw of 0 gives -7 and is stored as 0.
      s = trial % 2
              ? static_cast<uint8_t>(random() % 256)
              : static_cast<uint8_t>(std::clamp<int>(level + int(random() % 21) - 10, 0, 255));
    }
    const std::vector<int32_t> values = transformed(samples, width, height);
    for (int by = 0; by < height / 8; ++by) {
      for (int bx = 0; bx < width / 8; ++bx) {
        for (int u = 0; u < 8; ++u) {
          for (int v = 0; v < 8; ++v) {
            const double exact = exactCoefficient(samples, width, bx, by, u, v);
            // Coefficient (u, v) replaces the sample at row u, column v of its block, so the order
            // is natural, not zigzag.
            const int32_t got = values[(by * 8 + u) * width + bx * 8 + v];
            // The bound is on the scaled values; 2.0 here is a quarter of a unit in the unscaled
            // transform.
            ASSERT_LE(std::abs(got - exact), 2.0) << "trial " << trial << " block " << bx << ","
                                                  << by << " (" << u << "," << v << ")";
          }
        }
      }
    }
  }
}

TEST(ForwardDct, PlainBlocksHaveOnlyDc) {
  const struct {
    uint8_t sample;
    // 64 * (sample - 128), for example 64 * 127 = 8128, compared without tolerance.
    int32_t dc;
  } cases[] = {{255, 8128}, {0, -8192}, {128, 0}};
  for (const auto& c : cases) {
    const std::vector<int32_t> values = transformed(std::vector<uint8_t>(64, c.sample), 8, 8);
    EXPECT_EQ(values[0], c.dc) << int(c.sample);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(values[i], 0) << int(c.sample) << " at " << i;
  }
}

TEST(ForwardDct, BlankBlocksGetOnlyTheirDc) {
  // Three blocks: blank with a non-zero first value, blank starting with 0, and content.
  const int width = 24;
  std::vector<int32_t> values(width * 8);
  // The pattern runs from -150 to 150, so the blank blocks hold non-zero values that the transform
  // has to clear.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i % 7) * 50 - 150;
  values[0] = 5;
  values[8] = 0;
  // Copied after both edits, so the third block starts out the same in both runs.
  std::vector<int32_t> contentOnly(values);
  // One flag for each block: 0 and 2 are handled as blank, 3 as content.
  const uint8_t flags[] = {0, 2, 3};
  ASSERT_EQ(fDCTransform(values.data(), width, 8, flags, 0, nullptr), 0);
  const uint8_t allContent[] = {3, 3, 3};
  ASSERT_EQ(fDCTransform(contentOnly.data(), width, 8, allContent, 0, nullptr), 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The second block starts with 0, so even its DC stays 0.
      const int32_t expected = (y == 0 && x == 0) ? kWhiteBlockDc : 0;
      EXPECT_EQ(values[y * width + x], expected) << x << "," << y;
    }
    for (int x = 16; x < 24; ++x) EXPECT_EQ(values[y * width + x], contentOnly[y * width + x]);
  }
}

TEST(ForwardDct, SeparateOutputLeavesInputAlone) {
  std::vector<int32_t> input(64, 4 * (200 - 128));
  const std::vector<int32_t> original = input;
  std::vector<int32_t> output(64, -1);
  // 256 bytes is exactly the room for 64 values.
  EXPECT_EQ(fDCTransform(input.data(), 8, 8, nullptr, 256, output.data()), 0);
  EXPECT_EQ(input, original);
  EXPECT_EQ(output[0], 64 * 72);
}

TEST(ForwardDct, RejectsUnusableArguments) {
  std::vector<int32_t> plane(16 * 16, 7);
  std::vector<int32_t> output(16 * 16, 9);
  const std::vector<int32_t> before = plane;
  // A missing pointer gives 1, a bad size 2. A null output is accepted only with capacity 0, which
  // means in place; 16 x 16 values need 1024 bytes, so 1023 is one short.
  const struct {
    const char* name;
    int32_t* values;
    int32_t width;
    int32_t height;
    uint32_t capacity;
    int32_t* output;
    int32_t expected;
  } cases[] = {
      {"plane missing", nullptr, 16, 16, 0, nullptr, 1},
      {"output missing", plane.data(), 16, 16, 1024, nullptr, 1},
      {"capacity too small", plane.data(), 16, 16, 1023, output.data(), 2},
      {"width 12", plane.data(), 12, 16, 0, nullptr, 2},
      {"height 4", plane.data(), 16, 4, 0, nullptr, 2},
      {"negative width", plane.data(), -8, 16, 0, nullptr, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fDCTransform(c.values, c.width, c.height, nullptr, c.capacity, c.output), c.expected)
        << c.name;
  }
  // A rejected call must leave both buffers as they were.
  EXPECT_EQ(plane, before);
  EXPECT_EQ(output, std::vector<int32_t>(16 * 16, 9));
}

}  // namespace
