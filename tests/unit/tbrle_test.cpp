// SPDX-License-Identifier: Apache-2.0
// TBRLE coding of type planes, and its decoder.
#include "compress/tbrle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tools/decode/tbrledecode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The count is in pixels, one byte each, and four of them make a group, so repeat(32, 3) is eight
// groups. Parentheses pick the count-and-value constructor; braces would mean a list of two bytes.
Bytes repeat(size_t count, uint8_t value) {
  return Bytes(count, value);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Codes `input` with twice its size as capacity plus guard bytes; checks the guard.
Bytes encode(const Bytes& input, size_t capacity = SIZE_MAX) {
  // A default argument cannot refer to another parameter, so SIZE_MAX stands for no capacity
  // given. The extra byte matters for empty input, which still codes to one byte.
  if (capacity == SIZE_MAX) capacity = 2 * input.size() + 1;
  Bytes out(capacity + 8, 0xEE);
  const uint64_t length = tbrle_encode(static_cast<uint32_t>(capacity), out.data(),
                                       static_cast<uint32_t>(input.size()), input.data());
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "guard byte " << i;
  out.resize(length);
  return out;
}

// Pixels are coded in groups of four, the first in the lowest two bits: 1, 2, 3, 1 packs to 1 + 2
// * 4 + 3 * 16 + 1 * 64 = 0x79. A byte below 0x80 announces that many literal groups plus one. A
// byte from 0x80 up is a run: code in bits 5 and 6, a scale of 1, 8, 64 or 512 groups in bits 3
// and 4, and a multiplier less one in the low three. A plane of one code throughout becomes a
// single packed byte.
TEST(Tbrle, DocumentedExamples) {
  const struct {
    const char* name;
    Bytes input;
    Bytes stream;
  } cases[] = {
      {"all 3", repeat(64, 3), {0xFF}},
      {"runs and a literal",
       join({repeat(32, 3), {1, 2, 3, 4}, repeat(8, 1), repeat(16, 2)}),
       {0xE8, 0x00, 0x39, 0xA1, 0xC3}},
      {"leading zeros join the run", join({repeat(8, 0), {0, 0, 2, 2}, repeat(4, 2)}), {0xAA}},
      {"leading zeros before a literal",
       join({repeat(8, 0), {1, 2, 3, 1}, repeat(4, 3)}),
       {0xC1, 0x00, 0x79, 0xE0}},
      {"zero group lengthens the class before the literal",
       join({repeat(4, 3), {1, 2, 3, 1}, repeat(4, 0), {1, 2, 3, 2}, repeat(4, 3)}),
       {0xE0, 0x00, 0x79, 0xE0, 0x00, 0xB9, 0xE0}},
      {"open literal at the end",
       join({repeat(8, 3), {1, 2, 3, 1}, {1, 2, 3, 2}}),
       {0xE1, 0x01, 0x79, 0xB9}},
      {"only zeros", repeat(16, 0), {0x00}},
      {"nothing", {}, {0x00}},
      {"last zero group takes the last code",
       join({{1, 2, 3, 1}, repeat(4, 0)}),
       {0x00, 0x79, 0xA0}},
      {"run of 8", repeat(32, 1), {0x00 | 0x55}},
      {"run of 8 with a literal", join({repeat(32, 2), {1, 2, 3, 1}}), {0x88 | 2 << 5, 0x00, 0x79}},
      {"run of 4096", join({repeat(4 * 4096, 4), {1, 2, 3, 1}}), {0x9F, 0x00, 0x79}},
      {"run of 4608", join({repeat(4 * 4608, 1), {1, 2, 3, 1}}), {0xB8, 0xBF, 0x00, 0x79}},
      {"bytes above 4 keep their low bits", join({{5, 6, 7, 8}, repeat(4, 3)}), {0x00, 0x39, 0xE0}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.input), c.stream) << c.name;
}

// Each group mixes codes, so no run can form. The 129th group needs a second header: 1 + 128 + 1 +
// 1 = 131 bytes, with headers at 0 and 129. A header holds the count less one, hence 0x7F for 128
// groups and 0x00 for one.
TEST(Tbrle, LiteralsHoldAtMost128Bytes) {
  Bytes groups;
  for (int i = 0; i < 129; ++i) groups.insert(groups.end(), {1, 2, 3, uint8_t(1 + i % 2)});
  const Bytes stream = encode(groups);
  ASSERT_EQ(stream.size(), 131u);
  EXPECT_EQ(stream[0], 0x7F);
  EXPECT_EQ(stream[129], 0x00);
  const Bytes exactly128 = encode(Bytes(groups.begin(), groups.begin() + 4 * 128));
  ASSERT_EQ(exactly128.size(), 129u);
  EXPECT_EQ(exactly128[0], 0x7F);
}

// Counts are in groups and larger scales come first: 1000 is 1 * 512 + 7 * 64 + 5 * 8, giving
// 0xB8, 0xB6 and 0xAC for code 1. Of nine units of 512 the odd one precedes the full eight, so
// 4608 gives 0x98, 0x9F. A count of zero writes nothing.
TEST(Tbrle, EncodePatternSplitsRunsByScale) {
  const struct {
    uint32_t code;
    uint64_t count;
    Bytes bytes;
  } cases[] = {
      {1, 1000, {0xB8, 0xB6, 0xAC}}, {0, 8, {0x88}}, {3, 8, {0xE8}},         {2, 4096, {0xDF}},
      {0, 4608, {0x98, 0x9F}},       {3, 7, {0xE6}}, {1, 513, {0xB8, 0xA0}}, {0, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(encode_pattern(out, sizeof out, c.code, c.count), c.bytes.size()) << c.count;
    EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes) << c.count;
  }
  uint8_t out[2] = {0x11, 0x11};
  EXPECT_EQ(encode_pattern(out, 2, 1, 1000), 0u) << "three bytes do not fit in two";
  EXPECT_EQ(out[0], 0x11);
}

// A packed group of four equal codes maps to its code plus one, which leaves 0 free to mean that
// no run is possible; byte_table goes back from 4 to 0xFF. For stream bytes, 0 marks a literal
// header, and 0xC3, a run of code 2, gives 3.
TEST(Tbrle, ModuleTablesFollowTheirRules) {
  EXPECT_EQ(compressable[0x00], 1);
  EXPECT_EQ(compressable[0x55], 2);
  EXPECT_EQ(compressable[0xAA], 3);
  EXPECT_EQ(compressable[0xFF], 4);
  EXPECT_EQ(compressable[0x54], 0);
  EXPECT_EQ(count_table[0xE7], 8);
  EXPECT_EQ(decompressable[0x7F], 0);
  EXPECT_EQ(decompressable[0xC3], 3);
  EXPECT_EQ(byte_table[4], 0xFF);
  EXPECT_EQ(size_table[3], 512);
}

TEST(Tbrle, FailsWithoutWritingPastTheArea) {
  const Bytes input = join({repeat(32, 3), {1, 2, 3, 4}, repeat(8, 1), repeat(16, 2)});
  const size_t full = encode(input).size();
  for (size_t capacity = 0; capacity < full + 2; ++capacity) {
    EXPECT_EQ(encode(input, capacity).size(), capacity < full ? 0 : full) << capacity;
  }
  // A literal byte never takes the last free byte of the area.
  const Bytes literal = {1, 2, 3, 1};
  EXPECT_TRUE(encode(literal, 2).empty());
  EXPECT_EQ(encode(literal, 3), (Bytes{0x00, 0x79}));
  EXPECT_TRUE(encode(repeat(8, 3), 0).empty());
  EXPECT_EQ(encode(repeat(8, 3), 1), Bytes{0xFF});
  uint8_t out[4];
  const uint8_t three[3] = {3, 3, 3};
  EXPECT_EQ(tbrle_encode(4, out, 3, three), 0u) << "input not a multiple of 4";
  EXPECT_EQ(tbrle_encode(4, nullptr, 4, three), 0u);
}

// Both coders on the same input and capacity, with guard bytes behind the area.
void expectSameAsReference(const Bytes& input, uint32_t capacity, const std::string& what) {
  Bytes fast(capacity + 8, 0xEE);
  Bytes reference(capacity + 8, 0xEE);
  const auto size = static_cast<uint32_t>(input.size());
  const uint64_t fastLength = tbrle_encode(capacity, fast.data(), size, input.data());
  const uint64_t referenceLength =
      tbrle_encode_reference(capacity, reference.data(), size, input.data());
  // The whole buffers are compared below, so the coders must also agree on bytes beyond the
  // returned length, including what a failed call leaves behind. ASSERT returns from this helper
  // only; the calling loop goes on to its next case.
  ASSERT_EQ(fastLength, referenceLength) << what;
  ASSERT_EQ(fast, reference) << what;
}

TEST(Tbrle, OneRepeatedByteMatchesTheGeneralCoder) {
  // Every byte value a plane can hold, sizes from empty to a whole image of 600 dpi bands, and
  // capacities from none to plenty.
  const uint8_t values[] = {0, 1, 2, 3, 4, 5, 0x80, 0xFF};
  const size_t sizes[] = {0, 4, 8, 12, 4 * 4096, 4 * 4608 + 4, 5104 * 8 * 32};
  for (uint8_t value : values) {
    for (size_t size : sizes) {
      const Bytes plane(size, value);
      for (uint32_t capacity : {0u, 1u, 2u, static_cast<uint32_t>(2 * size + 1)}) {
        expectSameAsReference(plane, capacity,
                              "value " + std::to_string(value) + ", size " + std::to_string(size) +
                                  ", capacity " + std::to_string(capacity));
      }
    }
  }
  EXPECT_EQ(encode(Bytes(5104 * 8, 3)), Bytes{0xFF});
}

TEST(Tbrle, AlmostUniformPlanesMatchTheGeneralCoder) {
  // One differing byte anywhere, also where the scan changes step, leaves the closed form.
  const size_t size = 4 * 300;
  for (uint8_t value : {uint8_t{0}, uint8_t{3}}) {
    for (size_t at :
         {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{700}, size - 5, size - 1}) {
      for (uint8_t other : {uint8_t{0}, uint8_t{1}, uint8_t{4}}) {
        if (other == value) continue;
        Bytes plane(size, value);
        plane[at] = other;
        expectSameAsReference(plane, static_cast<uint32_t>(2 * size),
                              "value " + std::to_string(value) + ", " + std::to_string(other) +
                                  " at " + std::to_string(at));
      }
    }
  }
}

// Type codes the stream must carry for `input`, and which pixels lie in skippable zero groups.
void expectedCodes(const Bytes& input, Bytes* codes, std::vector<bool>* free) {
  const size_t groups = input.size() / 4;
  // Zeros before the first nonzero byte take that byte's code, and a plane of zeros keeps 0: a
  // first group of 0, 0, 2, 2 is expected as 2, 2, 2, 2.
  uint8_t last = 0;
  for (uint8_t b : input) {
    if (b != 0) {
      last = b & 3;
      break;
    }
  }
  for (size_t g = 0; g < groups; ++g) {
    // The last group is never skippable, even when all zero, so it must repeat the latest code.
    // Codes pushed for a skippable group are placeholders that keep the indices aligned; the
    // caller checks only that its four decoded codes agree.
    const bool zeroGroup = g + 1 < groups && input[4 * g] == 0 && input[4 * g + 1] == 0 &&
                           input[4 * g + 2] == 0 && input[4 * g + 3] == 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t b = input[4 * g + i];
      if (!zeroGroup && b != 0) last = b & 3;
      codes->push_back(last);
      free->push_back(zeroGroup);
    }
  }
}

