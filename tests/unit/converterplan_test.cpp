// SPDX-License-Identifier: Apache-2.0
// The plan of converters for a job: how many run at once and which pages each run renders.
#include "filter/input/converterplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/printerppd.h"
#include "tests/support/filterrun.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
// The shift is done in int before it widens to uint64_t. 1 << 30 still fits; a larger power of two
// would need a 64-bit operand.
constexpr uint64_t kGiB = 1 << 30;

// 600 dpi Letter as pdftoraster renders it.
constexpr PageExtent kLetter{612, 792};
const ConverterCost kColour600 = estimateConverterCost({kLetter, 600, 600, true});
const ConverterCost kGrey600 = estimateConverterCost({kLetter, 600, 600, false});

// Writes a plan as "converters: first+count ...", so one string comparison covers the count, the
// ranges and their order. "2: 1+8 9+8" means two converters for pages 1 to 8 and 9 to 16.
std::string describe(const ConverterPlan& plan) {
  std::string text = std::to_string(plan.converters) + ":";
  for (const PageRange& r : plan.ranges)
    text += " " + std::to_string(r.first) + "+" + std::to_string(r.count);
  return text;
}

// A `requested` of 0 leaves the number of converters to the planner, the same 0 that countSetting
// returns for "auto".
PlanRequest request(int pages, int requested, int processors, uint64_t budget, ConverterCost cost,
                    bool parity = false) {
  return {pages, requested, processors, budget, cost, parity};
}

TEST(ConverterPlan, EstimateFollowsTheMeasuredConverter) {
  // pdftoraster peaks near 286 MiB for Letter at 600 dpi, 84 MiB at 300 dpi and 1094 MiB at
  // 1200 dpi, in colour and grey; grey grows by about 96 MiB a page at 600 dpi.
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / kMiB; };
  // The fixed costs are compared within a tolerance because the references are measured peaks. The
  // colour growth of 0 and the equal fixed cost of grey and colour are exact, and the range
  // lengths expected below depend on that difference.
  EXPECT_NEAR(mib(kColour600.fixedBytes), 286, 15);
  EXPECT_EQ(kColour600.perPageBytes, 0u);
  EXPECT_NEAR(mib(estimateConverterCost({kLetter, 300, 300, true}).fixedBytes), 84, 8);
  EXPECT_NEAR(mib(estimateConverterCost({kLetter, 1200, 1200, true}).fixedBytes), 1094, 40);
  EXPECT_EQ(kGrey600.fixedBytes, kColour600.fixedBytes);
  EXPECT_NEAR(mib(kGrey600.perPageBytes), 96, 8);
}

