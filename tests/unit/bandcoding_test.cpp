// SPDX-License-Identifier: Apache-2.0
// The band pool's side of coding: the scan that decides where a band is coded, in its plain form
// and every vector form, and band coders whose bytes do not depend on the bands coded before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compress/vectorunit.h"
#include "filter/output/bandcoder.h"
#include "filter/output/bandscan.h"

namespace {

// The scan looks at stretches of 64 bytes; the bytes after the last whole one count as one more.
constexpr size_t kStretch = 64;

struct ScanCase {
  const char* name;
  size_t bytes;
  std::vector<size_t> dark;  // offsets of bytes that are not white
  BandContent expected;
};

std::vector<ScanCase> scanCases() {
  // 32 stretches and 40 bytes after them: one stretch of content may be held (32 / 32).
  const size_t bytes = 32 * kStretch + 40;
  const size_t tail = 32 * kStretch;
  const size_t big = 640 * kStretch;  // 20 stretches may hold content
  std::vector<size_t> twenty, twentyOne, nineteenAndTail;
  for (size_t i = 0; i < 21; i++) {
    if (i < 20) twenty.push_back(i * 3 * kStretch + 17);
    twentyOne.push_back(i * 3 * kStretch + 63);
    if (i < 19) nineteenAndTail.push_back(i * kStretch);
  }
  std::vector<size_t> twentyAndTail = twenty;
  twentyAndTail.push_back(big + 1);
  nineteenAndTail.push_back(big + 1);
  return {
      {"White", bytes, {}, BandContent::White},
      {"WhiteWithoutTail", tail, {}, BandContent::White},
      {"FirstByte", bytes, {0}, BandContent::NearlyWhite},
      {"LastByteOfAStretch", bytes, {kStretch - 1}, BandContent::NearlyWhite},
      {"TwoBytesOfOneStretch",
       bytes,
       {5 * kStretch + 1, 5 * kStretch + 62},
       BandContent::NearlyWhite},
      {"TwoStretches", bytes, {kStretch, 9 * kStretch + 8}, BandContent::Marked},
      {"LastByteBeforeTheTail", bytes, {tail - 1}, BandContent::NearlyWhite},
      {"TailOnly", bytes, {bytes - 1}, BandContent::NearlyWhite},
      {"StretchAndTail", bytes, {3 * kStretch, tail}, BandContent::Marked},
      {"AtTheLimit", big + 40, twenty, BandContent::NearlyWhite},
      {"BeyondTheLimit", big + 40, twentyOne, BandContent::Marked},
      {"AtTheLimitWithTail", big + 40, twentyAndTail, BandContent::Marked},
      {"BelowTheLimitWithTail", big + 40, nineteenAndTail, BandContent::NearlyWhite},
      {"TooSmallForContent", 31 * kStretch, {7}, BandContent::Marked},
  };
}

TEST(BandScan, EveryFormFindsWhatTheBandHolds) {
  // The forms are switched as the coder's are, by the one dispatch of the vector stages.
  const std::vector<StageForm> forms = runnableStageForms();
  ASSERT_GE(forms.size(), 2u) << "no vector form";
  const StageForm chosen = stageForm();
  for (const ScanCase& c : scanCases()) {
    // Content that is only just not white, so that a form comparing the wrong way fails.
    std::vector<uint8_t> band(c.bytes, 0xFF);
    for (const size_t at : c.dark) band[at] = 0xFE;
    for (const StageForm form : forms) {
      SCOPED_TRACE(std::string(c.name) + ", " + stageFormName(form));
      useStageForm(form);
      EXPECT_EQ(bandContent(band.data(), band.size()), c.expected);
    }
  }
  useStageForm(chosen);
}

// Bands of text-like strokes and of smooth shades, grey or RGB.
std::vector<uint8_t> bandOf(uint32_t lineBytes, int kind) {
  std::vector<uint8_t> band(8 * size_t{lineBytes}, 0xFF);
  for (size_t i = 0; i < band.size(); i++) {
    if (kind == 0 && (i / 5) % 7 == 0) band[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : 40);
    if (kind == 1) band[i] = static_cast<uint8_t>((i * 13) / 7 + (i / lineBytes) * 9);
  }
  return band;
}

std::vector<uint8_t> coded(BandCoder* coder, const std::vector<uint8_t>& band, uint32_t index) {
  std::vector<uint8_t> out(codedCapacity(coder->layout));
  out.resize(codeBand(coder, band.data(), index, out.data()));
  return out;
}

TEST(BandCoder, CodesEveryBandAsAFreshCoderWould) {
  for (const bool color : {false, true}) {
    SCOPED_TRACE(color ? "colour" : "grey");
    const uint32_t width = 64;
    const uint32_t lineBytes = width * (color ? 3 : 1);
    const std::vector<uint8_t> bands[] = {bandOf(lineBytes, 0), bandOf(lineBytes, 1),
                                          std::vector<uint8_t>(8 * size_t{lineBytes}, 0xFF)};
    const BandLayout layout = makeBandLayout(width, color ? 3 : 1, 8, color);
    const auto used = makeBandCoder(layout);
    // Bands in an order a coding thread may meet them: first, later and repeated positions.
    const struct {
      int band;
      uint32_t index;
    } order[] = {{1, 0}, {0, 5}, {2, 8}, {1, 13}, {0, 0}, {1, 31}, {2, 0}};
    for (const auto& step : order) {
      const auto fresh = makeBandCoder(layout);
      const std::vector<uint8_t> expected = coded(fresh.get(), bands[step.band], step.index);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(coded(used.get(), bands[step.band], step.index), expected)
          << "band " << step.band << " at index " << step.index;
    }
  }
}

}  // namespace
