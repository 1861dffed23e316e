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
  int fd;           // open for reading and writing, close-on-exec; -1 once closed or not written
  PageRange pages;  // the pages of the whole document it holds
  int error = 0;    // why it was not written (errno: ENOSPC for a full file system), else 0
};

// A PDF document as QPDF read it once, kept to cut page ranges from: reading a long document
// costs far more than writing a range of it, and every converter's range comes from this one
// reading. One thread at a time uses it.
struct ReadDocument;
struct ReadDocumentRelease {
  void operator()(ReadDocument* document) const;
};
using ReadDocumentHandle = std::unique_ptr<ReadDocument, ReadDocumentRelease>;

// One range of `document` as a file of its own, written from its own pages alone: its cost grows
// with the range, not with the document. Its descriptor is -1, and `error` says why, when it is
// not written whole: a range outside the document or no document (EINVAL), a file that cannot be
// made or written (its errno), an object the range needs that QPDF cannot read (EIO). The
// document is the same before and after.
RangeFile writeRangeFile(ReadDocument* document, const PageRange& range);

// True when a range file can be made and written in the temporary directory; where none can, the
// document is rendered whole.
bool rangeFilesCanBeMade();

// Closes every range file still open; the files are gone once their converters end too.
void closeRangeFiles(std::vector<RangeFile>* files);

// What one reading of a PDF document with QPDF tells.
struct DocumentSurvey {
  int pages = 0;                // 0 when QPDF cannot read the document
  PageExtent largest{0, 0};     // its largest page (by area, rotation taken into account)
  bool warned = false;          // QPDF read it, but only with warnings
  bool splittable = false;      // QPDF reads it as it stands, without a warning: it can be cut
  std::string failure;          // QPDF's reason when it cannot read the document at all
  ReadDocumentHandle document;  // what QPDF read, to cut ranges from; set when splittable
};

// Reads the document once as it stands; a document that QPDF can read only by rebuilding its
// cross-reference table is read again so, for its page count, and is not splittable. Nor is one
// whose objects QPDF reads only with warnings: its range files could differ from the whole.
DocumentSurvey surveyDocument(const char* path);
