// SPDX-License-Identifier: Apache-2.0
// The block-by-block band coder against the plane-by-plane reference: block preparation, block
// entropy coding and whole bands must agree bit for bit, in bytes, results and coder state.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress/blockcoder.h"
#include "compress/colorconvert.h"
#include "compress/downsample.h"
#include "compress/fastblock.h"
#include "compress/fdct.h"
#include "compress/quantize.h"
#include "compress/tbrle.h"
#include "compress/vectorunit.h"
#include "compress/wicket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sample patterns of a plane, from the flat to the hardest to code.
enum class Pattern {
  kWhite,
  kBlack,
  kMid,
  kText,
  kSmooth,
  kRandom,
  kSaltAndPepper,
  kExtremes,
  kPairEdges,
  kPhoto,
  kNoiseThenWhite,
  kSpeckles,
  kPlainStripes,
  kBlockRows
};

const Pattern kPatterns[] = {Pattern::kWhite,         Pattern::kBlack,          Pattern::kMid,
                             Pattern::kText,          Pattern::kSmooth,         Pattern::kRandom,
                             Pattern::kSaltAndPepper, Pattern::kExtremes,       Pattern::kPairEdges,
                             Pattern::kPhoto,         Pattern::kNoiseThenWhite, Pattern::kSpeckles,
                             Pattern::kPlainStripes,  Pattern::kBlockRows};

const char* patternName(Pattern pattern) {
  static const char* const kNames[] = {
      "white",           "black",     "mid",        "text",  "smooth",           "random",
      "salt and pepper", "extremes",  "pair edges", "photo", "noise then white", "speckles",
      "plain stripes",   "block rows"};
  return kNames[static_cast<int>(pattern)];
}

// A plane of `width` x `rows` samples; `seed` varies the random parts.
Bytes makePlane(Pattern pattern, int width, int rows, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes plane(static_cast<size_t>(width) * rows);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t& s = plane[static_cast<size_t>(y) * width + x];
      switch (pattern) {
        case Pattern::kWhite:
          s = 255;
          break;
        case Pattern::kBlack:
          s = 0;
          break;
        case Pattern::kMid:
          s = 128;
          break;
        case Pattern::kText: {
          const int cell = (x + static_cast<int>(seed)) % 23;
          s = cell < 2 || (y % 8 == 3 && cell < 15) ? 10 : 255;
          break;
        }
        case Pattern::kSmooth:
          s = static_cast<uint8_t>(128 + 120 * std::sin((x + seed) / 29.0) * std::cos(y / 7.0));
          break;
        case Pattern::kRandom:
          s = static_cast<uint8_t>(random());
          break;
        case Pattern::kSaltAndPepper:
          s = (random() & 1) != 0 ? 255 : 0;
          break;
        case Pattern::kExtremes:
          s = ((x ^ y) & 1) != 0 ? 255 : 0;
          break;
        case Pattern::kPairEdges:
          // Pairs summing to 255 or 256 give a zero first chroma value.
          s = static_cast<uint8_t>(x % 2 == 0 ? 127 + (random() & 1) : 128);
          break;
        case Pattern::kPhoto:
          s = static_cast<uint8_t>(std::clamp(
              static_cast<int>(128 + 90 * std::sin((x + seed) / 37.0) * std::cos(y / 5.0)) +
                  static_cast<int>(random() % 17) - 8,
              0, 255));
          break;
        case Pattern::kNoiseThenWhite:
          // Coded data that fills the output early, then a long plain stretch.
          s = x < width * static_cast<int>(seed % 4 + 1) / 5 ? static_cast<uint8_t>(random()) : 255;
          break;
        case Pattern::kSpeckles:
          // White with a rare dark pixel: runs of repeated plain MCUs broken at random.
          s = random() % 300 == 0 ? 0 : 255;
          break;
        case Pattern::kPlainStripes:
          // Plain MCUs whose value changes every second MCU.
          s = static_cast<uint8_t>(40 * ((x / 32 + seed) % 4) + 20);
          break;
        case Pattern::kBlockRows:
          // Block rows of one colour each, a different one from row to row.
          s = static_cast<uint8_t>(255 - 60 * ((y / 8 + seed) % 3));
          break;
      }
    }
  }
  return plane;
}

// Quantizer set-ups: the band pipeline's, the scaled tables, and unusual flat quantizers.
struct Quantizers {
  const char* name;
  int32_t quality;
  int32_t flat;
};

const Quantizers kQuantizers[] = {
    {"quality 80, flat 8", 80, 8},   {"quality 1, flat 8", 1, 8},
    {"quality 100, flat 1", 100, 1}, {"quality 50, flat 12", 50, 12},
    {"quality 80, flat 64", 80, 64},
};

// The reference stages on one block of a plane 8 (4:4:4) or 16 (4:2:2) samples wide.
std::vector<int32_t> referenceBlock(const Bytes& samples, int32_t sampleType, uint8_t flag,
                                    int32_t componentClass, int32_t flat, const int32_t* table) {
  const int width = sampleType == kSampleType444 ? 8 : 16;
  std::vector<int32_t> values(64);
  EXPECT_EQ(downSampleInt(width, 8 * width, samples.data(), sampleType, 256, values.data()), 0);
  EXPECT_EQ(fDCTransform(values.data(), 8, 8, &flag, 0, nullptr), 0);
  EXPECT_EQ(quantizePlane(8, 8, values.data(), componentClass, &flag, flat, table, table), 0);
  return values;
}

// Runs a test with one form of the inner loops in use by the encoders: the plain one or a vector
// form this machine runs.
class CoderForm : public testing::TestWithParam<StageForm> {
 protected:
  void SetUp() override { useStageForm(GetParam()); }
  void TearDown() override { useStageForm(chosen_); }

 private:
  const StageForm chosen_ = stageForm();
};

