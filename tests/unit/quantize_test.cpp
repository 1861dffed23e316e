// SPDX-License-Identifier: Apache-2.0
// Quantizer tables and plane quantization.
#include "compress/quantize.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how quality scales the quantizer tables and how a plane of coefficients is divided by
// them. Tables come from scaleTable or scaleQuantTable and go into quantizePlane, which works in
// place on 8 x 8 blocks with one flag byte per block. At quality 80 the first luminance entry, 16,
// becomes (16 * 40 + 50) / 100 = 6, and the factor 8 makes it 48. Scaled entries are held between
// 1 and 255 before that factor, so quality 100 gives 8 and quality 1 gives 2040.
TEST(QuantizerTables, QualityScalingOfTheStandardTables) {
  const struct {
    int32_t quality;
    int32_t which;
    std::vector<int32_t> firstRow;
  } cases[] = {
      {80, kLuminanceClass, {48, 32, 32, 48, 80, 128, 160, 192}},
      {80, kChrominanceClass, {56, 56, 80, 152, 320, 320, 320, 320}},
      {100, kLuminanceClass, {8, 8, 8, 8, 8, 8, 8, 8}},
      {100, kChrominanceClass, {8, 8, 8, 8, 8, 8, 8, 8}},
      {50, kLuminanceClass, {128, 88, 80, 128, 192, 320, 408, 488}},
      {1, kLuminanceClass, {2040, 2040, 2040, 2040, 2040, 2040, 2040, 2040}},
      {0, kChrominanceClass, {2040, 2040, 2040, 2040, 2040, 2040, 2040, 2040}},
      {25, kLuminanceClass, {256, 176, 160, 256, 384, 640, 816, 976}},
  };
  for (const auto& c : cases) {
    int32_t luma[64] = {};
    int32_t chroma[64] = {};
    int32_t flat = 0;
    int32_t quality = 0;
    scaleTable(c.quality, c.which, chroma, S_aiChromStdQuantTable, luma, S_aiLumStdQuantTable,
               &flat, &quality);
    EXPECT_EQ(flat, 8);
    EXPECT_EQ(quality, c.quality);
    const int32_t* filled = c.which == kChrominanceClass ? chroma : luma;
    const int32_t* untouched = c.which == kChrominanceClass ? luma : chroma;
    EXPECT_EQ(std::vector<int32_t>(filled, filled + 8), c.firstRow) << c.quality;
    // Only the table of the requested class is filled; the other keeps the zeros it started with.
    EXPECT_EQ(untouched[0], 0);
  }
  // Quality 100 scales every entry down to 0 before the lower bound applies, so with factor 1 each
  // becomes 1 and no divisor is zero.
  int32_t table[64];
  scaleQuantTable(S_aiLumStdQuantTable, table, 100, 1);
  for (int32_t entry : table) EXPECT_EQ(entry, 1);
  scaleQuantTable(S_aiLumStdQuantTable, table, 80, 8);
  EXPECT_EQ(table[63], 8 * ((99 * 40 + 50) / 100));
}

// Flag 3 divides all 64 values by the flat quantizer 8, so the tables passed in do not affect the
// result: 12 / 8 = 1.5 gives 2, 4 / 8 = 0.5 gives 1, and 3 / 8 gives 0.
TEST(Quantization, RoundsHalvesAwayFromZero) {
  const struct {
    int32_t value;
    int32_t quantized;
  } cases[] = {{12, 2}, {-12, -2}, {11, 1},      {4, 1},         {-4, -1},
               {3, 0},  {-3, 0},   {8128, 1016}, {-8192, -1024}, {0, 0}};
  for (const auto& c : cases) {
    std::vector<int32_t> plane(64, c.value);
    const uint8_t flags[] = {3};
    ASSERT_EQ(quantizePlane(8, 8, plane.data(), kLuminanceClass, flags, 8, S_aiChromStdQuantTable,
                            S_aiLumStdQuantTable),
              0);
    for (int32_t v : plane) EXPECT_EQ(v, c.quantized) << c.value;
  }
}

TEST(Quantization, FlagsSelectTableFlatOrDcOnly) {
  int32_t luma[64];
  int32_t chroma[64];
  scaleQuantTable(S_aiLumStdQuantTable, luma, 80, 8);
  scaleQuantTable(S_aiChromStdQuantTable, chroma, 80, 8);
  // Blocks: blank (table DC), blank flat, content with table, content flat.
  const uint8_t flags[] = {0, 2, 1, 3};
  const int width = 32;
  std::vector<int32_t> plane(width * 8, 100);
  // The four blocks lie side by side: block b has its DC value at b * 8, and its next row starts
  // 32 values later.
  for (int b = 0; b < 4; ++b) plane[b * 8] = 8128;
  ASSERT_EQ(quantizePlane(width, 8, plane.data(), kLuminanceClass, flags, 8, chroma, luma), 0);
  // Half the divisor is added before dividing: 8152 / 48 = 169.
  EXPECT_EQ(plane[0], (24 + 8128) / 48);
  EXPECT_EQ(plane[1], 100) << "blank blocks keep their other values";
  EXPECT_EQ(plane[8], 1016);
  EXPECT_EQ(plane[8 + width], 100);
  EXPECT_EQ(plane[16], (8128 + 24) / 48);
  EXPECT_EQ(plane[17], (100 + 16) / 32);
  EXPECT_EQ(plane[16 + 7 * width], (100 + luma[63] / 2) / luma[63]);
  EXPECT_EQ(plane[24], 1016);
  EXPECT_EQ(plane[25 + width], (100 + 4) / 8);

  std::vector<int32_t> chromaPlane(64, 100);
  const uint8_t content[] = {1};
  ASSERT_EQ(quantizePlane(8, 8, chromaPlane.data(), kChrominanceClass, content, 8, chroma, luma),
            0);
  EXPECT_EQ(chromaPlane[0], (100 + 28) / 56);
}

// Missing pointers give 1 and unusable values give 2. The zero table is refused even though flag 3
// would divide by the flat quantizer alone.
TEST(Quantization, RejectsUnusableArgumentsBeforeWriting) {
  std::vector<int32_t> plane(64, 77);
  const uint8_t flags[] = {3};
  int32_t zeroTable[64] = {};
  const struct {
    const char* name;
    int32_t width;
    int32_t* values;
    const uint8_t* flags;
    int32_t flat;
    const int32_t* luma;
    int32_t expected;
  } cases[] = {
      {"plane missing", 8, nullptr, flags, 8, S_aiLumStdQuantTable, 1},
      {"flags missing", 8, plane.data(), nullptr, 8, S_aiLumStdQuantTable, 1},
      {"table missing", 8, plane.data(), flags, 8, nullptr, 1},
      {"width 12", 12, plane.data(), flags, 8, S_aiLumStdQuantTable, 2},
      {"flat quantizer 0", 8, plane.data(), flags, 0, S_aiLumStdQuantTable, 2},
      {"table entry 0", 8, plane.data(), flags, 8, zeroTable, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantizePlane(c.width, 8, c.values, kLuminanceClass, c.flags, c.flat,
                            S_aiChromStdQuantTable, c.luma),
              c.expected)
        << c.name;
  }
  // The rows share one plane, so a write made before any of the refusals would show here.
  EXPECT_EQ(plane, std::vector<int32_t>(64, 77));
}

}  // namespace