TEST(Tbrle, RandomPlanesRoundTrip) {
  std::mt19937 random(20240607);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t groups = 1 + random() % 600;
    Bytes input;
    while (input.size() < 4 * groups) {
      const uint8_t value = static_cast<uint8_t>(random() % 5);
      // About a third of the draws give a single pixel, which breaks groups up; the others reach
      // 40 pixels on odd trials and 3000 on even ones. The insert cuts the last run so that the
      // plane holds whole groups.
      const size_t run = random() % 3 == 0 ? 1 : 1 + random() % (trial % 2 ? 40 : 3000);
      input.insert(input.end(), std::min(run, 4 * groups - input.size()), value);
    }
    const Bytes stream = encode(input);
    expectSameAsReference(input, static_cast<uint32_t>(2 * input.size()),
                          "trial " + std::to_string(trial));
    ASSERT_FALSE(stream.empty()) << trial;
    EXPECT_LE(stream.size(), input.size() / 2 + 1) << trial;
    Bytes decoded;
    std::string error;
    ASSERT_TRUE(tbrleDecode(stream.data(), stream.size(), input.size(), &decoded, &error))
        << trial << ": " << error;
    Bytes codes;
    std::vector<bool> free;
    expectedCodes(input, &codes, &free);
    for (size_t g = 0; g < groups; ++g) {
      if (free[4 * g]) {
        // A skipped zero group is sent as part of some run: its four codes are equal.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(decoded[4 * g + i], decoded[4 * g]) << trial;
        continue;
      }
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(decoded[4 * g + i], codes[4 * g + i])
            << "trial " << trial << " pixel " << 4 * g + i;
      }
    }
  }
}