std::string formName(const testing::TestParamInfo<StageForm>& info) {
  std::string name = stageFormName(info.param);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

class FastBlockPreparation : public CoderForm {};
class FastBlockCoder : public CoderForm {};
class FastBandCoder : public CoderForm {};
class FastColourConversion : public CoderForm {};
INSTANTIATE_TEST_SUITE_P(Forms, FastBlockPreparation, testing::ValuesIn(runnableStageForms()),
                         formName);
INSTANTIATE_TEST_SUITE_P(Forms, FastBlockCoder, testing::ValuesIn(runnableStageForms()), formName);
INSTANTIATE_TEST_SUITE_P(Forms, FastBandCoder, testing::ValuesIn(runnableStageForms()), formName);
INSTANTIATE_TEST_SUITE_P(Forms, FastColourConversion, testing::ValuesIn(runnableStageForms()),
                         formName);

// A prepared block against the reference stages' block: all 64 values, or for a block reported
// as DC only its DC, with every reference AC value 0.
void expectSameBlock(const CoefficientBlock fast, bool dcOnly, const std::vector<int32_t>& expected,
                     const std::string& what) {
  if (!dcOnly) {
    EXPECT_EQ(std::vector<int32_t>(fast, fast + 64), expected) << what;
    return;
  }
  EXPECT_EQ(fast[0], expected[0]) << what;
  EXPECT_EQ(std::count(expected.begin() + 1, expected.end(), 0), 63) << what << ": AC values";
}

TEST_P(FastBlockPreparation, MatchesTheReferenceStages) {
  const uint8_t flags[] = {0, 1, 2, 3, 0xFC, 0xFF};
  int compared = 0;
  for (const Quantizers& q : kQuantizers) {
    int32_t table[64];
    scaleQuantTable(S_aiLumStdQuantTable, table, q.quality, 8);
    for (Pattern pattern : kPatterns) {
      for (uint32_t seed = 0; seed < 6; ++seed) {
        for (uint8_t flag : flags) {
          const Bytes luma = makePlane(pattern, 8, 8, seed);
          const Bytes chroma = makePlane(pattern, 16, 8, seed);
          const std::vector<int32_t> expected444 =
              referenceBlock(luma, kSampleType444, flag, kLuminanceClass, q.flat, table);
          const std::vector<int32_t> expected422 =
              referenceBlock(chroma, kSampleType422, flag, kChrominanceClass, q.flat, table);
          const std::string what =
              std::string(patternName(pattern)) + ", " + q.name + ", flag " + std::to_string(flag);
          CoefficientBlock fast;
          bool dcOnly =
              fastPrepareBlock444Form(GetParam())(luma.data(), 8, flag, q.flat, table, fast);
          expectSameBlock(fast, dcOnly, expected444, "4:4:4 " + what);
          dcOnly =
              fastPrepareBlock422Form(GetParam())(chroma.data(), 16, flag, q.flat, table, fast);
          expectSameBlock(fast, dcOnly, expected422, "4:2:2 " + what);
          compared += 2;
        }
      }
    }
  }
  EXPECT_EQ(compared, static_cast<int>(std::size(kQuantizers) * std::size(kPatterns)) * 6 * 6 * 2);
}

TEST_P(FastBlockPreparation, ReadsTheBlockThroughTheStride) {
  // A block in the middle of a wider plane sees only its own samples.
  const int width = 48;
  const Bytes plane = makePlane(Pattern::kRandom, width, 8, 99);
  int32_t table[64];
  scaleQuantTable(S_aiLumStdQuantTable, table, 80, 8);
  Bytes own(64);
  for (int y = 0; y < 8; ++y) std::memcpy(&own[y * 8], &plane[y * width + 24], 8);
  CoefficientBlock fromPlane;
  CoefficientBlock alone;
  fastPrepareBlock444Form(GetParam())(plane.data() + 24, width, 3, 8, table, fromPlane);
  fastPrepareBlock444Form(GetParam())(own.data(), 8, 3, 8, table, alone);
  EXPECT_TRUE(std::equal(fromPlane, fromPlane + 64, alone));
}

TEST_P(FastBlockPreparation, MatchesThePlainFormAtTheExtremesOfEveryStep) {
  // The largest magnitudes of every intermediate value of the transform come from blocks of 0
  // and 255 only: each one is a weighted sum, largest where every sample is at one end. Blocks
  // whose sample (r, c) is 255 where bit r of one pattern differs from bit c of another reach
  // them all: every column pattern in every row, or in its complement, in any order of rows. The
  // 4:2:2 block takes each sample for both of a pair. Quantizers: none (every coefficient as the
  // transform leaves it), the band pipeline's, the largest and the smallest flat powers of two
  // on either side of the shift's 16-bit limit, and a table.
  int32_t table[64];
  scaleQuantTable(S_aiLumStdQuantTable, table, 90, 8);
  const struct {
    uint8_t flag;
    int32_t flat;
  } quantizers[] = {{3, 1}, {3, 8}, {3, 1 << 15}, {3, 1 << 16}, {1, 8}};
  for (const auto& q : quantizers) {
    int mismatches = 0;
    for (int rows = 0; rows < 256; ++rows) {
      for (int columns = 0; columns < 256; ++columns) {
        uint8_t luma[64];
        uint8_t chroma[128];
        for (int r = 0; r < 8; ++r) {
          for (int c = 0; c < 8; ++c) {
            const uint8_t s = ((rows >> r ^ columns >> c) & 1) != 0 ? 255 : 0;
            luma[8 * r + c] = s;
            chroma[16 * r + 2 * c] = chroma[16 * r + 2 * c + 1] = s;
          }
        }
        // Counts a block the two forms prepare differently, and names the first.
        const auto compare = [&](auto prepareForm, const uint8_t* samples, int32_t stride,
                                 const char* kind) {
          CoefficientBlock fast;
          CoefficientBlock expected;
          const bool fastDcOnly =
              prepareForm(GetParam())(samples, stride, q.flag, q.flat, table, fast);
          const bool plainDcOnly =
              prepareForm(kPlainForm)(samples, stride, q.flag, q.flat, table, expected);
          if (fastDcOnly == plainDcOnly &&
              std::equal(fast, fast + (plainDcOnly ? 1 : 64), expected)) {
            return;
          }
          if (mismatches++ == 0) {
            ADD_FAILURE() << kind << ", flat " << q.flat << ", flag " << int(q.flag) << ": rows "
                          << rows << ", columns " << columns;
          }
        };
        compare(fastPrepareBlock444Form, luma, 8, "4:4:4");
        compare(fastPrepareBlock422Form, chroma, 16, "4:2:2");
      }
    }
    EXPECT_EQ(mismatches, 0) << "flat " << q.flat << ", flag " << int(q.flag);
  }
}

// A coder ready for coding, with byte stuffing as asked, attached to `buffer`.
std::unique_ptr<HuffmanCoder> readyCoder(Bytes* buffer, uint32_t capacity, bool stuffing) {
  auto coder = std::make_unique<HuffmanCoder>();
  setHuffman(coder.get());
  EXPECT_EQ(initialize(coder.get()), 0);
  if (stuffing) setByteStuffing(coder.get());
  outputBuffer(buffer->data(), capacity, coder.get());
  return coder;
}

// Everything of a coder that coding changes, with the output position as an offset.
std::string coderState(const HuffmanCoder& coder, const Bytes& buffer) {
  std::ostringstream out;
  out << "written " << coder.bytesWritten << " at ";
  if (coder.outputPosition == nullptr) {
    out << "no buffer";
  } else {
    out << coder.outputPosition - buffer.data();
  }
  out << ", bits " << coder.bitCount << "/" << coder.bitAccumulator << ", restart "
      << coder.restartIndex << ", stuffing " << int(coder.byteStuffing);
  return out.str();
}

// Quantized blocks of every shape the coder meets, and values it cannot code.
std::vector<std::vector<int32_t>> testBlocks() {
  std::vector<std::vector<int32_t>> blocks;
  std::mt19937 random(5);
  blocks.push_back(std::vector<int32_t>(64, 0));
  std::vector<int32_t> block(64, 0);
  block[0] = 1016;
  blocks.push_back(block);
  block[s_aiZigZagSequence[63]] = -1;  // last coefficient set: no EOB
  blocks.push_back(block);
  block.assign(64, 0);
  block[s_aiZigZagSequence[21]] = 5;  // 20 zeros first: ZRL and a run of 4
  block[s_aiZigZagSequence[60]] = -1023;
  blocks.push_back(block);
  for (int i = 0; i < 64; ++i) block[i] = (i % 2 ? 1 : -1) * (1023 - i);  // all extreme
  blocks.push_back(block);
  // Forty symbols, then a ZRL before the last coefficient: the need for it shows only in the
  // third group of sixteen symbols.
  block.assign(64, 0);
  for (int k = 1; k <= 40; ++k) block[s_aiZigZagSequence[k]] = k % 3 ? 2 : -7;
  block[s_aiZigZagSequence[63]] = 1;
  blocks.push_back(block);
  for (int32_t wild : {1024, -1024, 2047, 2048, -5000}) {
    block.assign(64, 0);
    block[s_aiZigZagSequence[7]] = wild;
    block[s_aiZigZagSequence[9]] = 3;
    blocks.push_back(block);
  }
  block.assign(64, 0);
  block[0] = 4000;  // DC difference too large
  block[1] = 1;
  blocks.push_back(block);
  for (int trial = 0; trial < 200; ++trial) {
    const int density = static_cast<int>(random() % 64);
    for (int i = 0; i < 64; ++i) {
      const int32_t magnitude = static_cast<int32_t>(random() % (trial % 4 == 0 ? 1024 : 40));
      block[i] =
          static_cast<int>(random() % 64) < density ? (random() & 1 ? magnitude : -magnitude) : 0;
    }
    block[0] = static_cast<int32_t>(random() % 2033) - 1024;
    blocks.push_back(block);
  }
  return blocks;
}

TEST_P(FastBlockCoder, MatchesSymbolBySymbolCoding) {
  const std::vector<std::vector<int32_t>> blocks = testBlocks();
  for (bool stuffing : {true, false}) {
    for (uint8_t selector : {kLuminance, kChrominance}) {
      Bytes fastOut(1 << 20, 0xEE);
      Bytes plainOut(1 << 20, 0xEE);
      auto fast = readyCoder(&fastOut, 1 << 20, stuffing);
      auto plain = readyCoder(&plainOut, 1 << 20, stuffing);
      BlockSymbolCodes codes;
      buildBlockSymbolCodes(selector, fast.get(), &codes);
      ASSERT_TRUE(codes.usable);
      int32_t fastPredictor = 0;
      int32_t plainPredictor = 0;
      for (size_t b = 0; b < blocks.size(); ++b) {
        CoefficientBlock block;
        std::copy(blocks[b].begin(), blocks[b].end(), block);
        const int32_t fastResult =
            codeBlockFastForm(GetParam())(block, &fastPredictor, selector, codes, fast.get());
        const int32_t plainResult =
            codeBlock(block, s_aiZigZagSequence, &plainPredictor, selector, plain.get());
        ASSERT_EQ(fastResult, plainResult) << "block " << b;
        ASSERT_EQ(fastPredictor, plainPredictor) << "block " << b;
        ASSERT_EQ(coderState(*fast, fastOut), coderState(*plain, plainOut)) << "block " << b;
        // An odd marker now and then leaves the bit count at every value 0..7 in turn.
        if (b % 5 == 0) {
          outputBits(static_cast<uint32_t>(b), static_cast<int32_t>(b % 8), fast.get());
          outputBits(static_cast<uint32_t>(b), static_cast<int32_t>(b % 8), plain.get());
        }
      }
      uint32_t fastLength = 0;
      uint32_t plainLength = 0;
      finishEncoding(&fastLength, fast.get());
      finishEncoding(&plainLength, plain.get());
      EXPECT_EQ(fastLength, plainLength);
      EXPECT_EQ(fastOut, plainOut) << "stuffing " << stuffing << ", selector " << int(selector);
    }
  }
}

TEST_P(FastBlockCoder, FillsTheBufferExactlyAsTheCoderDoes) {
  const std::vector<std::vector<int32_t>> blocks = testBlocks();
  for (uint32_t capacity : {0u, 1u, 100u, 511u, 512u, 513u, 3000u, 20000u}) {
    Bytes fastOut(capacity + 64, 0xEE);
    Bytes plainOut(capacity + 64, 0xEE);
    auto fast = readyCoder(&fastOut, capacity, true);
    auto plain = readyCoder(&plainOut, capacity, true);
    BlockSymbolCodes codes;
    buildBlockSymbolCodes(kLuminance, fast.get(), &codes);
    int32_t fastPredictor = 0;
    int32_t plainPredictor = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      CoefficientBlock block;
      std::copy(blocks[b].begin(), blocks[b].end(), block);
      ASSERT_EQ(codeBlockFastForm(GetParam())(block, &fastPredictor, kLuminance, codes, fast.get()),
                codeBlock(block, s_aiZigZagSequence, &plainPredictor, kLuminance, plain.get()))
          << "capacity " << capacity << ", block " << b;
      ASSERT_EQ(coderState(*fast, fastOut), coderState(*plain, plainOut))
          << "capacity " << capacity << ", block " << b;
    }
    EXPECT_EQ(fastOut, plainOut) << "capacity " << capacity;
  }
}