TEST(ConverterPlan, ConvertersAndRanges) {
  struct Case {
    const char* what;
    PlanRequest request;
    const char* plan;
  };
  // The expected shares are pages over converters, rounded up: 20 pages for 16 processors give
  // runs of 2, hence 10 runs and only 10 converters. With 2 converters for 40 pages the share of
  // 20 is cut to runs of 8, so there are more runs than converters. A budget of 1 GiB holds three
  // converters of about 286 MiB, not four. With back sides, 12 pages for 4 converters would be
  // runs of 3, which become 2 so that each run starts on an odd page.
  const Case cases[] = {
      {"one page", request(1, 0, 16, 12 * kGiB, kColour600), "1: 1+1"},
      {"one converter asked for", request(60, 1, 16, 12 * kGiB, kGrey600), "1: 1+60"},
      {"one processor, colour", request(20, 0, 1, 12 * kGiB, kColour600), "1: 1+20"},
      {"a converter a page", request(6, 0, 16, 12 * kGiB, kColour600),
       "6: 1+1 2+1 3+1 4+1 5+1 6+1"},
      {"even shares", request(20, 0, 16, 12 * kGiB, kColour600),
       "10: 1+2 3+2 5+2 7+2 9+2 11+2 13+2 15+2 17+2 19+2"},
      {"shares differ by a page at most", request(10, 0, 4, 12 * kGiB, kColour600),
       "4: 1+3 4+3 7+2 9+2"},
      {"runs stay short when converters are few", request(40, 0, 2, 12 * kGiB, kColour600),
       "2: 1+8 9+8 17+8 25+8 33+8"},
      {"the setting chooses beyond the processors", request(8, 4, 2, 12 * kGiB, kColour600),
       "4: 1+2 3+2 5+2 7+2"},
      {"no more converters than pages", request(3, 8, 16, 12 * kGiB, kColour600), "3: 1+1 2+1 3+1"},
      {"the budget bounds the converters", request(12, 0, 16, 1 * kGiB, kColour600),
       "3: 1+4 5+4 9+4"},
      {"a budget below one converter still renders", request(4, 0, 16, 10 * kMiB, kColour600),
       "1: 1+4"},
      // 11.5 GiB shared by 16 grey converters: 736 MiB each, room for 5 pages.
      {"grey runs are bounded by the growth", request(60, 0, 16, 11776 * kMiB, kGrey600),
       "15: 1+4 5+4 9+4 13+4 17+4 21+4 25+4 29+4 33+4 37+4 41+4 45+4 49+4 53+4 57+4"},
      {"a single grey converter renders short runs one after another",
       request(20, 0, 1, 1 * kGiB, kGrey600), "1: 1+7 8+7 15+6"},
      {"back sides: every range starts on an odd page",
       request(7, 0, 16, 12 * kGiB, kColour600, true), "4: 1+2 3+2 5+2 7+1"},
      {"back sides, odd share rounded down", request(12, 0, 4, 12 * kGiB, kColour600, true),
       "4: 1+2 3+2 5+2 7+2 9+2 11+2"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(planConverters(c.request)), c.plan) << c.what;
}

TEST(ConverterPlan, EveryPageIsInExactlyOneRangeInOrder) {
  // Uses grey with 4 GiB, so that the growth per page and the budget take part in the plans as
  // well as the page and processor counts.
  for (int pages = 2; pages <= 70; pages++) {
    for (int processors : {1, 2, 3, 7, 16}) {
      for (bool parity : {false, true}) {
        const ConverterPlan plan =
            planConverters(request(pages, 0, processors, 4 * kGiB, kGrey600, parity));
        // `next` is the first page not yet covered. A range starting elsewhere is a gap or an
        // overlap, and ending at pages + 1 shows that the last page is included: 1+2 3+2 5+2 7+1
        // moves it through 3, 5, 7 and 8.
        int next = 1;
        for (const PageRange& r : plan.ranges) {
          ASSERT_EQ(r.first, next) << describe(plan);
          ASSERT_GE(r.count, 1) << describe(plan);
          // Together with the check on `next`, odd starts mean that every range but the last has
          // an even count, so no sheet is divided between two runs.
          if (parity) {
            ASSERT_EQ(r.first % 2, 1) << describe(plan);
          }
          next += r.count;
        }
        ASSERT_EQ(next, pages + 1) << describe(plan);
        ASSERT_GE(plan.converters, 1);
        // The processors are an upper limit here only because the request leaves the number open;
        // an explicit setting may exceed them, as the table above shows. More converters than
        // ranges would leave some without work.
        ASSERT_LE(plan.converters, std::min<int>(processors, plan.ranges.size()));
      }
    }
  }
}

TEST(ConverterPlan, Settings) {
  // QUILLPRESS_CONVERTERS and QUILLPRESS_THREADS: "auto" and anything but 1..64 choose.
  EXPECT_EQ(countSetting(nullptr), 0);
  EXPECT_EQ(countSetting("auto"), 0);
  EXPECT_EQ(countSetting("4"), 4);
  EXPECT_EQ(countSetting("64"), 64);
  // These sit on both sides of the limits, and "4x" shows that the whole text must be a number,
  // not just its start.
  for (const char* bad : {"", "0", "-2", "65", "4x", "many"})
    EXPECT_EQ(countSetting(bad), 0) << bad;
  // The kB figure becomes bytes, and 23000000 * 1024 exceeds 32 bits, hence the ull. MemFree is
  // set to 1 kB so that reading the wrong line would show.
  EXPECT_EQ(availableMemoryOf("MemTotal:       24000000 kB\nMemFree: 1 kB\n"
                              "MemAvailable:   23000000 kB\nBuffers: 5 kB\n"),
            23000000ull * 1024);
  // Text without a MemAvailable line gives 0; MemTotal is not used in its place.
  EXPECT_EQ(availableMemoryOf("MemTotal: 5 kB\n"), 0u);
  // The real count depends on the machine running the test, so only the lower bound can be
  // checked.
  EXPECT_GE(usableProcessors(), 1);
}

TEST(ConverterPlan, RenderFormatFromThePpdAndTheOptions) {
  const std::string path = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  const PpdHandle ppd = openPpd(path.c_str());
  const RenderFormat byDefault = renderFormatOf(ppd.get(), "", {595, 842});
  EXPECT_EQ(byDefault.xdpi, 600u);
  EXPECT_TRUE(byDefault.colour);
  // A4 is taller than Letter but narrower, 595 against 612 points, so the height is the side that
  // shows the job's page was taken into account.
  EXPECT_DOUBLE_EQ(byDefault.page.heightPoints, 842);  // A4 is larger than the PPD's Letter
  const RenderFormat grey =
      renderFormatOf(ppd.get(), "Resolution=1200dpi ColorModel=Gray", {216, 216});
  // A single resolution in the option sets both axes.
  EXPECT_EQ(grey.xdpi, 1200u);
  EXPECT_EQ(grey.ydpi, 1200u);
  EXPECT_FALSE(grey.colour);
  EXPECT_DOUBLE_EQ(grey.page.widthPoints, 612);  // the PPD's Letter is larger
  EXPECT_DOUBLE_EQ(grey.page.heightPoints, 792);
}

TEST(ConverterPlan, BackSideTransformationFromThePpd) {
  const std::string path = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  // The temporary handle lives until the end of the full expression, so the pointer from get() is
  // valid throughout the call.
  EXPECT_FALSE(backSidesTransformed(openPpd(path.c_str()).get()));
  EXPECT_FALSE(backSidesTransformed(nullptr));
  TempDir dir;
  for (const char* value : {"Rotated", "Flipped", "ManualTumble", "Normal"}) {
    // The PPD alone gives false, as checked above, so a true result can only come from the
    // appended line. The file is written anew for each value, so the lines do not pile up.
    writeFile(dir.file("back.ppd"), readFile(path) + "*cupsBackSide: " + value + "\n");
    const PpdHandle ppd = openPpd(dir.file("back.ppd").c_str());
    EXPECT_EQ(backSidesTransformed(ppd.get()), std::string(value) != "Normal") << value;
  }
}

}  // namespace
