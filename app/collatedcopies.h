// SPDX-License-Identifier: Apache-2.0
// Collated copies of a PDF document as the spooler lays them out for the filter: the whole
// document copy after copy, in one job, so the printer receives one job with LCOLLATION=ON.
#pragma once

#include <string>

// The pages of a document a job asks for (page-ranges), counted from 1.
struct PageRange {
  int first = 1;
  int last = 1 << 30;
  bool all() const { return first == 1 && last == 1 << 30; }
};

// Writes `copies` copies of the pages `range` of the PDF `source` into `target`. Printing
// two-sided, a copy of an odd number of pages is followed by a white page, so that the next
// copy starts on a sheet of its own. False with `error` when the document cannot be read or
// written or the range holds none of its pages.
bool writeCollatedCopies(const std::string& source, const std::string& target, int copies,
                         bool twoSided, PageRange range, std::string* error);