TEST_P(FastBlockCoder, CodesWithoutAUsableTableLikeTheCoder) {
  Bytes fastOut(4096, 0xEE);
  Bytes plainOut(4096, 0xEE);
  auto fast = readyCoder(&fastOut, 4096, true);
  auto plain = readyCoder(&plainOut, 4096, true);
  // A code of length 0 writes nothing in the coder; the fast form must not be used for it.
  for (HuffmanCoder* coder : {fast.get(), plain.get()}) coder->luminanceCodec.ac[0].length = 0;
  BlockSymbolCodes codes;
  buildBlockSymbolCodes(kLuminance, fast.get(), &codes);
  EXPECT_FALSE(codes.usable);
  int32_t fastPredictor = 0;
  int32_t plainPredictor = 0;
  for (const std::vector<int32_t>& values : testBlocks()) {
    CoefficientBlock block;
    std::copy(values.begin(), values.end(), block);
    ASSERT_EQ(codeBlockFastForm(GetParam())(block, &fastPredictor, kLuminance, codes, fast.get()),
              codeBlock(block, s_aiZigZagSequence, &plainPredictor, kLuminance, plain.get()));
  }
  EXPECT_EQ(coderState(*fast, fastOut), coderState(*plain, plainOut));
  EXPECT_EQ(fastOut, plainOut);
}

