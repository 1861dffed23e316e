// SPDX-License-Identifier: Apache-2.0
// The document copy cut into page ranges with QPDF, one file a range, so that several converters
// can render one document at once. The range files have no name: each is an unlinked temporary
// file that lives while a descriptor of it is open, so none outlives the job, however it ends.
// A converter opens its range as /dev/fd/N from the descriptor it inherits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter/input/converterplan.h"

// One range of the document as a PDF document of its own.
struct RangeFile {
  int fd;           // open for reading and writing, close-on-exec; -1 once closed
  PageRange pages;  // the pages of the whole document it holds
};

// A PDF document as QPDF read it once, kept to cut page ranges from: reading a long document
// costs far more than writing a range of it, and every converter's range comes from this one
// reading. One thread at a time uses it.
struct ReadDocument;
struct ReadDocumentRelease {
  void operator()(ReadDocument* document) const;
};
using ReadDocumentHandle = std::unique_ptr<ReadDocument, ReadDocumentRelease>;

// Writes one file for each of `ranges` (in their order) from the PDF document at `path`, read
// once. The result is empty when the document cannot be split exactly: QPDF cannot read it as it
// stands (damaged so that its cross-reference table would have to be rebuilt, encrypted with a
// user password, not a PDF document), its page count is not the ranges' total, or a file cannot
// be written. Such a document is rendered whole.
std::vector<RangeFile> splitDocument(const char* path, const std::vector<PageRange>& ranges);

// One range of `document`; its descriptor is -1 when it cannot be written exactly, as above.
// The document is the same before and after.
RangeFile writeRangeFile(ReadDocument* document, const PageRange& range);

// Closes every range file still open; the files are gone once their converters end too.
void closeRangeFiles(std::vector<RangeFile>* files);

// What one reading of a PDF document with QPDF tells.
struct DocumentSurvey {
  int pages = 0;                // 0 when QPDF cannot read the document
  PageExtent largest{0, 0};     // its largest page (by area, rotation taken into account)
  bool splittable = false;      // QPDF reads it as it stands: it can be cut into page ranges
  std::string failure;          // QPDF's reason when it cannot read the document at all
  ReadDocumentHandle document;  // what QPDF read, to cut ranges from; set when splittable
};

// Reads the document once as it stands; a document that QPDF can read only by rebuilding its
// cross-reference table is read again so, for its page count, and is not splittable.
DocumentSurvey surveyDocument(const char* path);

// The document's largest page, {0, 0} when QPDF cannot read the document.
PageExtent largestPage(const char* path);
