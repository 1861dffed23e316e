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
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <system_error>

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

// A range file's bytes written straight into its descriptor, in large writes. A write that fails
// (a full file system) throws, so that no range file is taken as written that is not whole.
class DescriptorOutput : public Pipeline {
 public:
  explicit DescriptorOutput(int fd) : Pipeline("range file", nullptr), fd_(fd) {
    buffer_.reserve(kChunk);
  }
  void write(unsigned char const* data, size_t length) override {
    while (length > 0) {
      const size_t part = std::min(length, kChunk - buffer_.size());
      buffer_.append(reinterpret_cast<const char*>(data), part);
      data += part;
      length -= part;
      if (buffer_.size() == kChunk) writeBuffer(true);
    }
  }
  // QPDF's writer also finishes its pipelines from destructors: a failure here is only recorded.
  void finish() override { writeBuffer(false); }
  // The errno of the first write that failed, 0 when every byte is written.
  int error() const { return error_; }

 private:
  static constexpr size_t kChunk = size_t{1} << 16;

  // Throws, where `mayThrow`, at the first failure only.
  void writeBuffer(bool mayThrow) {
    for (size_t done = 0; error_ == 0 && done < buffer_.size();) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        if (mayThrow) throw std::system_error(error_, std::generic_category(), "range file");
      }
      if (n > 0) done += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

  int fd_;
  int error_ = 0;
  std::string buffer_;
};

// Entries of the document catalog that only lead to pages, for a reader's navigation, and do not
// change how a page looks: a range file leaves them out, as they reach every page of the document.
bool navigationOnly(const std::string& key) {
  static const char* const kKeys[] = {
      "/Type",           "/Pages",      "/Outlines",   "/Names",   "/Dests",
      "/StructTreeRoot", "/OpenAction", "/PageLabels", "/Threads", "/AA"};
  for (const char* navigation : kKeys)
    if (key == navigation) return true;
  return false;
}

// `value` of another document as `out` holds it: QPDF copies indirect objects only, so a direct
// dictionary or array is copied entry by entry.
QPDFObjectHandle copiedValue(QPDF& out, QPDFObjectHandle value) {
  if (value.isIndirect()) return out.copyForeignObject(value);
  if (value.isArray()) {
    QPDFObjectHandle copy = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle& item : value.getArrayAsVector()) copy.appendItem(copiedValue(out, item));
    return copy;
  }
  if (value.isDictionary()) {
    QPDFObjectHandle copy = QPDFObjectHandle::newDictionary();
    for (const std::string& key : value.getKeys())
      copy.replaceKey(key, copiedValue(out, value.getKey(key)));
    return copy;
  }
  return value;
}

// `range` of the document written into `fd` as a document of its own: its pages, each holding
// what it inherits, are copied with the objects they use and nothing of the other pages (a
// reference to one of them becomes null), and with the catalog's entries that change how pages
// look (optional content, form fields). Streams are copied as they are. Throws when QPDF cannot
// read an object the range needs or the file cannot be written.
void writeRange(ReadDocument* document, const PageRange& range, int fd) {
  QPDF out;
  out.setSuppressWarnings(true);
  out.emptyPDF();
  QPDFPageDocumentHelper pages(out);
  for (int page = range.first; page < range.first + range.count; page++)
    pages.addPage(document->pages[static_cast<size_t>(page - 1)], false);
  QPDFObjectHandle catalog = document->qpdf.getRoot();
  QPDFObjectHandle copiedCatalog = out.getRoot();
  for (const std::string& key : catalog.getKeys()) {
    if (navigationOnly(key)) continue;
    copiedCatalog.replaceKey(key, copiedValue(out, catalog.getKey(key)));
  }
  DescriptorOutput output(fd);
  QPDFWriter writer(out);
  writer.setOutputPipeline(&output);
  writer.setMinimumPDFVersion(document->qpdf.getPDFVersion(), document->qpdf.getExtensionLevel());
  writer.setCompressStreams(false);
  writer.setDecodeLevel(qpdf_dl_none);
  if (!document->comments.empty()) writer.setExtraHeaderText(document->comments);
  writer.write();
  if (output.error() != 0)
    throw std::system_error(output.error(), std::generic_category(), "range file");
}

}  // namespace

RangeFile writeRangeFile(ReadDocument* document, const PageRange& range) {
  RangeFile file{-1, range, 0};
  if (!document) {
    file.error = EINVAL;
    return file;
  }
  if (document->pages.empty()) {
    document->qpdf.pushInheritedAttributesToPage();
    document->pages = QPDFPageDocumentHelper(document->qpdf).getAllPages();
  }
  if (range.first < 1 || range.count < 1 ||
      range.first + range.count - 1 > static_cast<int>(document->pages.size())) {
    file.error = EINVAL;
    return file;
  }
  file.fd = unnamedTemporaryFile();
  if (file.fd < 0) {
    file.error = errno;
    return file;
  }
  try {
    writeRange(document, range, file.fd);
  } catch (const std::system_error& e) {
    file.error = e.code().value();
  } catch (const std::exception&) {
    file.error = EIO;  // QPDF cannot read an object the range needs
  }
  if (file.error != 0) {
    close(file.fd);
    file.fd = -1;
  }
  return file;
}

bool rangeFilesCanBeMade() {
  const int fd = unnamedTemporaryFile();
  if (fd < 0) return false;
  const bool written = ::write(fd, "%", 1) == 1;
  close(fd);
  return written;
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
    // Every object read now: QPDF reads a damaged one as null with a warning, which the range
    // files would carry where the converter of the whole document repairs it.
    for (const auto& [object, entry] : document->qpdf.getXRefTable())
      document->qpdf.getObject(object).getTypeCode();
    survey->warned = document->qpdf.anyWarnings();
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
    survey.splittable = !survey.warned;
    if (survey.warned) survey.document.reset();
  } else {
    // Read for its page count only: its ranges are not cut from a repaired reading.
    readSurvey(path, true, &survey);
    survey.document.reset();
  }
  return survey;
}