// The kept codes follow the coder's codec: a changed code is looked up again, for its class only.
TEST(BlockSymbolCodes, KeptCodesFollowTheCodersCodec) {
  Bytes out(64);
  auto coder = readyCoder(&out, 64, true);
  const auto same = [](const BlockSymbolCodes& a, const BlockSymbolCodes& b) {
    return std::equal(a.ac, a.ac + 256, b.ac) && std::equal(a.dc, a.dc + 12, b.dc) &&
           std::equal(a.acWithExtraRoom, a.acWithExtraRoom + 256, b.acWithExtraRoom) &&
           a.usable == b.usable;
  };
  for (int turn = 0; turn < 2; ++turn) {
    for (uint8_t selector : {kLuminance, kChrominance}) {
      BlockSymbolCodes built;
      buildBlockSymbolCodes(selector, coder.get(), &built);
      EXPECT_TRUE(same(blockSymbolCodes(selector, coder.get()), built))
          << "turn " << turn << ", class " << int(selector);
    }
    // A shorter code for the luminance EOB: the second turn must see it.
    coder->luminanceCodec.ac[kHuffmanEobIndex] = {0x2, 2, 1};
  }
  EXPECT_EQ(blockSymbolCodes(kLuminance, coder.get()).ac[0], 0x2u << 8 | 2);
  coder->chrominanceCodec.ac[0].length = 0;
  EXPECT_FALSE(blockSymbolCodes(kChrominance, coder.get()).usable);
  EXPECT_TRUE(blockSymbolCodes(kLuminance, coder.get()).usable);
}

// Block shapes at the edges of the joined writes: symbols and runs at the borders of the groups
// of sixteen, the longest run without a ZRL and the shortest with one, a ZRL before the first or
// the last symbol, pieces of every length before the EOB, and the DC's largest differences.
TEST_P(FastBlockCoder, CodesTheEdgesOfJoinedWritesLikeTheCoder) {
  struct Shape {
    const char* name;
    int32_t dc;
    std::vector<std::pair<int, int32_t>> values;  // zig-zag position, value
  };
  std::vector<Shape> shapes = {
      {"group borders", 3, {{15, 1}, {16, -1}, {31, 2}, {32, -2}, {47, 3}, {48, -3}, {63, 1}}},
      {"run of 15 then of 16", -5, {{1, 1}, {17, 1}, {34, -1}}},
      {"ZRL first", 0, {{17, 9}, {18, 1}}},
      {"ZRL last, then EOB", 700, {{1, 1}, {2, 1}, {40, -1}}},
      {"three ZRLs", -700, {{63, -1023}}},
      {"DC difference 2047", 1023, {{1, 1023}}},
      {"DC difference -2047", -1024, {{1, -1023}, {62, 1023}}},
  };
  Shape allSet{"all 63 set", 512, {}};
  Shape allButLast{"all but the last set", -512, {}};
  for (int k = 1; k < 64; ++k) {
    allSet.values.push_back({k, k % 2 ? 1023 - k : -(512 + k)});
    if (k < 63) allButLast.values.push_back({k, k % 3 ? -k : 1000});
  }
  shapes.push_back(allSet);
  shapes.push_back(allButLast);
  // Codes of two sizes in turn before the EOB, so that the joined pieces take every length.
  for (int32_t first = 1; first <= 512; first *= 2) {
    for (int32_t second = 1; second <= 512; second *= 2) {
      for (int spacing = 1; spacing <= 2; ++spacing) {
        Shape shape{"codes of two sizes", first, {}};
        for (int k = 1; k * spacing < 62; ++k) {
          shape.values.push_back({k * spacing, k % 2 ? first : -second});
        }
        shapes.push_back(shape);
      }
    }
  }
  for (bool stuffing : {true, false}) {
    for (uint8_t selector : {kLuminance, kChrominance}) {
      // Every shape after each count of pending bits.
      for (int pending = 0; pending < 8; ++pending) {
        Bytes fastOut(1 << 16, 0xEE);
        Bytes plainOut(1 << 16, 0xEE);
        auto fast = readyCoder(&fastOut, 1 << 16, stuffing);
        auto plain = readyCoder(&plainOut, 1 << 16, stuffing);
        BlockSymbolCodes codes;
        buildBlockSymbolCodes(selector, fast.get(), &codes);
        int32_t fastPredictor = 0;
        int32_t plainPredictor = 0;
        for (const Shape& shape : shapes) {
          outputBits(0x7F, pending, fast.get());
          outputBits(0x7F, pending, plain.get());
          CoefficientBlock block = {};
          block[0] = shape.dc;
          for (const auto& [position, value] : shape.values)
            block[s_aiZigZagSequence[position]] = value;
          const std::string what =
              std::string(shape.name) + ", stuffing " + std::to_string(stuffing) + ", selector " +
              std::to_string(selector) + ", pending " + std::to_string(pending);
          ASSERT_EQ(
              codeBlockFastForm(GetParam())(block, &fastPredictor, selector, codes, fast.get()),
              codeBlock(block, s_aiZigZagSequence, &plainPredictor, selector, plain.get()))
              << what;
          ASSERT_EQ(coderState(*fast, fastOut), coderState(*plain, plainOut)) << what;
          ASSERT_EQ(fastOut, plainOut) << what;
        }
      }
    }
  }
}

