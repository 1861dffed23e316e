// SPDX-License-Identifier: Apache-2.0
#include "filter/input/documentsplit.h"

#include <fcntl.h>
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

// The document reduced to `range`, its objects and streams copied as they are; false when the
// file cannot be written. A document that QPDF could read only by rebuilding its cross-reference
// table throws: the converter might repair it otherwise.
bool writeRange(const char* path, const PageRange& range, int pages, int fd) {
  QPDF document;
  document.setSuppressWarnings(true);
  document.setAttemptRecovery(false);
  document.processFile(path);
  document.pushInheritedAttributesToPage();
  QPDFPageDocumentHelper helper(document);
  const std::vector<QPDFPageObjectHelper> all = helper.getAllPages();
  if (static_cast<int>(all.size()) != pages) return false;
  for (int page = 1; page <= pages; page++) {
    if (page < range.first || page >= range.first + range.count) helper.removePage(all[page - 1]);
  }
  const int copy = dup(fd);
  if (copy < 0) return false;
  FILE* out = fdopen(copy, "wb");
  if (!out) {
    close(copy);
    return false;
  }
  bool written = false;
  try {
    QPDFWriter writer(document);
    writer.setOutputFile(path, out, false);
    writer.setCompressStreams(false);
    if (const std::string comments = spoolerComments(path); !comments.empty())
      writer.setExtraHeaderText(comments);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    written = true;
  } catch (const std::exception&) {
  }
  written = std::fflush(out) == 0 && written;
  written = std::fclose(out) == 0 && written;
  return written;
}

}  // namespace

RangeFile writeRangeFile(const char* path, const PageRange& range, int pages) {
  RangeFile file{unnamedTemporaryFile(), range};
  if (file.fd < 0) return file;
  bool written = false;
  try {
    written = range.first >= 1 && range.count >= 1 && range.first + range.count - 1 <= pages &&
              writeRange(path, range, pages, file.fd);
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
  std::vector<RangeFile> files;
  for (const PageRange& range : ranges) {
    files.push_back(writeRangeFile(path, range, pages));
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
    QPDF document;
    // Warnings are the converter's to report.
    document.setSuppressWarnings(true);
    document.setAttemptRecovery(recover);
    document.processFile(path);
    measurePages(document, survey);
    return true;
  } catch (const QPDFExc& e) {
    survey->failure = e.getMessageDetail();  // without the file's name
  } catch (const std::exception& e) {
    survey->failure = e.what();
  }
  *survey = DocumentSurvey{0, {0, 0}, false, survey->failure};
  return false;
}

}  // namespace

DocumentSurvey surveyDocument(const char* path) {
  DocumentSurvey survey;
  if (!path) return survey;
  if (readSurvey(path, false, &survey)) {
    survey.splittable = true;
  } else {
    readSurvey(path, true, &survey);
  }
  return survey;
}

PageExtent largestPage(const char* path) {
  return surveyDocument(path).largest;
}
