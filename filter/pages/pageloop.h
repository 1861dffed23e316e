// SPDX-License-Identifier: Apache-2.0
// The page loop: every page of the job in document order, each sent whole to the printer with
// the filter's copies of it.
#pragma once

struct PageSource;

// Prints every page `source` gives (and the filter's copies of it), starting with the page whose
// header has been read into the page header record. `documentPages` is the page count the
// document states (0 when it states none), for the job's progress.
void runPageLoop(PageSource* source, bool bannerPage, int documentPages);
