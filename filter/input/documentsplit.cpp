// SPDX-License-Identifier: Apache-2.0
#include "filter/input/documentsplit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

namespace {

// A temporary file without a name, in the spooler's temporary directory. Where the file system
// cannot make one, a named file that is removed at once.
int unnamedTemporaryFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/quillpress-range-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

// The spooler's pdftopdf passes the job's copies and collation to the converter in comment lines
// at the start of the document ("%%PDFTOPDFNumCopies : 2"); every range file carries them on.
std::string spoolerComments(const char* path) {
  std::string comments;
  FILE* in = std::fopen(path, "rb");
  if (!in) return comments;
  char line[256];
  for (int n = 0; n < 32 && std::fgets(line, sizeof line, in); n++) {
    if (std::strncmp(line, "%%PDFTOPDF", 10) == 0) comments += line;
  }
  std::fclose(in);
  if (!comments.empty() && comments.back() == '\n') comments.pop_back();
  return comments;
}

}  // namespace

struct ReadDocument {
  std::string content;  // the file, when QPDF reads it from memory; held while QPDF lives
  QPDF qpdf;
  std::string path;
  std::string comments;  // the spooler's, for every range file
  // Its pages in order, once the first range is cut: every page then carries what it inherits.
  std::vector<QPDFPageObjectHelper> pages;
};

void ReadDocumentRelease::operator()(ReadDocument* document) const {
  delete document;
}

namespace {

// Documents up to this size are read into memory first: QPDF reads a file with a seek and a read
// for every entry of its cross-reference table, which for a long document costs several times
// what the reading itself does.
constexpr off_t kDocumentInMemoryBytes = off_t{64} << 20;

// The whole file at `path` into `content`; false when it is larger than kDocumentInMemoryBytes or
// cannot be read whole.
bool readWholeFile(const char* path, std::string* content) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
               status.st_size <= kDocumentInMemoryBytes;
  if (whole) {
    content->resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < content->size()) {
      const ssize_t n = read(fd, content->data() + done, content->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    whole = done == content->size();
  }
  close(fd);
  if (!whole) content->clear();
  return whole;
}

// The document at `path` as QPDF reads it; `recover` lets QPDF rebuild a damaged
// cross-reference table. Throws when QPDF cannot read it.
ReadDocumentHandle readDocument(const char* path, bool recover) {
  ReadDocumentHandle document(new ReadDocument);
  // Warnings are the converter's to report.
  document->qpdf.setSuppressWarnings(true);
  document->qpdf.setAttemptRecovery(recover);
  if (readWholeFile(path, &document->content)) {
    document->qpdf.processMemoryFile(path, document->content.data(), document->content.size());
  } else {
    document->qpdf.processFile(path);
  }
  document->path = path;
  document->comments = spoolerComments(path);
  return document;
}

// The pages outside `range` are taken out of `document` while it is written, and put back.
class RangeOnly {
 public:
  RangeOnly(ReadDocument* document, const PageRange& range)
      : helper_(document->qpdf), all_(document->pages) {
    for (int page = 1; page <= static_cast<int>(all_.size()); page++) {
      if (page < range.first || page >= range.first + range.count)
        helper_.removePage(all_[page - 1]);
    }
  }
  ~RangeOnly() {
    for (QPDFPageObjectHelper& page : helper_.getAllPages()) helper_.removePage(page);
    for (QPDFPageObjectHelper& page : all_) helper_.addPage(page, false);
  }