// Traced by case: 0x02 announces three literals with one present; 0x00, 0x11 fills only 4 of 16
// pixels; 0xE1 already fills all 8 before a literal follows; 0xE8 adds 32 pixels after the first
// 4.
TEST(TbrleDecode, RejectsMalformedStreams) {
  const struct {
    const char* name;
    Bytes stream;
    size_t pixels;
  } cases[] = {
      {"empty", {}, 8},
      {"literal past the end", {0x02, 0x11}, 16},
      {"short", {0x00, 0x11}, 16},
      {"longer than the plane", {0xE1, 0x00, 0x11}, 8},
      {"run past the plane", {0x00, 0x11, 0xE8}, 16},
  };
  for (const auto& c : cases) {
    Bytes codes;
    std::string error;
    EXPECT_FALSE(tbrleDecode(c.stream.data(), c.stream.size(), c.pixels, &codes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  Bytes codes;
  std::string error;
  // A one-byte stream is a pattern repeated over the whole plane, not a run: 0xE4 holds the codes
  // 0, 1, 2, 3 from the low bits up. Six pixels show that the repetition may stop inside a group.
  const uint8_t single = 0xE4;
  ASSERT_TRUE(tbrleDecode(&single, 1, 6, &codes, &error));
  EXPECT_EQ(codes, (Bytes{0, 1, 2, 3, 0, 1}));
}

}  // namespace
