// SPDX-License-Identifier: Apache-2.0
// Copies made by the filter: the order of the printed pages for uncollated, collated and duplex
// copies with their white backs, what a replayed page describes, and the end of a job that is
// terminated between pages. Every generated page is different, so each decoded page is matched
// to the document page it shows (0 stands for a white page).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"

namespace {

constexpr uint16_t kAttrMediaType = 0x27;
constexpr int W = 0;  // a white page

struct FakeJob {
  FilterRun run;
  std::unique_ptr<const DecodedJob> job;
};

// Prints a generated document of `pages` grey pages of 64 x 40 through the test converter.
FakeJob printFake(int pages, const std::string& copies, const std::string& options,
                  std::map<std::string, std::string> env = {},
                  std::function<bool(const FilterRun&)> signalWhen = {}) {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs(copies, options);
  env["CUPS_SERVERBIN"] = fakeServerBin(dir);
  env["FAKE_PAGES"] = std::to_string(pages);
  call.env = env;
  call.input = "%PDF-1.4\n";
  call.signalWhen = std::move(signalWhen);
  FakeJob result;
  result.run = runFilter(call);
  result.job = decodeJob(result.run.out);
  return result;
}

std::vector<FakeSize> defaultSizes(int pages) {
  return std::vector<FakeSize>(pages, FakeSize{64, 40});
}

std::vector<std::string> expectedPageLines(int pages, int numCopies) {
  std::vector<std::string> lines;
  for (int p = 1; p <= pages; p++)
    lines.push_back("PAGE: " + std::to_string(p) + " " + std::to_string(numCopies));
  return lines;
}

struct SequenceCase {
  const char* name;
  int pages;
  const char* copies;
  const char* options;
  bool duplex;
  std::vector<int> sent;  // document pages in the order printed
};

const SequenceCase kSequences[] = {
    {"SimplexUncollated", 3, "3", "", false, {1, 1, 1, 2, 2, 2, 3, 3, 3}},
    {"CollateFalseIsUncollated", 2, "2", "Collate=false", false, {1, 1, 2, 2}},
    {"DuplexEvenPages", 2, "3", "", true, {1, 2, 1, 2, 1, 2}},
    {"DuplexOddPagesTwoCopies", 3, "2", "", true, {1, 2, 1, 2, 3, W, 3}},
    {"DuplexOddPagesThreeCopies", 3, "3", "", true, {1, 2, 1, 2, 1, 2, 3, W, 3, W, 3}},
    {"DuplexOnePageTwoCopies", 1, "2", "", true, {1, W, 1}},
    {"DuplexOnePageOneCopy", 1, "1", "", true, {1}},
    {"Collated", 3, "3", "Collate=true", false, {1, 2, 3}},
    {"CollatedDuplex", 3, "2", "Collate=true", true, {1, 2, 3}},
    {"CopiesNotANumber", 3, "three", "", false, {1, 2, 3}},
    {"OneCopy", 2, "1", "", false, {1, 2}},
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class PageSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(PageSequence, PagesAreSentInSheetOrderWithOnePageLineEach) {
  const SequenceCase& c = GetParam();
  const FakeJob fake = printFake(c.pages, c.copies, c.options,
                                 {{"FAKE_DUPLEX", c.duplex ? "1" : "0"}, {"FAKE_COPIES", "7"}});
  ASSERT_EQ(fake.run.status, 0) << fake.run.err;
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  EXPECT_EQ(matchFakePages(*fake.job, defaultSizes(c.pages), false), c.sent);
  // Only live pages are counted, each with the header's copy count.
  EXPECT_EQ(pageLines(fake.run.err), expectedPageLines(c.pages, 7));
}

INSTANTIATE_TEST_SUITE_P(Copies, PageSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Copies, ColourPagesAreReplayedInColour) {
  // The colour printer's PPD makes the pages RGB pages.
  const FakeJob fake =
      printFake(2, "2", "",
                {{"FAKE_COLOR", "1"},
                 {"FAKE_DUPLEX", "1"},
                 {"PPD", std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd"}});
  ASSERT_EQ(fake.run.status, 0) << fake.run.err;
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  EXPECT_EQ(matchFakePages(*fake.job, defaultSizes(2), true), (std::vector<int>{1, 2, 1, 2}));
}

// Media type and print quality of every printed page, in order: the media type from the page
// set-up, the quality from the page set-up's diagnostic line.
struct PageLook {
  std::string mediaType;
  std::string quality;
  bool operator==(const PageLook&) const = default;
};

std::vector<PageLook> pageLooks(const FakeJob& fake) {
  const std::string marker = "PageOrigin for print quality - ";
  std::vector<PageLook> looks;
  size_t at = 0;
  for (const Page& page : fake.job->pages) {
    at = fake.run.err.find(marker, at);
    if (at == std::string::npos) break;
    at += marker.size();
    looks.push_back({attributeText(page.setup, kAttrMediaType),
                     fake.run.err.substr(at, fake.run.err.find(' ', at) - at)});
  }
  return looks;
}

TEST(Copies, ReplayedPagesDescribeTheirOwnPageHeader) {
  const std::map<std::string, std::string> env = {{"FAKE_MEDIATYPE", "Plain,Heavy,Labels"},
                                                  {"FAKE_OUTPUTTYPE", "Normal,DRAFT,Normal"}};
  const PageLook plain{"Plain", "Normal"}, heavy{"Heavy", "DRAFT"}, labels{"Labels", "Normal"};
  {
    const FakeJob fake = printFake(3, "2", "", env);
    ASSERT_TRUE(fake.job->ok) << fake.job->error;
    EXPECT_EQ(matchFakePages(*fake.job, defaultSizes(3), false),
              (std::vector<int>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(pageLooks(fake), (std::vector<PageLook>{plain, plain, heavy, heavy, labels, labels}));
  }
  {
    // Duplex: the sheet's copies come after its back was read, and the last page's copies
    // after the stream has ended; the white backs describe the page they belong to.
    std::map<std::string, std::string> duplexEnv = env;
    duplexEnv["FAKE_DUPLEX"] = "1";
    const FakeJob fake = printFake(3, "2", "", duplexEnv);
    ASSERT_TRUE(fake.job->ok) << fake.job->error;
    EXPECT_EQ(matchFakePages(*fake.job, defaultSizes(3), false),
              (std::vector<int>{1, 2, 1, 2, 3, W, 3}));
    EXPECT_EQ(pageLooks(fake),
              (std::vector<PageLook>{plain, heavy, plain, heavy, labels, labels, labels}));
  }
}

// The spooler's progress messages, in order: a page line as each live and replayed page starts
// (not for white backs), the job's progress as the share of its pages started before.
TEST(Copies, ProgressCountsLiveAndReplayedPages) {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs("2", "");
  // A document that says it has 3 pages, for the page lines; one converter, since the test
  // converter writes its pages whatever page range it is given.
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)},
              {"FAKE_PAGES", "3"},
              {"FAKE_DUPLEX", "1"},
              {"QUILLPRESS_CONVERTERS", "1"}};
  call.input = readFile(std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-3pages.pdf");
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> messages;
  std::stringstream lines(run.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("INFO: ", 0) == 0 || line.rfind("ATTR: ", 0) == 0) messages.push_back(line);
  // Printed 1 2 1 2 3 W 3.
  const std::vector<std::string> expected = {"INFO: Printing page 1 of 3, copy 1 of 2",
                                             "ATTR: job-media-progress=0",
                                             "INFO: Printing page 2 of 3, copy 1 of 2",
                                             "ATTR: job-media-progress=16",
                                             "INFO: Printing page 1 of 3, copy 2 of 2",
                                             "ATTR: job-media-progress=33",
                                             "INFO: Printing page 2 of 3, copy 2 of 2",
                                             "ATTR: job-media-progress=50",
                                             "INFO: Printing page 3 of 3, copy 1 of 2",
                                             "ATTR: job-media-progress=66",
                                             "INFO: Printing page 3 of 3, copy 2 of 2",
                                             "ATTR: job-media-progress=83",
                                             "ATTR: job-media-progress=100"};
  EXPECT_EQ(messages, expected) << run.err;
}

TEST(Copies, TerminationFinishesThePageBeingSentAndMakesNoFurtherCopy) {
  // The converter sends a page header every 400 ms; the signal comes as page 3 starts, while the
  // filter waits for page 4 before it makes page 3's copy.
  const FakeJob fake = printFake(
      5, "2", "", {{"FAKE_PAGE_DELAY_MS", "400"}},
      [](const FilterRun& soFar) { return soFar.err.find("PAGE: 3 ") != std::string::npos; });
  EXPECT_EQ(fake.run.status, 0) << fake.run.err;
  EXPECT_EQ(fake.run.signal, 0);
  ASSERT_TRUE(fake.job->ok) << fake.job->error;
  EXPECT_EQ(matchFakePages(*fake.job, defaultSizes(5), false), (std::vector<int>{1, 1, 2, 2, 3}));
  EXPECT_EQ(pageLines(fake.run.err), expectedPageLines(3, 1));
  // The PCL XL stream is closed and the trailer follows.
  const std::vector<XlOperator>& ops = fake.job->stream.operators;
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[ops.size() - 2].code, 0x49);  // CloseDataSource
  EXPECT_EQ(ops.back().code, 0x42);           // EndSession
  ASSERT_FALSE(fake.job->stream.trailer.empty());
  EXPECT_EQ(fake.job->stream.trailer.front().text, "@PJL EOJ");
  EXPECT_NE(fake.run.err.find("DEBUG: END MAIN\nDEBUG: IS terminated 1\n"), std::string::npos)
      << fake.run.err;
}

}  // namespace
