// SPDX-License-Identifier: Apache-2.0
// Job options and PPD defaults reach the printer's PJL job header, together with what the page
// header says (resolution, colour, duplex). The test converter writes the page header
// pdftoraster writes for the options (tests/unit/ppd_test.cpp holds the real converter to that).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"

namespace {

std::string pjlHeader(const std::string& out) {
  const std::string enter = "@PJL ENTER LANGUAGE=PCLXL\n";
  const size_t end = out.find(enter);
  return end == std::string::npos ? "" : out.substr(0, end + enter.size());
}

struct HeaderCase {
  const char* name;
  const char* options;
  std::map<std::string, std::string> page;  // the test converter's FAKE_* settings
  std::vector<const char*> lines;           // in the PJL header
  std::vector<const char*> absent;          // settings the PJL header does not name
};

const HeaderCase kCases[] = {
    {"JobOptions",
     "ColorModel=Gray Resolution=1200dpi Duplex=DuplexTumble TonerSave=On",
     {{"FAKE_RESOLUTION", "1200"}, {"FAKE_COLOR", "0"}, {"FAKE_DUPLEX", "1"}, {"FAKE_TUMBLE", "1"}},
     {"@PJL SET LCOLORMODEL=BLACK\n", "@PJL SET RESOLUTION=1200\n", "@PJL SET DUPLEX=ON\n",
      "@PJL SET BINDING=SHORTEDGE\n", "@PJL SET ECONOMODE=ON\n", "@PJL SET LCTPREFERENCE=IMAGE\n"},
     {}},
    {"PpdDefaultsWithoutOptions",
     "Resolution=300dpi",
     {{"FAKE_RESOLUTION", "300"}, {"FAKE_COLOR", "1"}},
     {"@PJL SET LCOLORMODEL=CMYK\n", "@PJL SET DUPLEX=OFF\n", "@PJL SET LCOLLATION=OFF\n",
      "@PJL SET LPAGEMODE=NORMAL\n", "@PJL SET ECONOMODE=OFF\n", "@PJL SET RESOLUTION=300\n"},
     {"BINDING"}},
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class JobHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JobHeader, OptionsPpdDefaultsAndPageHeaderReachThePjlHeader) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  FilterCall call;
  call.args = jobArgs("1", c.options);
  call.env = {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd"},
              {"DEVICE_URI", "socket://printer.test"},
              {"CUPS_SERVERBIN", fakeServerBin(dir)}};
  call.env.insert(c.page.begin(), c.page.end());
  call.input = "%PDF-1.4\n";
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string pjl = pjlHeader(run.out);
  for (const char* line : c.lines) EXPECT_NE(pjl.find(line), std::string::npos) << line << pjl;
  for (const char* setting : c.absent) EXPECT_EQ(pjl.find(setting), std::string::npos) << pjl;
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobHeader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