// One encoder's records and output for a run of bands.
struct Coding {
  std::unique_ptr<HuffmanCoder> coder = std::make_unique<HuffmanCoder>();
  std::unique_ptr<WicketState> state = std::make_unique<WicketState>();
  Bytes output;

  // Prepares band `index` of an image as the band pipeline does; a restart interval of -1 is the
  // band pipeline's, the luminance blocks of one block row.
  void prepare(int index, int width, int32_t restartInterval = -1) {
    setHuffman(coder.get());
    setRestartIndex(index % 8, coder.get());
    const int32_t status = initialize(coder.get());
    setWicket(state.get(), coder.get(), &status);
    reinitialize(state.get(), coder.get());
    setRestartInterval(restartInterval < 0 ? width / 8 : restartInterval, state.get());
    setFirstBand(index == 0, state.get());
  }
};

// Everything of a compressor state an encoder changes.
std::string wicketState(const WicketState& state) {
  std::ostringstream out;
  for (int p = 0; p < 3; ++p) {
    out << "plane " << p << " dc " << state.dcPredictors[p] << " stride " << state.zigZagStrides[p]
        << " offset " << state.zigZagOffsets[p][63] << "; ";
  }
  out << "restart " << state.restartCount << "/" << state.restartInterval;
  return out.str();
}

// Band inputs: a plane per component, the flag map, the room in the output buffer and the
// restart interval (-1: the band pipeline's).
struct BandInput {
  int width;
  int rows;
  Bytes y, cb, cr;
  Bytes flags;
  int32_t capacity;
  int32_t restartInterval = -1;
};

// Codes `band` with both encoders of one kind and expects identical everything.
void expectSameBand(bool colour, int index, const BandInput& band, Coding* fast, Coding* plain,
                    const std::string& what, int32_t* result = nullptr) {
  const int32_t pixels = band.width * band.rows;
  const auto blockCount = static_cast<int32_t>(band.flags.size());
  uint32_t lengths[2] = {0, 0};
  int32_t results[2] = {0, 0};
  Coding* codings[2] = {fast, plain};
  for (int c = 0; c < 2; ++c) {
    Coding& coding = *codings[c];
    coding.prepare(index, band.width, band.restartInterval);
    if (!colour) setSampleType(kSampleType444, coding.state.get());
    coding.output.assign(static_cast<size_t>(band.capacity) + 32, 0xEE);
    uint8_t* output = coding.output.data();
    if (colour) {
      results[c] = (c == 0 ? wicketCompressPlanes : wicketCompressPlanesReference)(
          blockCount, band.flags.data(), band.width, pixels, band.y.data(), band.cb.data(),
          band.cr.data(), band.capacity, output, &lengths[c], coding.state.get(),
          coding.coder.get());
    } else {
      results[c] = (c == 0 ? wicketCompressMonoPlane : wicketCompressMonoPlaneReference)(
          blockCount, band.flags.data(), band.width, pixels, band.y.data(), band.capacity, output,
          &lengths[c], coding.state.get(), coding.coder.get());
    }
  }
  ASSERT_EQ(results[0], results[1]) << what;
  ASSERT_EQ(lengths[0], lengths[1]) << what;
  if (result != nullptr) *result = results[0];
  ASSERT_EQ(fast->output, plain->output) << what;
  ASSERT_EQ(wicketState(*fast->state), wicketState(*plain->state)) << what;
  ASSERT_EQ(coderState(*fast->coder, fast->output), coderState(*plain->coder, plain->output))
      << what;
}

// Flag maps: the band pipeline's, blank blocks mixed in, table quantization, stray bits.
Bytes makeFlags(int variant, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes flags(count, 3);
  for (uint8_t& flag : flags) {
    if (variant == 1) flag = static_cast<uint8_t>(random() % 4);
    if (variant == 2) flag = 1;
    if (variant == 3) flag = static_cast<uint8_t>(random());
  }
  return flags;
}

