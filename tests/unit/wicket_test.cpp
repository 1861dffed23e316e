// SPDX-License-Identifier: Apache-2.0
// Wicket set-up and the colour and grey band encoders.
#include "compress/wicket.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Coder and state prepared for one band the way the band pipeline prepares them.
struct Band {
  std::unique_ptr<HuffmanCoder> coder = std::make_unique<HuffmanCoder>();
  std::unique_ptr<WicketState> state = std::make_unique<WicketState>();

  // The result of initialize has to reach setWicket, which stores it in the state for both
  // encoders to check before they code. The restart index wraps at 8, so band 9 uses marker 1,
  // while the first-band flag is set for band 0 alone. The restart interval is the width in
  // 8-pixel blocks.
  void prepare(int bandIndex, int width) {
    setHuffman(coder.get());
    setRestartIndex(bandIndex % 8, coder.get());
    const int32_t status = initialize(coder.get());
    setWicket(state.get(), coder.get(), &status);
    reinitialize(state.get(), coder.get());
    setRestartInterval(width / 8, state.get());
    setFirstBand(bandIndex == 0, state.get());
  }
};

// Packs a bit string into bytes, padding with 1-bits and stuffing 0x00 after data 0xFF.
Bytes packBits(const std::string& bits) {
  Bytes out;
  // The outer modulo leaves whole bytes unpadded. The 22 bits of a white grey block gain two
  // 1-bits and become 0xFE, 0xFE, 0x2B. A byte that only reaches 0xFF through its padding is
  // stuffed too.
  std::string padded = bits + std::string((8 - bits.size() % 8) % 8, '1');
  for (size_t i = 0; i < padded.size(); i += 8) {
    out.push_back(static_cast<uint8_t>(std::stoul(padded.substr(i, 8), nullptr, 2)));
    if (out.back() == 0xFF) out.push_back(0x00);
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Output buffer with guard bytes after `capacity`.
struct Output {
  Bytes buffer;
  int32_t capacity;
  // The buffer is 16 bytes longer than the capacity told to the encoder, so a write just past the
  // limit lands in memory the test owns and shows up as a changed 0xEE.
  explicit Output(int32_t size) : buffer(size + 16, 0xEE), capacity(size) {}
  Bytes coded(uint32_t length) const { return {buffer.begin(), buffer.begin() + length}; }
  bool guardIntact() const {
    for (size_t i = capacity; i < buffer.size(); ++i) {
      if (buffer[i] != 0xEE) return false;
    }
    return true;
  }
};

// The band is eight rows of width pixels, with one flag for each 8-pixel block column. The sample
// type is left as the state has it and must be 0x422 here: the colour encoder answers 4 for 0x420
// and 0x444.
int32_t codeColour(Band* band, int width, const Bytes& y, const Bytes& cb, const Bytes& cr,
                   Output* out, uint32_t* length) {
  const Bytes flags(width / 8, 3);
  return wicketCompressPlanes(width / 8, flags.data(), width, 8 * width, y.data(), cb.data(),
                              cr.data(), out->capacity, out->buffer.data(), length,
                              band->state.get(), band->coder.get());
}

// Grey coding sets 0x444 in the state and leaves it there, so colour coding on the same Band
// afterwards needs 0x422 put back.
int32_t codeGrey(Band* band, int width, const Bytes& grey, Output* out, uint32_t* length) {
  const Bytes flags(width / 8, 3);
  setSampleType(0x444, band->state.get());
  return wicketCompressMonoPlane(width / 8, flags.data(), width, 8 * width, grey.data(),
                                 out->capacity, out->buffer.data(), length, band->state.get(),
                                 band->coder.get());
}

// Coded MCU data of an all-white colour band of width 32.
const std::string kWhiteColourMcus =
    "11111110"
    "1111111000"
    "1010"  // Y block 0: DC difference 1016, EOB
    "00"
    "1010"  // Y block 1: DC difference 0, EOB
    "00"
    "00"
    "00"
    "00"  // Cb, Cr: DC 0, EOB
    "00"
    "1010"
    "00"
    "1010"
    "00"
    "00"
    "00"
    "00";  // MCU 1: all differences 0

// An offset is row * stride + column, taken in zig-zag order: with stride 16 the third entry, row
// 1 column 0, is 16, and the last is 7 * 16 + 7 = 119. Planes are set one by one, so plane 1 keeps
// stride 0 after planes 0 and 2 are set.
TEST(WicketSetup, ZigZagOffsetsFollowTheStride) {
  WicketState state{};
  EXPECT_EQ(state.zigZagStrides[0], 0);
  wicketSetPlanarZigZag(0, 16, &state);
  EXPECT_EQ(std::vector<int32_t>(state.zigZagOffsets[0], state.zigZagOffsets[0] + 6),
            (std::vector<int32_t>{0, 1, 16, 32, 17, 2}));
  EXPECT_EQ(state.zigZagOffsets[0][63], 7 * 16 + 7);
  wicketSetPlanarZigZag(2, 8, &state);
  EXPECT_EQ(state.zigZagOffsets[2][63], 63);
  EXPECT_EQ(state.zigZagStrides[1], 0);
  wicketSetPlanarZigZag(3, 8, &state);  // ignored
  EXPECT_EQ(s_aiZigZagSequence[9], 24);
}

TEST(WicketSetup, DefaultsAndSampleTypes) {
  Band band;
  band.prepare(0, 64);
  EXPECT_EQ(band.state->flatQuantizer, 8);
  EXPECT_EQ(band.state->luminanceQuantTable[0], 48);
  EXPECT_EQ(band.state->chrominanceQuantTable[0], 56);
  EXPECT_EQ(band.state->luminanceQuality, 80);
  EXPECT_EQ(band.state->chrominanceQuality, 80);
  EXPECT_EQ(band.state->sampleType, 0x422);
  EXPECT_EQ(band.state->coderStatus, 0);
  EXPECT_EQ(band.coder->byteStuffing, 1);
  EXPECT_EQ(band.state->restartInterval, 8);
  EXPECT_EQ(setRestartInterval(4, band.state.get()), 8);
  const struct {
    int32_t type;
    int32_t result;
    int32_t stored;
  } cases[] = {{0x444, 0, 0x444}, {0x420, 0, 0x420}, {0x422, 0, 0x422}, {0x411, 4, 0x444}};
  // 0x411 is refused with 4 and the state then holds 0x444. The case before it stored 0x422, so
  // 0x444 is a fallback and not a leftover.
  for (const auto& c : cases) {
    EXPECT_EQ(setSampleType(c.type, band.state.get()), c.result);
    EXPECT_EQ(band.state->sampleType, c.stored);
  }
}

TEST(WicketSetup, FailedCoderSetupStopsBothEncodersUntilRetried) {
  Band band;
  band.prepare(0, 16);
  const int32_t failed = 1539;
  // Stuffing is cleared first so that the check after setWicket can show that a failed status
  // leaves the flag alone. It is reinitialize, further down, that sets the flag again and clears
  // the status.
  clearByteStuffing(band.coder.get());
  setWicket(band.state.get(), band.coder.get(), &failed);
  EXPECT_EQ(band.coder->byteStuffing, 0);
  const Bytes white(128, 255);
  const Bytes grey(128, 128);
  Output out(512);
  uint32_t length = 99;
  EXPECT_EQ(codeColour(&band, 16, white, grey, grey, &out, &length), 1539);
  EXPECT_EQ(length, 0u);
  length = 99;
  EXPECT_EQ(codeGrey(&band, 16, white, &out, &length), 1539);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out.buffer, Bytes(512 + 16, 0xEE));
  reinitialize(band.state.get(), band.coder.get());
  EXPECT_EQ(band.state->coderStatus, 0);
  EXPECT_EQ(band.coder->byteStuffing, 1);
  setWicket(band.state.get(), band.coder.get(), nullptr);
  EXPECT_NE(band.state->coderStatus, 0) << "a missing set-up result is not success";
}

// White has the DC value (255 - 128) * 8 = 1016, and chroma at 128 gives 0. Width 32 makes two
// 16-pixel MCUs whose 56 bits fill seven bytes, so no padding appears. Only band 0 opens with FF
// 2B, and the closing marker is 0xD0 + band % 8: band 9 gives 0xD1.
TEST(WicketColour, WhiteBandCodesExactly) {
  const Bytes y(32 * 8, 255);
  const Bytes c(32 * 8, 128);
  const struct {
    int bandIndex;
    Bytes expected;
  } cases[] = {
      {0, join({{0xFF, 0x2B}, packBits(kWhiteColourMcus), {0xFF, 0xD0}})},
      {2, join({packBits(kWhiteColourMcus), {0xFF, 0xD2}})},
      {9, join({packBits(kWhiteColourMcus), {0xFF, 0xD1}})},
  };
  for (const auto& tc : cases) {
    Band band;
    band.prepare(tc.bandIndex, 32);
    Output out(4 * 32 * 8);
    uint32_t length = 0;
    EXPECT_EQ(codeColour(&band, 32, y, c, c, &out, &length), 0);
    EXPECT_EQ(out.coded(length), tc.expected) << tc.bandIndex;
    EXPECT_TRUE(out.guardIntact());
  }
}

// One block is the whole band: 8 + 10 + 4 bits, padded to three bytes. Band 5 differs from band 0
// only in lacking the opening marker and closing with 0xD5.
TEST(WicketGrey, WhiteBandCodesExactly) {
  const Bytes grey(8 * 8, 255);
  for (const int bandIndex : {0, 5}) {
    Band band;
    band.prepare(bandIndex, 8);
    Output out(4 * 64);
    uint32_t length = 0;
    EXPECT_EQ(codeGrey(&band, 8, grey, &out, &length), 0);
    const Bytes marker = bandIndex == 0 ? Bytes{0xFF, 0x2B} : Bytes{};
    EXPECT_EQ(out.coded(length), join({marker,
                                       packBits("11111110"
                                                "1111111000"
                                                "1010"),
                                       {0xFF, uint8_t(0xD0 + bandIndex)}}));
  }
}

// Width 24 gives a restart interval of 3 blocks, which cannot be split into MCUs of two luminance
// blocks. The output needs three bytes a pixel whatever the content: 3 * 256 = 768 for width 32,
// so 767 is refused before anything is written.
TEST(WicketColour, RejectsUnusableBands) {
  const struct {
    const char* name;
    int width;
    int32_t sampleType;
    int32_t capacityShort;
    int32_t blockCountDelta;
    int32_t expected;
  } cases[] = {
      {"width 24 (odd restart interval)", 24, 0x422, 0, 0, 69},
      {"sample type 4:2:0", 32, 0x420, 0, 0, 4},
      {"sample type 4:4:4", 32, 0x444, 0, 0, 4},
      {"capacity 3 x pixels - 1", 32, 0x422, 1, 0, 2},
      {"block count off by one", 32, 0x422, 0, -1, 2},
  };
  for (const auto& c : cases) {
    Band band;
    band.prepare(0, c.width);
    setSampleType(c.sampleType, band.state.get());
    const int32_t pixels = 8 * c.width;
    const Bytes plane(pixels, 200);
    const Bytes flags(c.width / 8, 3);
    Output out(3 * pixels - c.capacityShort);
    uint32_t length = 77;
    EXPECT_EQ(wicketCompressPlanes(c.width / 8 + c.blockCountDelta, flags.data(), c.width, pixels,
                                   plane.data(), plane.data(), plane.data(), out.capacity,
                                   out.buffer.data(), &length, band.state.get(), band.coder.get()),
              c.expected)
        << c.name;
    EXPECT_EQ(length, 0u) << c.name;
    EXPECT_EQ(out.buffer, Bytes(out.buffer.size(), 0xEE)) << c.name;
  }
  // Null pointers answer 1, apart from the 2 for sizes that do not fit. In the second call the
  // missing pointer is the length itself, so no length can be checked.
  Band band;
  band.prepare(0, 16);
  const Bytes plane(128, 0);
  const Bytes flags(2, 3);
  uint32_t length = 0;
  Output out(512);
  EXPECT_EQ(wicketCompressPlanes(2, flags.data(), 16, 128, plane.data(), nullptr, plane.data(), 512,
                                 out.buffer.data(), &length, band.state.get(), band.coder.get()),
            1);
  EXPECT_EQ(
      wicketCompressPlanes(2, flags.data(), 16, 128, plane.data(), plane.data(), plane.data(), 512,
                           out.buffer.data(), nullptr, band.state.get(), band.coder.get()),
      1);
}

// The grey limit is one byte a pixel, so 127 for 128 pixels is refused. Width 12 does not divide
// into 8-pixel blocks and also answers 2. One output buffer serves all four calls, and the last
// check shows that none of them wrote to it.
TEST(WicketGrey, RejectsUnusableBands) {
  Band band;
  band.prepare(0, 16);
  const Bytes plane(128, 10);
  const Bytes flags(2, 3);
  Output out(128);
  uint32_t length = 5;
  EXPECT_EQ(wicketCompressMonoPlane(2, flags.data(), 16, 128, plane.data(), 127, out.buffer.data(),
                                    &length, band.state.get(), band.coder.get()),
            2);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(wicketCompressMonoPlane(2, flags.data(), 12, 96, plane.data(), 128, out.buffer.data(),
                                    &length, band.state.get(), band.coder.get()),
            2);
  EXPECT_EQ(wicketCompressMonoPlane(2, nullptr, 16, 128, plane.data(), 128, out.buffer.data(),
                                    &length, band.state.get(), band.coder.get()),
            1);
  uint32_t other = 0;
  EXPECT_EQ(
      wicketCompressSeparatedPlanes(2, flags.data(), 16, 128, plane.data(), plane.data(), nullptr,
                                    128, out.buffer.data(), nullptr, nullptr, &length, &other,
                                    nullptr, band.state.get(), band.coder.get()),
      1)
      << "chroma arguments only partly present";
  EXPECT_EQ(out.buffer, Bytes(out.buffer.size(), 0xEE));
}

// Band noise; black-and-white noise codes to more than the minimum capacities.
Bytes noise(size_t size, uint32_t seed, bool binary = false) {
  // The sequence is fixed by the seed, so each run codes the same band. Binary noise takes only
  // the values 0 and 255, the widest swing a sample can make.
  std::mt19937 random(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(binary ? (random() & 1) * 255 : random());
  return out;
}

TEST(WicketGrey, FullOutputFailsWithinCapacity) {
  Band band;
  band.prepare(0, 64);
  const Bytes grey = noise(64 * 8, 7);
  Output out(64 * 8);
  uint32_t length = 0;
  EXPECT_EQ(codeGrey(&band, 64, grey, &out, &length), 2);
  EXPECT_TRUE(out.guardIntact());
}

// The reported length tells this 2 from an early refusal: here it equals the capacity of 3 * 512 =
// 1536 bytes, while a refused band reports 0.
TEST(WicketColour, FullOutputIsCutAtCapacityAndReported) {
  Band band;
  band.prepare(0, 64);
  const Bytes y = noise(64 * 8, 1, true);
  const Bytes cb = noise(64 * 8, 2, true);
  const Bytes cr = noise(64 * 8, 3, true);
  Output out(3 * 64 * 8);
  uint32_t length = 0;
  EXPECT_EQ(codeColour(&band, 64, y, cb, cr, &out, &length), 2);
  EXPECT_EQ(length, static_cast<uint32_t>(out.capacity));
  EXPECT_TRUE(out.guardIntact());
}

TEST(WicketColour, BandsCloseWithCyclingRestartMarkers) {
  const Bytes y = noise(16 * 8, 11);
  const Bytes c(16 * 8, 128);
  Band band;
  for (int i = 0; i < 20; ++i) {
    // The same coder and state serve all twenty bands, so this also shows that prepare is enough
    // to start the next one. The marker number goes round twice and ends at 19 % 8 = 3.
    band.prepare(i, 16);
    Output out(4 * 16 * 8);
    uint32_t length = 0;
    ASSERT_EQ(codeColour(&band, 16, y, c, c, &out, &length), 0);
    const Bytes coded = out.coded(length);
    ASSERT_GE(coded.size(), 4u);
    EXPECT_EQ(coded[0] == 0xFF && coded[1] == 0x2B, i == 0) << i;
    EXPECT_EQ(coded[coded.size() - 2], 0xFF);
    EXPECT_EQ(coded.back(), 0xD0 + i % 8) << i;
  }
}

}  // namespace
