// SPDX-License-Identifier: Apache-2.0
// Job options and PPD defaults reach the printer's PJL job header through the real converter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/filterrun.h"

namespace {

std::string pjlHeader(const std::string& out) {
  const std::string enter = "@PJL ENTER LANGUAGE=PCLXL\n";
  const size_t end = out.find(enter);
  return end == std::string::npos ? "" : out.substr(0, end + enter.size());
}

FilterRun printFixture(const std::string& ppd, const std::string& options) {
  FilterCall call;
  call.args = jobArgs("1", options);
  call.args.push_back(std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-1page.pdf");
  call.env = {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/" + ppd},
              {"DEVICE_URI", "socket://printer.test"}};
  return runFilter(call);
}

class RealConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/lib/cups/filter/pdftoraster", X_OK) != 0) GTEST_SKIP() << "no pdftoraster";
  }
};

TEST_F(RealConverter, JobOptionsReachThePjlHeader) {
  const FilterRun run =
      printFixture("kavro-contone-color.ppd",
                   "ColorModel=Gray Resolution=1200dpi Duplex=DuplexTumble TonerSave=On");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string pjl = pjlHeader(run.out);
  for (const char* line : {"@PJL SET LCOLORMODEL=BLACK\n", "@PJL SET RESOLUTION=1200\n",
                           "@PJL SET DUPLEX=ON\n", "@PJL SET BINDING=SHORTEDGE\n",
                           "@PJL SET ECONOMODE=ON\n", "@PJL SET LCTPREFERENCE=IMAGE\n"})
    EXPECT_NE(pjl.find(line), std::string::npos) << line << pjl;
}

TEST_F(RealConverter, PpdDefaultsFillTheHeaderWithoutOptions) {
  const FilterRun run = printFixture("kavro-contone-color.ppd", "Resolution=300dpi");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string pjl = pjlHeader(run.out);
  for (const char* line :
       {"@PJL SET LCOLORMODEL=CMYK\n", "@PJL SET DUPLEX=OFF\n", "@PJL SET LCOLLATION=OFF\n",
        "@PJL SET LPAGEMODE=NORMAL\n", "@PJL SET ECONOMODE=OFF\n", "@PJL SET RESOLUTION=300\n"})
    EXPECT_NE(pjl.find(line), std::string::npos) << line << pjl;
  EXPECT_EQ(pjl.find("BINDING"), std::string::npos);
}

}  // namespace