TEST_P(FastBandCoder, ColourAndGreyBandsMatchTheReference) {
  // From one MCU to a 1200 dpi row; the widest only with the band pipeline's flags.
  const int widths[] = {16, 32, 48, 80, 112, 208, 1024, 2544, 5104, 10208};
  int bands = 0;
  for (bool colour : {true, false}) {
    for (int width : widths) {
      for (int rows : {8, 16}) {
        Coding fast;
        Coding plain;
        int index = 0;
        for (Pattern pattern : kPatterns) {
          for (int variant = 0; variant < 4; ++variant) {
            if (width > 1024 && variant != 0) continue;
            const auto seed = static_cast<uint32_t>(index * 31 + width);
            BandInput band{width,
                           rows,
                           makePlane(pattern, width, rows, seed),
                           makePlane(pattern, width, rows, seed + 1),
                           makePlane(pattern, width, rows, seed + 2),
                           makeFlags(variant, static_cast<size_t>(width / 8) * (rows / 8), seed),
                           4 * width * rows};
            const std::string what = std::string(colour ? "colour " : "grey ") +
                                     patternName(pattern) + ", width " + std::to_string(width) +
                                     ", rows " + std::to_string(rows) + ", flags " +
                                     std::to_string(variant) + ", band " + std::to_string(index);
            expectSameBand(colour, index, band, &fast, &plain, what);
            ++index;
            ++bands;
          }
        }
      }
    }
  }
  EXPECT_GT(bands, 600);
}

TEST_P(FastBandCoder, RestartIntervalsMatchTheReference) {
  // Markers inside a run of repeated plain MCUs or blocks, none at all, and odd intervals
  // (which the colour encoder refuses).
  const Pattern patterns[] = {Pattern::kWhite, Pattern::kSpeckles, Pattern::kPlainStripes,
                              Pattern::kNoiseThenWhite, Pattern::kText};
  for (bool colour : {true, false}) {
    for (int32_t interval : {0, 1, 2, 3, 4, 6, 14}) {
      Coding fast;
      Coding plain;
      int index = 0;
      for (Pattern pattern : patterns) {
        for (int variant : {0, 1}) {
          const int width = 112;
          const auto seed = static_cast<uint32_t>(index * 7 + interval);
          BandInput band{width,
                         16,
                         makePlane(pattern, width, 16, seed),
                         makePlane(pattern, width, 16, seed + 1),
                         makePlane(pattern, width, 16, seed + 2),
                         makeFlags(variant, static_cast<size_t>(width / 8) * 2, seed),
                         4 * width * 16,
                         interval};
          expectSameBand(colour, index, band, &fast, &plain,
                         std::string(colour ? "colour " : "grey ") + patternName(pattern) +
                             ", interval " + std::to_string(interval) + ", flags " +
                             std::to_string(variant));
          ++index;
        }
      }
    }
  }
}

TEST_P(FastBandCoder, WorstCaseBandsFitTheirBuffer) {
  // The largest coded bands, single-pixel extremes and noise, stay within 4 bytes per pixel:
  // nothing is cut, and the fast path codes them as the reference does.
  double largest = 0;
  for (bool colour : {true, false}) {
    for (Pattern pattern : {Pattern::kExtremes, Pattern::kSaltAndPepper, Pattern::kRandom}) {
      Coding fast;
      Coding plain;
      const int width = 5104;
      BandInput band{width,
                     8,
                     makePlane(pattern, width, 8, 1),
                     makePlane(pattern, width, 8, 2),
                     makePlane(pattern, width, 8, 3),
                     Bytes(width / 8, 3),
                     4 * width * 8};
      int32_t result = -1;
      expectSameBand(colour, 0, band, &fast, &plain,
                     std::string(colour ? "colour " : "grey ") + patternName(pattern), &result);
      EXPECT_EQ(result, 0) << patternName(pattern);
      uint32_t length = 0;
      finishEncoding(&length, fast.coder.get());
      largest = std::max(largest, static_cast<double>(length) / (width * 8));
    }
  }
  EXPECT_GT(largest, 3.0) << "the patterns include the worst case";
  EXPECT_LT(largest, 4.0);
}

TEST_P(FastBandCoder, TruncatedOutputMatchesTheReference) {
  // Noise codes larger than the minimum capacity, so the output fills up at many points.
  int truncated = 0;
  for (bool colour : {true, false}) {
    const int width = 64;
    for (Pattern pattern : {Pattern::kSaltAndPepper, Pattern::kRandom, Pattern::kText,
                            Pattern::kNoiseThenWhite, Pattern::kSpeckles}) {
      Coding fast;
      Coding plain;
      BandInput band{width,
                     8,
                     makePlane(pattern, width, 8, 1),
                     makePlane(pattern, width, 8, 2),
                     makePlane(pattern, width, 8, 3),
                     Bytes(width / 8, 3),
                     0};
      const int32_t minimum = (colour ? 3 : 1) * width * 8;
      // Steps that are prime to every unit size, so the end falls at every point of a unit.
      for (int32_t capacity = minimum; capacity <= 4 * width * 8; capacity += 13) {
        band.capacity = capacity;
        int32_t result = 0;
        expectSameBand(colour, capacity % 3, band, &fast, &plain,
                       std::string(colour ? "colour " : "grey ") + patternName(pattern) +
                           ", capacity " + std::to_string(capacity),
                       &result);
        if (result != 0) ++truncated;
      }
    }
  }
  EXPECT_GT(truncated, 10);
}

TEST_P(FastBandCoder, OutputEndingInsideARunOfPlainBlocksMatchesTheReference) {
  // Noise fills the output, a white stretch at the end of the band is held back as repeated
  // plain blocks; the output then ends at every byte of that stretch.
  for (bool colour : {true, false}) {
    const int width = 1024;
    Bytes planes[3];
    for (uint32_t p = 0; p < 3; ++p) {
      planes[p] = makePlane(Pattern::kSaltAndPepper, width, 8, p + 1);
      for (int y = 0; y < 8; ++y) std::fill_n(&planes[p][y * width + width - 64], 64, 255);
    }
    BandInput band{width, 8, planes[0], planes[1], planes[2], Bytes(width / 8, 3), 4 * width * 8};
    Coding fast;
    Coding plain;
    int32_t result = -1;
    expectSameBand(colour, 1, band, &fast, &plain, "whole band", &result);
    uint32_t full = 0;
    finishEncoding(&full, plain.coder.get());
    const auto minimum = static_cast<uint32_t>((colour ? 3 : 1) * width * 8);
    ASSERT_GT(full, minimum + 40) << "the band must code larger than the smallest output";
    for (uint32_t capacity = full - 40; capacity <= full + 2; ++capacity) {
      band.capacity = static_cast<int32_t>(capacity);
      expectSameBand(
          colour, 1, band, &fast, &plain,
          std::string(colour ? "colour" : "grey") + ", capacity " + std::to_string(capacity));
    }
  }
}

