// SPDX-License-Identifier: Apache-2.0
// Progress as the spooler shows it: the page lines and job-media-progress of live and replayed
// pages, and the document's page count they rest on.
#include "filter/pages/progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "filter/input/documentsplit.h"
#include "tests/support/capture.h"
#include "tests/support/filterrun.h"

namespace {

const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";

// The lines the progress functions give for a job, run by `pages` against a fresh record and
// followed by the job's end.
std::string progressText(int documentPages, int copies, bool banner,
                         const std::function<std::string(JobProgress*)>& pages) {
  JobProgress progress = beginProgress(documentPages, copies, banner);
  std::string text = pages(&progress);
  FdCapture err;
  progressJobEnds(&progress);
  return text + err.finish();
}

TEST(Progress, LivePagesCountTowardsTheDocumentsPages) {
  const auto threePages = [](JobProgress* p) {
    std::string text;
    for (int page = 1; page <= 3; page++) text += progressLivePageStarts(p);
    return text;
  };
  EXPECT_EQ(progressText(3, 1, false, threePages),
            "INFO: Printing page 1 of 3\nATTR: job-media-progress=0\n"
            "INFO: Printing page 2 of 3\nATTR: job-media-progress=33\n"
            "INFO: Printing page 3 of 3\nATTR: job-media-progress=66\n"
            "ATTR: job-media-progress=100\n");
  // A document that does not say how many pages it has: page numbers, and 100 at the end.
  EXPECT_EQ(progressText(0, 1, false, threePages),
            "INFO: Printing page 1\nINFO: Printing page 2\nINFO: Printing page 3\n"
            "ATTR: job-media-progress=100\n");
  // More pages than the document said: no "of", and no 100 before the end.
  EXPECT_EQ(progressText(2, 1, false, threePages),
            "INFO: Printing page 1 of 2\nATTR: job-media-progress=0\n"
            "INFO: Printing page 2 of 2\nATTR: job-media-progress=50\n"
            "INFO: Printing page 3\nATTR: job-media-progress=99\n"
            "ATTR: job-media-progress=100\n");
  // A banner prints its first page only.
  EXPECT_EQ(progressText(4, 1, true, [](JobProgress* p) { return progressLivePageStarts(p); }),
            "INFO: Printing page 1 of 4\nATTR: job-media-progress=0\n"
            "ATTR: job-media-progress=100\n");
}

TEST(Progress, ReplayedCopiesCountAsPagesOfTheJob) {
  // Two pages, two uncollated copies: 1 1 2 2.
  const std::string text = progressText(2, 2, false, [](JobProgress* p) {
    std::string lines;
    for (int page = 1; page <= 2; page++) {
      lines += progressLivePageStarts(p);
      lines += progressReplayedPageStarts(p, p->livePages, 2);
    }
    return lines;
  });
  EXPECT_EQ(text,
            "INFO: Printing page 1 of 2, copy 1 of 2\nATTR: job-media-progress=0\n"
            "INFO: Printing page 1 of 2, copy 2 of 2\nATTR: job-media-progress=25\n"
            "INFO: Printing page 2 of 2, copy 1 of 2\nATTR: job-media-progress=50\n"
            "INFO: Printing page 2 of 2, copy 2 of 2\nATTR: job-media-progress=75\n"
            "ATTR: job-media-progress=100\n");
}

TEST(Progress, PageCountIsReadFromTheDocument) {
  EXPECT_EQ(surveyDocument((kFixtures + "letter-1page.pdf").c_str()).pages, 1);
  EXPECT_EQ(surveyDocument((kFixtures + "letter-3pages.pdf").c_str()).pages, 3);
  EXPECT_EQ(surveyDocument((kFixtures + "letter-5pages.pdf").c_str()).pages, 5);
  // Not a document, or none at all: the count is unknown, and nothing is written.
  TempDir dir;
  writeFile(dir.file("cut.pdf"), "%PDF-1.4\n1 0 obj\n<<");
  writeFile(dir.file("empty.pdf"), "");
  FdCapture err;
  EXPECT_EQ(surveyDocument(dir.file("cut.pdf").c_str()).pages, 0);
  EXPECT_EQ(surveyDocument(dir.file("empty.pdf").c_str()).pages, 0);
  EXPECT_EQ(surveyDocument(dir.file("missing.pdf").c_str()).pages, 0);
  EXPECT_EQ(surveyDocument(nullptr).pages, 0);
  EXPECT_EQ(err.finish(), "");
}

}  // namespace
