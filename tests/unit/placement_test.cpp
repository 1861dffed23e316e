// SPDX-License-Identifier: Apache-2.0
// Where the image lands on the sheet: page origin and image size for every resolution, print
// quality and kind of page size the printers' PPDs offer, with the page headers made from the
// PPD the way the spooler's converter makes them.
#include "filter/output/placement.h"

#include <cups/ppd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "filter/output/bandlayout.h"
#include "settings/printerppd.h"
#include "tests/support/capture.h"

// The converter's way from PPD and options to a page header; libcups marks the PPD interface
// deprecated without a replacement for PPD-based filters.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const std::string kColorPpd = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";

struct Placement {
  double originX, originY;  // inches from the sheet's top left corner
  double width, height;     // inches of the image the page program sends
};

// Settles the job as the filter does for a first page made from the PPD with `options`.
Placement place(const std::string& options) {
  ppd_file_t* ppd = ppdOpenFile(kColorPpd.c_str());
  EXPECT_NE(ppd, nullptr);
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options.c_str(), 0, &parsed);
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, count, parsed);
  cups_page_header2_t header{};
  EXPECT_EQ(cupsRasterInterpretPPD(&header, ppd, count, parsed, nullptr), 0) << options;
  cupsFreeOptions(count, parsed);
  ppdClose(ppd);

  const PpdHandle printerPpd = openPpd(kColorPpd.c_str());
  FdCapture diagnostics;
  JobSetting settings{};
  initializeJobSetting(&settings, &header, options.c_str(), printerPpd.get());
  const BandLayout layout = jobBandLayout(&header, settings);
  const PageOrigin origin = pageOrigin(settings, header);
  const double dpi = settings.resolution;
  const Placement placed{origin.x / dpi, origin.y / dpi, layout.width / dpi, layout.pageRows / dpi};
  releaseJobSetting(&settings);
  diagnostics.finish();
  return placed;
}

struct PlacementCase {
  const char* size;     // PageSize choice
  int dpi;              // Resolution choice
  const char* quality;  // cupsPrintQuality choice
  Placement expected;
};

