// SPDX-License-Identifier: Apache-2.0
// The page pipeline: however many threads code the bands, the printer gets the same bytes and
// the spooler the same messages; a page of no bands ends like any other.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"

namespace {

// Runs the filter on generated pages with `threads` coding threads, under a time limit.
FilterRun printFake(const std::map<std::string, std::string>& fakeEnv, const std::string& copies,
                    const std::string& threads) {
  TempDir dir;
  FilterCall call;
  call.program = "/usr/bin/timeout";
  call.args = {"-k", "5", "60", QP_FILTER_PATH};
  for (const std::string& arg : jobArgs(copies)) call.args.push_back(arg);
  call.env = fakeEnv;
  call.env["CUPS_SERVERBIN"] = fakeServerBin(dir);
  call.env["QUILLPRESS_THREADS"] = threads;
  call.input = "%PDF-1.4\n";
  return runFilter(call);
}

// Drops the lines that differ from run to run: the job's time stamp and the document copy's
// name.
std::string withoutRunLines(const std::string& text, const std::string& marker) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.find(marker) == std::string::npos) kept += line;
    start = end;
  }
  return kept;
}

// The lines written as the printer begins each page ("PAGE: ", "INFO: ", "ATTR: "), in order,
// and apart from them the rest of the text without its line breaks: the page lines fall between
// the other lines wherever the printer happens to be, and a diagnostic text without a line feed
// is ended where one of them falls.
std::pair<std::string, std::string> printerPacedLines(const std::string& text) {
  std::string paced, rest;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PAGE: ", 0) == 0 || line.rfind("INFO: ", 0) == 0 ||
        line.rfind("ATTR: ", 0) == 0)
      paced += line + "\n";
    else
      rest += line;
  }
  return {paced, rest};
}

struct JobCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* copies;
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

const JobCase kJobs[] = {
    // 75 bands: images of 32, 32 and 11 bands.
    {"GreyTallPages", {{"FAKE_PAGES", "2"}, {"FAKE_WIDTH", "200"}, {"FAKE_HEIGHT", "600"}}, "1"},
    {"ColourPagesOfTwoSizes",
     {{"FAKE_PAGES", "3"},
      {"FAKE_COLOR", "1"},
      {"FAKE_WIDTHS", "160,96"},
      {"FAKE_HEIGHTS", "300,90"}},
     "1"},
    // Marked and nearly white bands in turn, between white and photograph pages: a nearly white
    // band goes to a coding thread while one is awake and is coded by the page loop while all
    // sleep.
    {"StripedAndNearlyWhitePages",
     {{"FAKE_PAGES", "3"},
      {"FAKE_COLOR", "1"},
      {"FAKE_WIDTH", "1024"},
      {"FAKE_HEIGHT", "640"},
      {"FAKE_PATTERN", "striped,white,photo"}},
     "1"},
    // Replayed sheets and white backs.
    {"ColourDuplexCopiesOfAnOddDocument",
     {{"FAKE_PAGES", "3"}, {"FAKE_COLOR", "1"}, {"FAKE_HEIGHT", "520"}, {"FAKE_DUPLEX", "1"}},
     "3"},
};

class ThreadCounts : public ::testing::TestWithParam<JobCase> {};

TEST_P(ThreadCounts, EveryThreadCountSendsTheSameStream) {
  const JobCase& c = GetParam();
  const FilterRun one = printFake(c.env, c.copies, "1");
  ASSERT_EQ(one.status, 0) << one.err;
  const auto job = decodeJob(one.out);
  ASSERT_TRUE(job->ok) << job->error;
  for (const char* threads : {"2", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const FilterRun many = printFake(c.env, c.copies, threads);
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_TRUE(withoutRunLines(many.out, "@PJL SET FDATETIME=") ==
                withoutRunLines(one.out, "@PJL SET FDATETIME="));
    EXPECT_EQ(printerPacedLines(withoutRunLines(many.err, "copying to temp print file")),
              printerPacedLines(withoutRunLines(one.err, "copying to temp print file")));
  }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, ThreadCounts, ::testing::ValuesIn(kJobs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, ReplayedCopiesAreTheLivePageByteForByte) {
  const FilterRun run =
      printFake({{"FAKE_PAGES", "2"}, {"FAKE_COLOR", "1"}, {"FAKE_HEIGHT", "300"}}, "3", "8");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  ASSERT_EQ(job->pages.size(), 6u);
  // From one BeginPage to the next: the page, its end and the next page's set-up.
  const auto pageBytes = [&](size_t i) {
    return run.out.substr(job->pages[i].offset, job->pages[i + 1].offset - job->pages[i].offset);
  };
  EXPECT_TRUE(pageBytes(0) == pageBytes(1));
  EXPECT_TRUE(pageBytes(3) == pageBytes(4));
  EXPECT_FALSE(pageBytes(2) == pageBytes(3)) << "the next page differs";
}

TEST(Pipeline, PageOfNoBandsEndsTheJob) {
  // A height that rounds up past 2^32 would give a page of 0 rows: the page is refused and the
  // job still ends, closed, instead of waiting for bands that never come.
  const FilterRun run = printFake({{"FAKE_HEIGHT", "-3"}, {"FAKE_DUPLEX", "1"}}, "2", "4");
  EXPECT_EQ(run.status, EINVAL) << run.err;
  EXPECT_NE(run.err.find("ERROR: Page 1 cannot be printed"), std::string::npos) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->pages.size(), 0u);
  ASSERT_FALSE(job->stream.trailer.empty());
  EXPECT_EQ(job->stream.trailer.front().text, "@PJL EOJ");
}

}  // namespace
