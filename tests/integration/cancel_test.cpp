// SPDX-License-Identifier: Apache-2.0
// A cancel on a slow printer: the printer gets the rest of the page it is on, the job's end and
// nothing more; the spooler hears of each page when the printer begins to receive it, and the
// filter holds only a few pages ahead of the printer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"
#include "tests/support/streambytes.h"

namespace {

const std::string kClosedSession = "\x49\x42" + kJobTrailer;
const std::string kXlStart = "@PJL ENTER LANGUAGE=PCLXL\n";

// Pages of about 1 MB of coded data each (noisy grey photographs), converted by the test
// converter of `serverBin`.
FilterCall photoJob(const std::string& serverBin, int pages) {
  FilterCall call;
  call.args = jobArgs();
  call.env = {{"CUPS_SERVERBIN", serverBin},
              {"DEVICE_URI", "socket://printer.test"},
              {"FAKE_PAGES", std::to_string(pages)},
              {"FAKE_WIDTH", "1000"},
              {"FAKE_HEIGHT", "1000"},
              {"FAKE_PATTERN", "photo"}};
  call.input = "%PDF-1.4\n";
  return call;
}

// Where each page starts in the job stream: the byte after the element before its set-up (the
// vendor comment, or the page end before it).
std::vector<size_t> pageStarts(const DecodedJob& job) {
  std::vector<size_t> starts;
  const auto& operators = job.stream.operators;
  for (const Page& page : job.pages)
    for (size_t i = 1; i < operators.size(); i++)
      if (operators[i].offset == page.offset) starts.push_back(operators[i - 1].offset + 1);
  return starts;
}

TEST(Cancel, SlowPrinterGetsTheRestOfItsPageAndTheEndOfTheJob) {
  constexpr int kPages = 12;
  constexpr int kPipeBytes = 16384;
  TempDir dir;
  const std::string serverBin = fakeServerBin(dir);
  const FilterRun full = runFilter(photoJob(serverBin, kPages));
  ASSERT_EQ(full.status, 0) << full.err;
  const auto fullJob = decodeJob(full.out);
  ASSERT_TRUE(fullJob->ok) << fullJob->error;
  const std::vector<size_t> starts = pageStarts(*fullJob);
  ASSERT_EQ(starts.size(), size_t{kPages});
  const size_t pageBytes = starts[2] - starts[1];
  ASSERT_GT(pageBytes, 500000u);
  // What the filter may have coded by the cancel: the printer's page 2, pages 3 and 4 held
  // behind it, and the start of page 5, which waited for the printer and is given up.
  const FilterRun fivePages = runFilter(photoJob(serverBin, 5));
  ASSERT_EQ(fivePages.status, 0) << fivePages.err;
  FilterCall slow = photoJob(serverBin, kPages);
  slow.outputPipeBytes = kPipeBytes;
  slow.outputBytesPerSecond = 500000;
  // Well into page 2 at the printer, and far from page 3.
  slow.signalWhen = [&](const FilterRun& soFar) { return soFar.out.size() > starts[1] + 65536; };
  const FilterRun run = runFilter(slow);
  ASSERT_EQ(run.status, 0) << run.err;

  // The same bytes as the whole job up to the end of page 2, then the end of the job.
  const size_t fullXl = full.out.find(kXlStart), runXl = run.out.find(kXlStart);
  ASSERT_NE(runXl, std::string::npos);
  EXPECT_TRUE(run.out.substr(runXl) == full.out.substr(fullXl, starts[2] - fullXl) + kClosedSession)
      << run.out.size() - runXl << " bytes of PCL XL; page 3 starts at " << starts[2] - fullXl;

  // The spooler hears of pages 1 and 2 as the printer begins them, and never of page 3.
  const size_t shift = runXl - fullXl;  // the job's time stamp may differ in length
  std::vector<std::string> pages;
  size_t pagesCoded = 0;
  for (const auto& [line, outputRead] : run.errLines) {
    if (line == "MAIN:START PAGE") {
      // A page is coded only while fewer than two wait for the printer.
      if (++pagesCoded > 2 && pagesCoded < 5) {
        EXPECT_GE(outputRead + kPipeBytes, starts[pagesCoded - 3] + shift)
            << "page " << pagesCoded << " was coded before the printer began page "
            << pagesCoded - 2;
      }
    }
    if (line.rfind("PAGE: ", 0) != 0) continue;
    pages.push_back(line);
    const size_t page = pages.size();
    ASSERT_LE(page, 2u) << line;
    EXPECT_GE(outputRead + kPipeBytes, starts[page - 1] + shift)
        << line << " came before the printer began the page";
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1"}));
  EXPECT_LE(pagesCoded, 5u);
  EXPECT_EQ(run.err.find("INFO: Printing page 3"), std::string::npos);
  EXPECT_EQ(run.err.find("job-media-progress=100"), std::string::npos);

  // Memory follows what was coded, not the length of the job: no more than a fast job of those
  // five pages (and a page's worth for the pages' other buffers).
  EXPECT_LE(run.peakKilobytes, fivePages.peakKilobytes + static_cast<long>(2 * pageBytes / 1024))
      << "five pages: " << fivePages.peakKilobytes << " kB; a page codes into " << pageBytes
      << " bytes";
}

// The spooler still feeding the document: a cancel stops the copy at once, removes it and ends
// the filter before anything is converted or sent.
TEST(Cancel, DuringTheCopyOfStandardInputEndsTheFilterAtOnce) {
  TempDir dir;
  FilterCall call = photoJob(fakeServerBin(dir), 1);
  call.env["TMPDIR"] = dir.path();
  call.env["FAKE_ARGS_FILE"] = dir.file("args");
  call.holdInputOpen = true;
  call.signalWhen = [](const FilterRun& soFar) {
    return soFar.err.find("copying to temp print file") != std::string::npos;
  };
  const auto started = std::chrono::steady_clock::now();
  const FilterRun run = runFilter(call);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("DEBUG: quillpress - copying to temp print file"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("args"))) << "the converter ran";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "filter") << "left behind: " << entry.path();
}

}  // namespace
