// SPDX-License-Identifier: Apache-2.0
// Printed pages end to end: the pages of a job stream decode to the raster the converter wrote,
// in images of at most 256 rows with a type plane of one value; banners, mirroring, tall pages,
// later pages of another size, rasters that end early and custom page sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"
#include "tests/support/rasterfile.h"

namespace {

constexpr uint16_t kAttrMediaSize = 0x25;
constexpr uint16_t kAttrCustomMediaSize = 0x2F;
constexpr uint16_t kAttrCustomMediaSizeUnits = 0x30;
constexpr uint32_t kImageRows = 256;                // 32 bands of 8 rows
const std::vector<uint8_t> kAllTypeThree = {0xFF};  // TBRLE: every pixel has type code 3

const std::string kColorPpd = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";

struct FakeJob {
  FilterRun run;
  std::unique_ptr<const DecodedJob> job;
};

// Prints a generated document through the test converter; `env` holds its FAKE_* settings.
FakeJob printFake(const std::string& options, std::map<std::string, std::string> env,
                  const std::string& copies = "1") {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs(copies, options);
  env["CUPS_SERVERBIN"] = fakeServerBin(dir);
  call.env = env;
  call.input = "%PDF-1.4\n";
  FakeJob result;
  result.run = runFilter(call);
  result.job = decodeJob(result.run.out);
  return result;
}

// Every image of the page starts at the left edge on a 256-row boundary and holds at most 256
// rows; together they cover `rows` rows; every type plane is the one byte of all type code 3.
void expectImageLayout(const Page& page, const RenderedPage& rendered, uint32_t rows) {
  uint32_t covered = 0;
  for (size_t i = 0; i < page.images.size(); i++) {
    const PageImage& image = page.images[i];
    EXPECT_EQ(image.cursorX, 0) << i;
    EXPECT_EQ(image.cursorRow, int32_t(kImageRows * i)) << i;
    EXPECT_LE(image.height, kImageRows) << i;
    covered += image.height;
  }
  EXPECT_EQ(covered, rows);
  for (const auto& stream : rendered.typeStreams) EXPECT_EQ(stream, kAllTypeThree);
}

struct RealCase {
  const char* name;
  const char* document;
  const char* options;
  bool color;
  double minDb;  // over the raster's area
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.name;
}

const RealCase kRealCases[] = {
    {"LetterRgb", "letter-2pages.pdf", "Resolution=300dpi ColorModel=RGB", true, 40},
    // The PPD forbids grey pages with its default colour output; a print dialog picks another.
    {"A4Gray", "a4-1page.pdf", "Resolution=300dpi ColorModel=Gray", false, 45},
    {"CustomSizeRgb", "letter-1page.pdf", "Resolution=300dpi ColorModel=RGB PageSize=Custom.4x6in",
     true, 40},
};

class RealConverterPages : public ::testing::TestWithParam<RealCase> {
 protected:
  void SetUp() override {
    if (access("/usr/lib/cups/filter/pdftoraster", X_OK) != 0) GTEST_SKIP() << "no pdftoraster";
  }
};

TEST_P(RealConverterPages, EveryPageDecodesToItsRaster) {
  const RealCase& c = GetParam();
  TempDir dir;
  FilterCall call;
  call.args = jobArgs("1", c.options);
  call.args.push_back(std::string(QP_SOURCE_DIR) + "/tests/fixtures/" + c.document);
  // One converter, whose raster is the one recorded.
  call.env = {{"PPD", kColorPpd},
              {"CUPS_SERVERBIN", recordingServerBin(dir)},
              {"QUILLPRESS_CONVERTERS", "1"}};
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<RasterPage> raster = readRasterFile(dir.file("raster.ras"));
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  ASSERT_FALSE(raster.empty());
  ASSERT_EQ(job->rendered.size(), raster.size());
  for (size_t p = 0; p < raster.size(); p++) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const cups_page_header2_t& h = raster[p].header;
    const RenderedPage& page = job->rendered[p];
    ASSERT_EQ(page.color, c.color);
    ASSERT_EQ(raster[p].pixels.size(), size_t{h.cupsBytesPerLine} * h.cupsHeight);
    EXPECT_GE(page.width, h.cupsWidth);
    EXPECT_EQ(page.height, (h.cupsHeight + 7) / 8 * 8);
    const double db =
        areaPsnr(page, {raster[p].pixels.data(), h.cupsBytesPerLine, h.cupsWidth, h.cupsHeight});
    EXPECT_GE(db, c.minDb);
    RecordProperty("psnr_page" + std::to_string(p + 1), std::to_string(db));
    EXPECT_EQ(darkBytesOutside(page, h.cupsWidth, h.cupsHeight, 0xFF), 0u);
    expectImageLayout(job->pages[p], page, page.height);
    // The image starts where the raster does: at its left and top margins on the sheet.
    const XlAttribute* origin = findAttribute(job->pages[p].setup, 0x2A);
    ASSERT_NE(origin, nullptr);
    const unsigned dpi = h.HWResolution[0];
    EXPECT_EQ(valueText(origin->value),
              "(" + std::to_string(h.Margins[0] * dpi / 72) + ", " +
                  std::to_string((h.PageSize[1] - h.ImagingBoundingBox[3]) * dpi / 72) + ")");
    EXPECT_EQ(h.Margins[0], 12u) << "the PPD's imageable area";
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, RealConverterPages, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pages, BannerPrintsOnlyItsFirstPageWithoutBinding) {
  const std::map<std::string, std::string> env = {{"FAKE_PAGES", "2"}, {"FAKE_DUPLEX", "1"}};
  std::map<std::string, std::string> bannerEnv = env;
  bannerEnv["CUPS_FILETYPE"] = "job-sheet";
  const FakeJob banner = printFake("", bannerEnv);
  ASSERT_EQ(banner.run.status, 0) << banner.run.err;
  ASSERT_TRUE(banner.job->ok) << banner.job->error;
  EXPECT_EQ(matchFakePages(*banner.job, {{64, 40}, {64, 40}}, false), std::vector<int>{1});
  EXPECT_EQ(pageLines(banner.run.err), std::vector<std::string>{"PAGE: 1 1"});
  const std::string bannerOut(banner.run.out);
  EXPECT_EQ(bannerOut.find("@PJL SET BINDING="), std::string::npos);
  EXPECT_NE(bannerOut.find("@PJL SET DUPLEX=ON\n"), std::string::npos);

  const FakeJob document = printFake("", env);
  ASSERT_TRUE(document.job->ok) << document.job->error;
  EXPECT_EQ(matchFakePages(*document.job, {{64, 40}, {64, 40}}, false), (std::vector<int>{1, 2}));
  EXPECT_NE(document.run.out.find("@PJL SET BINDING=LONGEDGE\n"), std::string::npos);
}

// Column of the darkest pixel of every row of the top `rows` rows (first channel).
std::vector<uint32_t> darkestColumns(const RenderedPage& page, uint32_t rows) {
  const size_t channels = page.color ? 3 : 1;
  std::vector<uint32_t> columns;
  for (uint32_t y = 0; y < rows; y++) {
    const uint8_t* row = &page.pixels[size_t{y} * page.width * channels];
    uint32_t darkest = 0;
    for (uint32_t x = 1; x < page.width; x++)
      if (row[x * channels] < row[darkest * channels]) darkest = x;
    columns.push_back(darkest);
  }
  return columns;
}

TEST(Pages, MirroringMovesTheFirstPixelOfARowToTheEndOfTheBandLine) {
  // 60 pixels padded to band lines of 64: the white fill moves to the left as well.
  for (const char* color : {"0", "1"}) {
    SCOPED_TRACE(std::string("colour ") + color);
    std::map<std::string, std::string> env = {
        {"PPD", kColorPpd}, {"FAKE_COLOR", color}, {"FAKE_DARK_PIXEL", "1"}, {"FAKE_WIDTH", "60"}};
    const FakeJob mirrored = printFake("VelMirror=True", env);
    ASSERT_TRUE(mirrored.job->ok) << mirrored.job->error;
    ASSERT_EQ(mirrored.job->rendered.size(), 1u);
    const RenderedPage& page = mirrored.job->rendered[0];
    ASSERT_EQ(page.width, 64u);
    EXPECT_EQ(darkestColumns(page, 40), std::vector<uint32_t>(40, 63));
    EXPECT_LT(page.pixels[(page.width - 1) * (page.color ? 3 : 1)], 64);

    const FakeJob plain = printFake("VelMirror=False", env);
    ASSERT_TRUE(plain.job->ok) << plain.job->error;
    EXPECT_EQ(darkestColumns(plain.job->rendered.at(0), 40), std::vector<uint32_t>(40, 0));
  }
}

TEST(Pages, TallPageIsSentInImagesOf256Rows) {
  const FakeJob fake = printFake("", {{"FAKE_WIDTH", "16"}, {"FAKE_HEIGHT", "6601"}});
  ASSERT_EQ(fake.run.status, 0) << fake.run.err;
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  ASSERT_EQ(fake.job->pages.size(), 1u);
  const Page& page = fake.job->pages[0];
  ASSERT_EQ(page.images.size(), 26u);
  for (size_t i = 0; i < 25; i++) EXPECT_EQ(page.images[i].height, kImageRows) << i;
  EXPECT_EQ(page.images[25].height, 208u);
  const RenderedPage& rendered = fake.job->rendered[0];
  expectImageLayout(page, rendered, 6608);
  EXPECT_EQ(matchFakePage(rendered, {{16, 6601}}, false), 1);
  // The 7 rows below the raster are white.
  EXPECT_EQ(darkBytesOutside(rendered, 16, 6601, 0xFF), 0u);
}

struct LayoutCase {
  const char* name;
  const char* widths;
  const char* heights;
  std::vector<FakeSize> sizes;  // as the FAKE_WIDTHS and FAKE_HEIGHTS lists give them
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

const LayoutCase kLayoutCases[] = {
    {"LaterPagesWiderAndTaller", "64,100,200", "40,57,90", {{64, 40}, {100, 57}, {200, 90}}},
    {"LaterPagesNarrowerAndShorter", "64,30,17", "40,20,9", {{64, 40}, {30, 20}, {17, 9}}},
    {"SameWidthOtherHeights", "64", "40,8,41", {{64, 40}, {64, 8}, {64, 41}}},
};

class PageLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PageLayout, LaterPagesAreLaidIntoTheFirstPagesBands) {
  const LayoutCase& c = GetParam();
  for (const char* color : {"0", "1"}) {
    SCOPED_TRACE(std::string("colour ") + color);
    const bool isColor = color[0] == '1';
    std::map<std::string, std::string> env = {{"FAKE_PAGES", "3"},
                                              {"FAKE_COLOR", color},
                                              {"FAKE_WIDTHS", c.widths},
                                              {"FAKE_HEIGHTS", c.heights}};
    if (isColor) env["PPD"] = kColorPpd;
    // With copies the cut and padded pages are also cached and sent again.
    const FakeJob fake = printFake("", env, "2");
    ASSERT_EQ(fake.run.status, 0) << fake.run.err;
    ASSERT_TRUE(fake.job->ok) << fake.job->error;
    EXPECT_EQ(matchFakePages(*fake.job, c.sizes, isColor), (std::vector<int>{1, 1, 2, 2, 3, 3}));
    for (size_t p = 0; p < fake.job->pages.size(); p++) {
      const RenderedPage& page = fake.job->rendered[p];
      EXPECT_EQ(page.width, 64u) << p;
      EXPECT_EQ(page.height, 40u) << p;
      expectImageLayout(fake.job->pages[p], page, 40);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, PageLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pages, RasterEndingEarlyCompletesThePageWithWhiteRowsAndFailsTheJob) {
  // Page 2 of 600 rows stops after 300 and the stream ends; its copy is sent whole as well, and
  // the job is not reported as printed.
  const FakeJob fake =
      printFake("", {{"FAKE_PAGES", "3"}, {"FAKE_HEIGHT", "600"}, {"FAKE_SHORT_PAGE", "2"}}, "2");
  ASSERT_EQ(fake.run.status, EINVAL) << fake.run.err;
  EXPECT_NE(fake.run.err.find(
                "\nERROR: Page 2 is cut short: the raster stream ends after 300 of its 600 rows\n"),
            std::string::npos)
      << fake.run.err;
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  EXPECT_EQ(matchFakePages(*fake.job, {{64, 600}, {64, 300}, {64, 600}}, false),
            (std::vector<int>{1, 1, 2, 2}));
  for (size_t p = 0; p < fake.job->pages.size(); p++) {
    const Page& page = fake.job->pages[p];
    ASSERT_EQ(page.images.size(), 3u) << p;
    EXPECT_EQ(page.images[2].height, 88u) << p;
    expectImageLayout(page, fake.job->rendered[p], 600);
  }
  // The rows read, up to the last one, are kept; below them the page is white.
  const std::vector<uint8_t> rows = fakeRasterRows(2, 64, 300, false);
  for (size_t p : {2, 3}) {
    EXPECT_GE(areaPsnr(fake.job->rendered[p], {rows.data(), 64, 64, 300}), 45) << p;
    EXPECT_EQ(darkBytesOutside(fake.job->rendered[p], 64, 300, 0xFF), 0u) << p;
  }
  EXPECT_EQ(pageLines(fake.run.err), (std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1"}));
}

// The (width, height) of the page's CustomMediaSize, or empty when it has none.
std::vector<double> customMediaSize(const Page& page) {
  const XlAttribute* size = findAttribute(page.setup, kAttrCustomMediaSize);
  return size ? size->value.numbers : std::vector<double>{};
}

TEST(Pages, CustomSizeIsSentInInchesAtItsLineWidth) {
  // 4 inches of raster at 600 dpi, without margins.
  const FakeJob fake = printFake("PageSize=Custom.4x1in",
                                 {{"FAKE_PAGES", "2"},
                                  {"FAKE_WIDTH", "2400"},
                                  {"FAKE_HEIGHT", "16"},
                                  {"FAKE_COLOR", "1"},
                                  {"PPD", kColorPpd}},
                                 "2");
  ASSERT_EQ(fake.run.status, 0) << fake.run.err;
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  EXPECT_EQ(matchFakePages(*fake.job, {{2400, 16}, {2400, 16}}, true),
            (std::vector<int>{1, 1, 2, 2}));
  for (size_t p = 0; p < fake.job->pages.size(); p++) {
    const Page& page = fake.job->pages[p];
    EXPECT_EQ(fake.job->rendered[p].width, 2400u) << p;
    expectImageLayout(page, fake.job->rendered[p], 16);
    const std::vector<double> size = customMediaSize(page);
    ASSERT_EQ(size.size(), 2u) << p;
    EXPECT_FLOAT_EQ(size[0], 4.0f) << p;
    EXPECT_FLOAT_EQ(size[1], 0.03f) << p;
    EXPECT_EQ(attributeNumber(page.setup, kAttrCustomMediaSizeUnits, -1), 0) << p;
    EXPECT_EQ(findAttribute(page.setup, kAttrMediaSize), nullptr) << p;
  }
}

// A custom size the printer's media cannot have fails the job before anything is converted or
// sent: 10 inches where the printer takes at most 8.5, sizes that are not numbers, a size too
// large for any sheet.
TEST(Pages, CustomSizeThePrinterCannotTakeIsRefused) {
  for (const char* size : {"Custom.10x1in", "Custom.nanxnan", "Custom.1e30x1e30", "Custom.0x100"}) {
    SCOPED_TRACE(size);
    const FakeJob fake = printFake(std::string("PageSize=") + size,
                                   {{"FAKE_PAGES", "2"},
                                    {"FAKE_WIDTH", "6000"},
                                    {"FAKE_HEIGHT", "16"},
                                    {"FAKE_COLOR", "1"},
                                    {"PPD", kColorPpd}},
                                   "2");
    EXPECT_EQ(fake.run.status, EINVAL);
    EXPECT_NE(fake.run.err.find(std::string("\nERROR: The custom size \"") + size +
                                "\" cannot be printed: the printer takes media of up to 612 x "
                                "1008 points\n"),
              std::string::npos)
        << fake.run.err;
    EXPECT_EQ(fake.run.out, "");
  }
}

}  // namespace
