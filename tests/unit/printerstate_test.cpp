// SPDX-License-Identifier: Apache-2.0
// The printer's conditions as "STATE: " lines: which condition an alert names, and that each
// condition starts and ends exactly once as the printer's replies change.
#include "hdc/printerstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds printer alerts in memory, then checks the reason each one maps to and the lines that a
// change of conditions writes to stderr. An Alert holds its one detail record and points its info
// at it, so it must outlive every use of that info, and a copied Alert would still point at the
// original's detail. The second test carries one PrinterState through a fixed run of reports: each
// expected text is the difference from the call before, so the order matters.
struct Alert {
  PSSDALERTDETAIL detail{};
  PSSDALERTINFO info{};
  Alert(const char* category, const char* text) {
    std::snprintf(info.text_1_4_9, sizeof info.text_1_4_9, "%s", category);
    std::snprintf(detail.text, sizeof detail.text, "%s", text);
    info.detailCount = 1;
    info.details = &detail;
  }
};

// Where the category is empty the text alone has to decide, and a text that matches none of the
// conditions gives "other".
TEST(PrinterState, EachAlertNamesOneCondition) {
  const struct {
    const char *category, *text, *reason;
  } cases[] = {
      {"Jam", "Paper jam in tray 2", "media-jam"},
      {"", "Replace the black toner", "toner-empty"},
      {"Toner", "Black toner low", "toner-low"},
      {"", "Front cover open", "cover-open"},
      {"", "Rear door open", "door-open"},
      {"", "Tray 2 missing", "input-tray-missing"},
      {"", "Out of paper in tray 1", "media-empty"},
      {"", "Load paper in the manual feeder", "media-needed"},
      {"", "Waste toner box full", "marker-waste-full"},
      {"", "Printer offline", "offline"},
      {"", "Fuser error 50.1", "other"},
  };
  for (const auto& c : cases) {
    Alert alert(c.category, c.text);
    EXPECT_STREQ(stateReasonForAlert(alert.info), c.reason) << c.text;
  }
}

TEST(PrinterState, ConditionsStartAndEndOnceAsTheRepliesChange) {
  Alert jam("Jam", "Paper jam in tray 2");
  Alert toner("", "Replace the black toner");
  PSSDALERTINFO both[] = {jam.info, toner.info};
  PrinterState state;
  auto linesOf = [&](auto change) {
    testing::internal::CaptureStderr();
    change();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(linesOf([&] { reportPrinterState(state, &jam.info, 1, true); }), "STATE: +media-jam\n");
  EXPECT_EQ(linesOf([&] { reportPrinterState(state, &jam.info, 1, true); }), "")
      << "a condition still reported is not repeated";
  EXPECT_EQ(linesOf([&] { reportPrinterState(state, both, 2, true); }), "STATE: +toner-empty\n");
  EXPECT_EQ(linesOf([&] { reportPrinterState(state, &toner.info, 1, true); }),
            "STATE: -media-jam\n");
  // The jam is passed in again, but with false the alerts are not counted: toner-empty ends and no
  // jam starts.
  EXPECT_EQ(linesOf([&] { reportPrinterState(state, &jam.info, 1, false); }),
            "STATE: -toner-empty\n")
      << "a reply that is not an error ends every condition";
  // Run outside linesOf because its own line is not compared; it gives the first clear a condition
  // to end.
  reportPrinterState(state, &jam.info, 1, true);
  EXPECT_EQ(linesOf([&] { clearPrinterState(state); }), "STATE: -media-jam\n");
  EXPECT_EQ(linesOf([&] { clearPrinterState(state); }), "");
}

}  // namespace
