// SPDX-License-Identifier: Apache-2.0
#include "filter/pages/progress.h"

#include <algorithm>
#include <cstdio>

JobProgress jobProgress{};

namespace {

// The share of pages done before this one; below 100 until the job ends, also when the
// document had fewer pages than it said.
std::string pagesDone(JobProgress* p) {
  if (p->pagesTotal <= 0) return "";
  const int percent = std::min(99, 100 * (p->pagesStarted - 1) / p->pagesTotal);
  if (percent == p->lastPercent) return "";
  p->lastPercent = percent;
  return "ATTR: job-media-progress=" + std::to_string(percent) + "\n";
}

// " of N" when the document says how many pages it has and the page is among them.
std::string pageLine(const JobProgress& p, int page, int copy) {
  char ofPages[32] = "";
  if (p.documentPages > 0 && page <= p.documentPages)
    std::snprintf(ofPages, sizeof ofPages, " of %d", p.documentPages);
  char line[128];
  if (p.copiesPerPage > 1)
    std::snprintf(line, sizeof line, "INFO: Printing page %d%s, copy %d of %d\n", page, ofPages,
                  copy, p.copiesPerPage);
  else
    std::snprintf(line, sizeof line, "INFO: Printing page %d%s\n", page, ofPages);
  return line;
}

}  // namespace

JobProgress beginProgress(int documentPages, int copiesPerPage, bool bannerPage) {
  JobProgress p{};
  p.documentPages = std::max(documentPages, 0);
  p.copiesPerPage = std::max(copiesPerPage, 1);
  const int pages = bannerPage ? std::min(p.documentPages, 1) : p.documentPages;
  p.pagesTotal = pages * p.copiesPerPage;
  p.lastPercent = -1;
  return p;
}

std::string progressLivePageStarts(JobProgress* p) {
  p->livePages++;
  p->pagesStarted++;
  const std::string line = pageLine(*p, p->livePages, 1);
  return line + pagesDone(p);
}

std::string progressReplayedPageStarts(JobProgress* p, int page, int copy) {
  p->pagesStarted++;
  const std::string line = pageLine(*p, page, copy);
  return line + pagesDone(p);
}

void progressJobEnds(JobProgress* p) {
  p->lastPercent = 100;
  std::fputs("ATTR: job-media-progress=100\n", stderr);
}
