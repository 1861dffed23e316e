// SPDX-License-Identifier: Apache-2.0
// What the spooler shows of a job while it prints: an "INFO: " line as each page starts, live
// or replayed, and the job's progress as "ATTR: job-media-progress=N", the share of the job's
// pages started so far in percent, 100 once the job is complete. A page's lines are made as the
// page is coded and written once the printer begins to receive it.
#pragma once

#include <string>

// The job's page counts, kept by the page loop and the copies.
struct JobProgress {
  int documentPages;  // pages the document says it has; 0 when it does not say
  int copiesPerPage;  // times the filter prints each page: its uncollated copies, else 1
  int pagesTotal;     // pages the job prints; 0 when unknown
  int pagesStarted;   // live and replayed pages started so far
  int livePages;      // live pages started so far
  int lastPercent;    // the last progress reported; -1 before the first
};

// The progress of the job being printed.
extern JobProgress jobProgress;

// The progress record of a job of `documentPages` pages (0: unknown) of which the filter prints
// every page `copiesPerPage` times; a banner prints only its first page.
JobProgress beginProgress(int documentPages, int copiesPerPage, bool bannerPage);
// At the start of each live page: its lines, to follow its "PAGE: " line.
std::string progressLivePageStarts(JobProgress* progress);
// At the start of each replayed page: `page` is the live page it repeats (from 1), `copy` the
// copy it is (2 for the first replay). White backs are not pages of the document and are not
// reported. Returns the page's lines.
std::string progressReplayedPageStarts(JobProgress* progress, int page, int copy);
// Writes the 100 once the job's last byte is with the printer.
void progressJobEnds(JobProgress* progress);
