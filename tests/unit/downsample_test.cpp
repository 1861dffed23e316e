// SPDX-License-Identifier: Apache-2.0
// Sample preparation: level shift, scaling and chroma averaging.
#include "compress/downsample.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DownSample, ValuesOfEachSampleType) {
  // `first` is four times the rounded average less 128. For 4:2:2, 128 and 129 give (257 - 255) >>
  // 1 = 1, so 4. For 4:2:0, 10, 20, 30 and 41 give (101 - 510) >> 2 = -103, so -412; the shift
  // rounds towards minus infinity.
  const struct {
    const char* name;
    int32_t sampleType;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> corner;  // samples placed at the start of rows 0 and 1
    int32_t first;
  } cases[] = {
      {"4:4:4 white", kSampleType444, 8, 8, {255}, 508},
      {"4:4:4 black", kSampleType444, 8, 8, {0}, -512},
      {"4:4:4 mid", kSampleType444, 8, 8, {128}, 0},
      {"4:2:2 128,129", kSampleType422, 16, 8, {128, 129}, 4},
      {"4:2:2 0,0", kSampleType422, 16, 8, {0, 0}, -512},
      {"4:2:2 255,255", kSampleType422, 16, 8, {255, 255}, 508},
      {"4:2:2 0,1 rounds half up", kSampleType422, 16, 8, {0, 1}, -508},
      {"4:2:0 zeros", kSampleType420, 16, 16, {0, 0, 0, 0}, -512},
      {"4:2:0 10,20,30,41", kSampleType420, 16, 16, {10, 20, 30, 41}, 4 * ((101 - 510) >> 2)},
  };
  for (const auto& c : cases) {
    // The background of 128 becomes 0 in each sample type, so only the value made from the corner
    // can differ from 0.
    std::vector<uint8_t> samples(c.width * c.height, 128);
    samples[0] = c.corner[0];
    if (c.corner.size() > 1) samples[1] = c.corner[1];
    // The third and fourth samples go to the start of row 1, which makes the 2x2 square that one
    // 4:2:0 value averages.
    if (c.corner.size() > 2) {
      samples[c.width] = c.corner[2];
      samples[c.width + 1] = c.corner[3];
    }
    // 12345 is no possible result, so finding it at outCount shows that nothing was written past
    // the last value.
    std::vector<int32_t> values(samples.size(), 12345);
    // The capacity is in bytes, four for each int32_t value.
    ASSERT_EQ(downSampleInt(c.width, c.width * c.height, samples.data(), c.sampleType,
                            static_cast<uint32_t>(values.size() * 4), values.data()),
              0)
        << c.name;
    EXPECT_EQ(values[0], c.first) << c.name;
    const SampleTypeGeometry* g = sampleTypeGeometry(c.sampleType);
    const size_t outCount =
        static_cast<size_t>(c.width / g->horizontalFactor) * (c.height / g->verticalFactor);
    EXPECT_EQ(values[1], 0) << c.name;
    EXPECT_EQ(values[outCount - 1], 0) << c.name;
    // 4:4:4 yields as many values as samples, which leaves no untouched element to look at.
    if (outCount < values.size()) {
      EXPECT_EQ(values[outCount], 12345) << c.name;
    }
  }
}

TEST(DownSample, RowsAreAveragedInPlaneOrder) {
  // 4:2:2 of a 16x8 ramp: value j of row r averages samples 2j and 2j + 1 of that row.
  std::vector<uint8_t> samples(16 * 8);
  // The last sample is 127 * 2 = 254, so the ramp never wraps and each pair has its own average.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 2);
  std::vector<int32_t> values(64);
  ASSERT_EQ(downSampleInt(16, 128, samples.data(), kSampleType422, 256, values.data()), 0);
  for (int r = 0; r < 8; ++r) {
    for (int j = 0; j < 8; ++j) {
      const int a = samples[r * 16 + 2 * j];
      const int b = samples[r * 16 + 2 * j + 1];
      // In row 0, samples 0 and 2 give (2 - 255) >> 1 = -127, so -508.
      EXPECT_EQ(values[r * 8 + j], 4 * ((a + b - 255) >> 1));
    }
  }
}

TEST(DownSample, RejectsUnusableArguments) {
  std::vector<uint8_t> samples(24 * 16, 200);
  std::vector<int32_t> values(24 * 16, 7);
  const uint32_t capacity = static_cast<uint32_t>(values.size() * 4);
  // Each case spoils one thing in an otherwise usable call. A missing pointer returns 1, a bad
  // size, type or capacity 2. The capacity of 255 is one byte short of 64 values, and width 24
  // halves to 12, which is not a whole number of 8-wide blocks.
  const struct {
    const char* name;
    int32_t width;
    int32_t count;
    const uint8_t* samples;
    int32_t type;
    uint32_t capacity;
    int32_t* values;
    int32_t expected;
  } cases[] = {
      {"source missing", 8, 64, nullptr, kSampleType444, capacity, values.data(), 1},
      {"destination missing", 8, 64, samples.data(), kSampleType444, capacity, nullptr, 1},
      {"width 24 for 4:2:2", 24, 24 * 8, samples.data(), kSampleType422, capacity, values.data(),
       2},
      {"height 8 for 4:2:0", 16, 16 * 8, samples.data(), kSampleType420, capacity, values.data(),
       2},
      {"width 12 for 4:4:4", 12, 12 * 8, samples.data(), kSampleType444, capacity, values.data(),
       2},
      {"capacity too small", 8, 64, samples.data(), kSampleType444, 255, values.data(), 2},
      {"width 0", 0, 64, samples.data(), kSampleType444, capacity, values.data(), 2},
      {"unknown type", 8, 64, samples.data(), 0x411, capacity, values.data(), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downSampleInt(c.width, c.count, c.samples, c.type, c.capacity, c.values), c.expected)
        << c.name;
  }
  // The cases share one destination, so this single check shows that no refused call wrote to it.
  EXPECT_EQ(values, std::vector<int32_t>(24 * 16, 7));

  // Destination overlapping the source.
  std::vector<int32_t> shared(64, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(shared.data());
  // The samples occupy bytes 16 to 79 of the 256-byte destination. Writing values in order would
  // overwrite samples before they are read: the sixth value covers samples 4 to 7. The overlap
  // returns 1, like a missing pointer.
  EXPECT_EQ(downSampleInt(8, 64, bytes + 16, kSampleType444, 256, shared.data()), 1);
}

}  // namespace