// The PPDs' imageable areas leave 12 points (1/6 inch) on every side; the raster covers that
// area, padded on the right and at the bottom to whole coding units. Edge-to-edge pages and
// their raster start at the sheet's corner. The custom size is 5 x 7 inches.
constexpr double kSixth = 1.0 / 6;
const PlacementCase kCases[] = {
    {"Letter", 300, "Draft", {kSixth, kSixth, 2464 / 300.0, 3200 / 300.0}},
    {"Letter", 300, "Normal", {kSixth, kSixth, 2464 / 300.0, 3200 / 300.0}},
    {"Letter", 300, "High", {kSixth, kSixth, 2464 / 300.0, 3200 / 300.0}},
    {"Letter", 600, "Draft", {kSixth, kSixth, 4912 / 600.0, 6400 / 600.0}},
    {"Letter", 600, "Normal", {kSixth, kSixth, 4912 / 600.0, 6400 / 600.0}},
    {"Letter", 600, "High", {kSixth, kSixth, 4912 / 600.0, 6400 / 600.0}},
    {"Letter", 1200, "Draft", {kSixth, kSixth, 9808 / 1200.0, 12800 / 1200.0}},
    {"Letter", 1200, "Normal", {kSixth, kSixth, 9808 / 1200.0, 12800 / 1200.0}},
    {"Letter", 1200, "High", {kSixth, kSixth, 9808 / 1200.0, 12800 / 1200.0}},
    {"Custom.360x504", 300, "Draft", {kSixth, kSixth, 1424 / 300.0, 2000 / 300.0}},
    {"Custom.360x504", 300, "Normal", {kSixth, kSixth, 1424 / 300.0, 2000 / 300.0}},
    {"Custom.360x504", 300, "High", {kSixth, kSixth, 1424 / 300.0, 2000 / 300.0}},
    {"Custom.360x504", 600, "Draft", {kSixth, kSixth, 2800 / 600.0, 4000 / 600.0}},
    {"Custom.360x504", 600, "Normal", {kSixth, kSixth, 2800 / 600.0, 4000 / 600.0}},
    {"Custom.360x504", 600, "High", {kSixth, kSixth, 2800 / 600.0, 4000 / 600.0}},
    {"Custom.360x504", 1200, "Draft", {kSixth, kSixth, 5600 / 1200.0, 8000 / 1200.0}},
    {"Custom.360x504", 1200, "Normal", {kSixth, kSixth, 5600 / 1200.0, 8000 / 1200.0}},
    {"Custom.360x504", 1200, "High", {kSixth, kSixth, 5600 / 1200.0, 8000 / 1200.0}},
    {"Letter.FullBleed", 300, "Draft", {0, 0, 2560 / 300.0, 3304 / 300.0}},
    {"Letter.FullBleed", 300, "Normal", {0, 0, 2560 / 300.0, 3304 / 300.0}},
    {"Letter.FullBleed", 300, "High", {0, 0, 2560 / 300.0, 3304 / 300.0}},
    {"Letter.FullBleed", 600, "Draft", {0, 0, 5104 / 600.0, 6600 / 600.0}},
    {"Letter.FullBleed", 600, "Normal", {0, 0, 5104 / 600.0, 6600 / 600.0}},
    {"Letter.FullBleed", 600, "High", {0, 0, 5104 / 600.0, 6600 / 600.0}},
    {"Letter.FullBleed", 1200, "Draft", {0, 0, 10208 / 1200.0, 13200 / 1200.0}},
    {"Letter.FullBleed", 1200, "Normal", {0, 0, 10208 / 1200.0, 13200 / 1200.0}},
    {"Letter.FullBleed", 1200, "High", {0, 0, 10208 / 1200.0, 13200 / 1200.0}},
};

TEST(Placement, ImageLandsOnThePpdsImageableAreaAtEveryResolutionAndQuality) {
  for (const PlacementCase& c : kCases) {
    const std::string options = std::string("PageSize=") + c.size +
                                " Resolution=" + std::to_string(c.dpi) +
                                "dpi cupsPrintQuality=" + c.quality;
    const Placement placed = place(options);
    SCOPED_TRACE(options);
    constexpr double kExact = 1e-9;
    EXPECT_NEAR(placed.originX, c.expected.originX, kExact);
    EXPECT_NEAR(placed.originY, c.expected.originY, kExact);
    EXPECT_NEAR(placed.width, c.expected.width, kExact);
    EXPECT_NEAR(placed.height, c.expected.height, kExact);
  }
}

TEST(Placement, HeaderMarginsAloneAndCustomSizeWithoutMargin) {
  JobSetting settings{};
  settings.pageMode = "NORMAL";
  settings.resolution = 600;
  settings.paperSizeType = 1;
  cups_page_header2_t header{};
  header.PageSize[0] = 612;
  header.PageSize[1] = 792;
  // A header without an imageable area: the margins alone decide.
  header.Margins[0] = 18;
  header.Margins[1] = 6;
  EXPECT_EQ(pageOrigin(settings, header), (PageOrigin{150, 50}));
  // A custom size without margin has no border.
  settings.paperSizeType = 3;
  settings.customMarg = 0;
  EXPECT_EQ(pageOrigin(settings, header), (PageOrigin{0, 0}));
  // A header without margins or imageable area keeps the fixed origin.
  settings.paperSizeType = 1;
  header.Margins[0] = header.Margins[1] = 0;
  EXPECT_EQ(pageOrigin(settings, header), (PageOrigin{100, 100}));
  settings.printQuality = "DRAFT";
  EXPECT_EQ(pageOrigin(settings, header), (PageOrigin{50, 50}));
}

}  // namespace