 private:
  QPDFPageDocumentHelper helper_;
  std::vector<QPDFPageObjectHelper>& all_;
};

// `range` of the document written into `fd`, its objects and streams copied as they are; false
// when the file cannot be written.
bool writeRange(ReadDocument* document, const PageRange& range, int fd) {
  if (document->pages.empty()) {
    document->qpdf.pushInheritedAttributesToPage();
    document->pages = QPDFPageDocumentHelper(document->qpdf).getAllPages();
  }
  const int pages = static_cast<int>(document->pages.size());
  if (range.first < 1 || range.count < 1 || range.first + range.count - 1 > pages) return false;
  const int copy = dup(fd);
  if (copy < 0) return false;
  FILE* out = fdopen(copy, "wb");
  if (!out) {
    close(copy);
    return false;
  }
  bool written = false;
  try {
    RangeOnly only(document, range);
    QPDFWriter writer(document->qpdf);
    writer.setOutputFile(document->path.c_str(), out, false);
    writer.setCompressStreams(false);
    if (!document->comments.empty()) writer.setExtraHeaderText(document->comments);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    written = true;
  } catch (const std::exception&) {
    // An object QPDF cannot read now that the range needs it.
  }
  written = std::fflush(out) == 0 && written;
  written = std::fclose(out) == 0 && written;
  return written;
}

}  // namespace

RangeFile writeRangeFile(ReadDocument* document, const PageRange& range) {
  RangeFile file{unnamedTemporaryFile(), range};
  if (file.fd < 0) return file;
  bool written = false;
  try {
    written = document && writeRange(document, range, file.fd);
  } catch (const std::exception&) {
    // QPDF refuses the document.
  }
  if (!written) {
    close(file.fd);
    file.fd = -1;
  }
  return file;
}

std::vector<RangeFile> splitDocument(const char* path, const std::vector<PageRange>& ranges) {
  int pages = 0;
  for (const PageRange& range : ranges) {
    if (range.first != pages + 1 || range.count < 1) return {};
    pages += range.count;
  }
  ReadDocumentHandle document;
  try {
    document = readDocument(path, false);
    if (static_cast<int>(QPDFPageDocumentHelper(document->qpdf).getAllPages().size()) != pages)
      return {};
  } catch (const std::exception&) {
    return {};
  }
  std::vector<RangeFile> files;
  for (const PageRange& range : ranges) {
    files.push_back(writeRangeFile(document.get(), range));
    if (files.back().fd < 0) {
      closeRangeFiles(&files);
      break;
    }
  }
  return files;
}

void closeRangeFiles(std::vector<RangeFile>* files) {
  for (RangeFile& file : *files) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
  }
  files->clear();
}

namespace {

// The pages of `document` and the largest of them into `survey`.
void measurePages(QPDF& document, DocumentSurvey* survey) {
  const std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(document).getAllPages();
  survey->pages = static_cast<int>(all.size());
  for (const QPDFPageObjectHelper& page : all) {
    const QPDFObjectHandle::Rectangle box =
        QPDFPageObjectHelper(page).getMediaBox(true).getArrayAsRectangle();
    double width = std::fabs(box.urx - box.llx);
    double height = std::fabs(box.ury - box.lly);
    QPDFObjectHandle rotate = QPDFPageObjectHelper(page).getAttribute("/Rotate", false);
    if (rotate.isInteger() && std::abs(rotate.getIntValue()) % 180 == 90) std::swap(width, height);
    if (width * height > survey->largest.widthPoints * survey->largest.heightPoints)
      survey->largest = {width, height};
  }
}

// Reads the document into `survey`; `recover` lets QPDF rebuild a damaged cross-reference table.
bool readSurvey(const char* path, bool recover, DocumentSurvey* survey) {
  *survey = {};
  try {
    ReadDocumentHandle document = readDocument(path, recover);
    measurePages(document->qpdf, survey);
    survey->document = std::move(document);
    return true;
  } catch (const QPDFExc& e) {
    survey->failure = e.getMessageDetail();  // without the file's name
  } catch (const std::exception& e) {
    survey->failure = e.what();
  }
  std::string failure = std::move(survey->failure);
  *survey = {};
  survey->failure = std::move(failure);
  return false;
}

}  // namespace

DocumentSurvey surveyDocument(const char* path) {
  DocumentSurvey survey;
  if (!path) return survey;
  if (readSurvey(path, false, &survey)) {
    survey.splittable = true;
  } else {
    // Read for its page count only: its ranges are not cut from a repaired reading.
    readSurvey(path, true, &survey);
    survey.document.reset();
  }
  return survey;
}

PageExtent largestPage(const char* path) {
  return surveyDocument(path).largest;
}