TEST_P(FastBandCoder, RejectionsMatchTheReference) {
  struct Case {
    const char* name;
    int width;
    int32_t sampleType;
    int32_t capacityShort;
    int32_t blockCountDelta;
    int32_t flatQuantizer;
  };
  const Case cases[] = {
      {"width 24", 24, kSampleType422, 0, 0, 8},
      {"4:2:0", 32, kSampleType420, 0, 0, 8},
      {"4:4:4", 32, kSampleType444, 0, 0, 8},
      {"short capacity", 32, kSampleType422, 1, 0, 8},
      {"block count", 32, kSampleType422, 0, 1, 8},
      {"flat quantizer 0", 32, kSampleType422, 0, 0, 0},
      {"width 12", 12, kSampleType422, 0, 0, 8},
  };
  for (bool colour : {true, false}) {
    for (const Case& c : cases) {
      Coding codings[2];
      uint32_t lengths[2] = {9, 9};
      int32_t results[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        Coding& coding = codings[i];
        coding.prepare(0, c.width);
        setSampleType(colour ? c.sampleType : kSampleType444, coding.state.get());
        coding.state->flatQuantizer = c.flatQuantizer;
        const int32_t pixels = 8 * c.width;
        const Bytes plane(pixels, 200);
        const Bytes flags(c.width / 8 + c.blockCountDelta, 3);
        const int32_t capacity = (colour ? 3 : 1) * pixels - c.capacityShort;
        coding.output.assign(4 * pixels, 0xEE);
        results[i] =
            colour ? (i == 0 ? wicketCompressPlanes : wicketCompressPlanesReference)(
                         static_cast<int32_t>(flags.size()), flags.data(), c.width, pixels,
                         plane.data(), plane.data(), plane.data(), capacity, coding.output.data(),
                         &lengths[i], coding.state.get(), coding.coder.get())
                   : (i == 0 ? wicketCompressMonoPlane : wicketCompressMonoPlaneReference)(
                         static_cast<int32_t>(flags.size()), flags.data(), c.width, pixels,
                         plane.data(), capacity, coding.output.data(), &lengths[i],
                         coding.state.get(), coding.coder.get());
      }
      const std::string what = std::string(colour ? "colour " : "grey ") + c.name;
      EXPECT_EQ(results[0], results[1]) << what;
      EXPECT_EQ(lengths[0], lengths[1]) << what;
      EXPECT_EQ(codings[0].output, codings[1].output) << what;
      EXPECT_EQ(wicketState(*codings[0].state), wicketState(*codings[1].state)) << what;
    }
  }
}

