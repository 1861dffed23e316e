// SPDX-License-Identifier: Apache-2.0
// A page coded on one reader's thread gives exactly the images the filter sends for it: for
// every page of a raster, the coded images stand in the job stream, in page order.
#include "filter/input/pagecoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter/state/jobstate.h"
#include "settings/printerppd.h"
#include "tests/support/filterrun.h"

namespace {

// One raster to compare: `options` and `env` go to both the converter run and the filter run, so
// both work from the same raster settings.
struct CoderCase {
  const char* name;
  const char* options;
  const char* env;  // the test converter's settings
  bool mirror;
  int status = 0;  // the filter's: a page cut short fails the job, and is still sent padded
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// struct's raw bytes.
void PrintTo(const CoderCase& c, std::ostream* os) {
  *os << c.name;
}

const CoderCase kCases[] = {
    {"GreyPatterns", "", "FAKE_PAGES=2 FAKE_WIDTH=257 FAKE_HEIGHT=300 FAKE_PATTERN=photo,text",
     false},
    {"ColourTallPagesOfEveryPattern", "",
     "FAKE_COLOR=1 FAKE_PAGES=4 FAKE_WIDTH=400 FAKE_HEIGHT=600 "
     "FAKE_PATTERN=text,photo,white,smooth",
     false},
    {"LaterPagesOfOtherSizes", "",
     "FAKE_COLOR=1 FAKE_PAGES=3 FAKE_WIDTHS=200,320,120 FAKE_HEIGHTS=120,200,64 "
     "FAKE_PATTERN=text,photo,smooth",
     false},
    {"Mirrored", "VelMirror=True", "FAKE_PAGES=2 FAKE_WIDTH=250 FAKE_HEIGHT=100 FAKE_PATTERN=text",
     true},
    {"RasterEndsWithinAPage", "",
     "FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=300 FAKE_SHORT_PAGE=2 FAKE_PATTERN=text", false,
     EINVAL},
};

// Splits at white space, then at the first "=": "FAKE_WIDTHS=200,320,120" gives one entry whose
// value keeps its commas, so a value cannot hold a space.
std::map<std::string, std::string> settingsOf(const char* env) {
  std::map<std::string, std::string> settings;
  std::istringstream in(env);
  for (std::string setting; in >> setting;) {
    const size_t eq = setting.find('=');
    settings[setting.substr(0, eq)] = setting.substr(eq + 1);
  }
  return settings;
}

class PageCoderIdentity : public ::testing::TestWithParam<CoderCase> {};

TEST_P(PageCoderIdentity, CodedPagesAreTheImagesTheFilterSends) {
  const CoderCase& c = GetParam();
  TempDir dir;
  // The raster the test converter writes, and the job stream the filter makes of it.
  FilterCall convert;
  convert.program = QP_FAKE_CONVERTER;
  convert.args = jobArgs("1", c.options);
  convert.args.push_back("document.pdf");
  convert.env = settingsOf(c.env);
  const FilterRun raster = runFilter(convert);
  ASSERT_FALSE(raster.out.empty());
  writeFile(dir.file("pages.ras"), raster.out);

  FilterCall job;
  job.args = jobArgs("1", c.options);
  job.env = settingsOf(c.env);
  // Makes the filter run the test converter, with the settings that wrote pages.ras above.
  job.env["CUPS_SERVERBIN"] = fakeServerBin(dir);
  job.env["DEVICE_URI"] = "socket://printer.test";
  job.env["PPD"] = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  job.input = "%PDF-1.4\n";
  const FilterRun run = runFilter(job);
  ASSERT_EQ(run.status, c.status) << run.err;

  const int fd = open(dir.file("pages.ras").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  cups_raster_t* stream = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  ASSERT_TRUE(cupsRasterReadHeader2(stream, &header));
  // The job's settings from the first page, as the filter resolves them.
  const PpdHandle ppd = openPpd(job.env["PPD"].c_str());
  JobSetting settings{};
  // A copy, because the loop below still needs `header` as read to code page 1.
  cups_page_header2_t first = header;
  initializeJobSetting(&settings, &first, c.options, ppd.get());
  // The global points at a local from here on, so it is cleared at the end, before `settings` is
  // released.
  jobsetting = &settings;
  PageCoder coder;
  // Set up once, from the first page: later pages of other sizes go through the same band layout.
  setUpPageCoder(&coder, jobBandLayout(&first, settings), settings.mirror == 2);
  EXPECT_EQ(settings.mirror == 2, c.mirror);
  size_t position = 0;
  int pages = 0;
  bool more = true;
  while (more) {
    std::vector<std::vector<uint8_t>> images;
    const uint32_t rows = header.cupsHeight;
    // The order matters: the next header follows the page's last row in the stream, so it is read
    // only when all rows were. A short page ends the loop, but its images are still compared
    // below.
    more = codeRasterPage(&coder, stream, header, &images).rowsRead == rows &&
           cupsRasterReadHeader2(stream, &header);
    std::string page;
    for (const std::vector<uint8_t>& image : images) page.append(image.begin(), image.end());
    ASSERT_FALSE(page.empty());
    // The page's images must stand back to back. Searching from the end of the previous match
    // enforces page order and keeps two equal pages from matching the same bytes.
    const size_t found = run.out.find(page, position);
    ASSERT_NE(found, std::string::npos) << "page " << pages + 1;
    position = found + page.size();
    pages++;
  }
  // A missing key reads as an empty string, which selects FAKE_PAGES. RasterEndsWithinAPage has
  // FAKE_PAGES=3 and FAKE_SHORT_PAGE=2, so 2 pages are expected: the whole one and the cut one.
  EXPECT_EQ(pages, std::stoi(settingsOf(c.env)["FAKE_SHORT_PAGE"].empty()
                                 ? settingsOf(c.env)["FAKE_PAGES"]
                                 : settingsOf(c.env)["FAKE_SHORT_PAGE"]));
  cupsRasterClose(stream);
  close(fd);
  jobsetting = nullptr;
  releaseJobSetting(&settings);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rasters, PageCoderIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