TEST_P(FastColourConversion, MatchesTheReference) {
  // RGB bands made of one pattern per channel, converted into planes that hold something else
  // than white before, with and without the fill, at the band pipeline's stride and a wider one,
  // whole rows and a trailing partial row.
  int compared = 0;
  for (Pattern pattern : kPatterns) {
    for (int pixels : {8, 9, 16, 17, 100, 5104}) {
      const int rows = 8;
      const Bytes channels[3] = {makePlane(pattern, pixels, rows, 1),
                                 makePlane(pattern, pixels, rows, 2),
                                 makePlane(pattern, pixels, rows, 3)};
      Bytes rgb(static_cast<size_t>(pixels) * rows * 3);
      for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = channels[i % 3][i / 3];
      for (int32_t stride : {pixels, pixels + 5}) {
        for (uint8_t noFill : {uint8_t{0}, uint8_t{1}}) {
          for (int32_t cut : {0, 7}) {
            const auto planeSize = stride * rows;
            const auto byteCount = static_cast<int32_t>(rgb.size()) - cut;
            Bytes fast[3] = {Bytes(planeSize, 0x33), Bytes(planeSize, 0x44),
                             Bytes(planeSize, 0x55)};
            Bytes plain[3] = {fast[0], fast[1], fast[2]};
            const int32_t fastResult =
                rgbtoYCbCr(3 * pixels, byteCount, rgb.data(), stride, planeSize, fast[0].data(),
                           fast[1].data(), fast[2].data(), noFill);
            const int32_t plainResult =
                rgbtoYCbCrReference(3 * pixels, byteCount, rgb.data(), stride, planeSize,
                                    plain[0].data(), plain[1].data(), plain[2].data(), noFill);
            const std::string what = std::string(patternName(pattern)) + ", " +
                                     std::to_string(pixels) + " pixels, stride " +
                                     std::to_string(stride) + ", noFill " + std::to_string(noFill) +
                                     ", cut " + std::to_string(cut);
            ASSERT_EQ(fastResult, plainResult) << what;
            for (int p = 0; p < 3; ++p) ASSERT_EQ(fast[p], plain[p]) << what << ", plane " << p;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_EQ(compared, static_cast<int>(std::size(kPatterns)) * 6 * 8);
}

TEST_P(FastColourConversion, TellsWhitePixelsFromAlmostWhiteOnes) {
  // A white row with one pixel off white by one step in one channel, at every position of the
  // row, and dark pixels at both ends so that the whole row is converted: a white test that
  // misses a channel or a lane turns that pixel white. Rows of 80 pixels cover a 32-pixel turn
  // that is all white but for the one pixel, 16- and 8-pixel vectors and a plain tail.
  const int pixels = 80;
  int compared = 0;
  for (int channel = 0; channel < 3; ++channel) {
    for (int at = 0; at < pixels; ++at) {
      Bytes rgb(3 * pixels, 255);
      rgb[0] = rgb[3 * pixels - 1] = 0;
      rgb[3 * at + channel] = 254;
      Bytes fast[3] = {Bytes(pixels, 0x33), Bytes(pixels, 0x44), Bytes(pixels, 0x55)};
      Bytes plain[3] = {fast[0], fast[1], fast[2]};
      ASSERT_EQ(rgbtoYCbCr(3 * pixels, 3 * pixels, rgb.data(), pixels, pixels, fast[0].data(),
                           fast[1].data(), fast[2].data(), 1),
                kConvertConverted);
      rgbtoYCbCrReference(3 * pixels, 3 * pixels, rgb.data(), pixels, pixels, plain[0].data(),
                          plain[1].data(), plain[2].data(), 1);
      for (int p = 0; p < 3; ++p) {
        ASSERT_EQ(fast[p], plain[p]) << "channel " << channel << " at " << at << ", plane " << p;
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, 3 * pixels);
}

TEST_P(FastColourConversion, ConvertsEveryColourAsThePlainFormDoes) {
  // All 2^24 colours, a red value per call: every pair, weight and rounding of the form is
  // checked against the plain sums, in every lane.
  const int pixels = 1 << 16;
  Bytes rgb(3 * pixels);
  Bytes fast[3] = {Bytes(pixels), Bytes(pixels), Bytes(pixels)};
  Bytes plain[3] = {Bytes(pixels), Bytes(pixels), Bytes(pixels)};
  for (int red = 0; red < 256; ++red) {
    for (int i = 0; i < pixels; ++i) {
      rgb[3 * i] = static_cast<uint8_t>(red);
      rgb[3 * i + 1] = static_cast<uint8_t>(i >> 8);
      rgb[3 * i + 2] = static_cast<uint8_t>(i);
    }
    convertPixelsForm(GetParam())(rgb.data(), pixels, fast[0].data(), fast[1].data(),
                                  fast[2].data());
    convertPixelsPlain(rgb.data(), pixels, plain[0].data(), plain[1].data(), plain[2].data());
    for (int p = 0; p < 3; ++p) ASSERT_EQ(fast[p], plain[p]) << "red " << red << ", plane " << p;
  }
}

TEST_P(FastColourConversion, ReadsNoByteAfterTheLastPixel) {
  // Rows of every length up to a few turns end where an inaccessible page begins: a form that
  // loads past its last pixel faults. The planes written match the plain form's.
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* area = static_cast<uint8_t*>(mapped);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  for (size_t i = 0; i < page; ++i) area[i] = static_cast<uint8_t>(37 * i + 11);
  for (int pixels = 1; pixels <= 130; ++pixels) {
    const uint8_t* rgb = area + page - 3 * static_cast<size_t>(pixels);
    Bytes fast[3] = {Bytes(pixels), Bytes(pixels), Bytes(pixels)};
    Bytes plain[3] = {Bytes(pixels), Bytes(pixels), Bytes(pixels)};
    convertPixelsForm(GetParam())(rgb, pixels, fast[0].data(), fast[1].data(), fast[2].data());
    convertPixelsPlain(rgb, pixels, plain[0].data(), plain[1].data(), plain[2].data());
    for (int p = 0; p < 3; ++p) EXPECT_EQ(fast[p], plain[p]) << pixels << " pixels, plane " << p;
  }
  munmap(mapped, 2 * page);
}

// Converts and codes a run of mixed bands with one thread's own records: colour from RGB, grey,
// and the type plane; returns everything that was produced, in order.
Bytes codeMixedBands(uint32_t seed) {
  const Pattern patterns[] = {Pattern::kText, Pattern::kPhoto, Pattern::kSpeckles, Pattern::kWhite};
  const int width = 208;
  Coding coding;
  Bytes produced;
  Bytes y(width * 8), cb(width * 8), cr(width * 8);
  for (int index = 0; index < 24; ++index) {
    const Pattern pattern = patterns[(index + seed) % 4];
    Bytes rgb(3 * width * 8);
    for (uint32_t c = 0; c < 3; ++c) {
      const Bytes channel = makePlane(pattern, width, 8, seed + c);
      for (size_t i = 0; i < channel.size(); ++i) rgb[3 * i + c] = channel[i];
    }
    rgbtoYCbCr(3 * width, 3 * width * 8, rgb.data(), width, width * 8, y.data(), cb.data(),
               cr.data(), 0);
    coding.prepare(index, width);
    coding.output.assign(4 * width * 8, 0);
    uint32_t length = 0;
    const Bytes flags(width / 8, 3);
    if (index % 2 == 0) {
      wicketCompressPlanes(width / 8, flags.data(), width, width * 8, y.data(), cb.data(),
                           cr.data(), 4 * width * 8, coding.output.data(), &length,
                           coding.state.get(), coding.coder.get());
    } else {
      setSampleType(kSampleType444, coding.state.get());
      wicketCompressMonoPlane(width / 8, flags.data(), width, width * 8, y.data(), 4 * width * 8,
                              coding.output.data(), &length, coding.state.get(),
                              coding.coder.get());
    }
    produced.insert(produced.end(), coding.output.begin(), coding.output.begin() + length);
    const Bytes types(width * 8, static_cast<uint8_t>(index % 5));
    uint8_t runs[16];
    const uint64_t runLength = tbrle_encode(sizeof runs, runs, width * 8, types.data());
    produced.insert(produced.end(), runs, runs + runLength);
  }
  return produced;
}

TEST_P(FastBandCoder, ThreadsWithTheirOwnRecordsCodeAsOneThreadDoes) {
  // The coders keep no state outside the records they are given: eight threads coding at once
  // produce what each would alone (and ThreadSanitizer finds no shared data).
  constexpr int kThreads = 8;
  std::vector<Bytes> alone;
  for (uint32_t t = 0; t < kThreads; ++t) alone.push_back(codeMixedBands(t));
  std::vector<Bytes> together(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &together] { together[t] = codeMixedBands(t); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(together[t], alone[t]) << "thread " << t;
}

}  // namespace
