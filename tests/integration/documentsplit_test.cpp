// SPDX-License-Identifier: Apache-2.0
// The document cut into page ranges: each range file holds its pages, rendered by the real
// converter into exactly the raster (headers and pixels) the whole document gives; a document
// that cannot be cut exactly is refused, and the range files leave nothing behind.
#include "filter/input/documentsplit.h"

#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"

extern char** environ;

namespace {

const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";
const char* const kConverter = "/usr/lib/cups/filter/pdftoraster";

std::string rangePath(const RangeFile& file) {
  return "/proc/self/fd/" + std::to_string(file.fd);
}

// A 20-page document of the fixtures' pages: Letter, A4 and small square pages, some turned by
// /Rotate, so that page size and orientation change across range boundaries.
void writeMixedDocument(const std::string& path) {
  QPDF out;
  out.emptyPDF();
  QPDFPageDocumentHelper target(out);
  const char* sources[] = {"letter-5pages.pdf", "a4-1page.pdf", "small-2pages.pdf",
                           "letter-3pages.pdf"};
  std::vector<std::unique_ptr<QPDF>> inputs;
  for (const char* name : sources) {
    inputs.push_back(std::make_unique<QPDF>());
    inputs.back()->processFile((kFixtures + name).c_str());
  }
  for (int n = 0; n < 20;) {
    for (auto& input : inputs) {
      for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*input).getAllPages()) {
        if (n == 20) break;
        target.addPage(page, false);
        if (n % 7 == 3) {
          target.getAllPages().back().getObjectHandle().replaceKey(
              "/Rotate", QPDFObjectHandle::newInteger(n % 2 ? 90 : 270));
        }
        n++;
      }
    }
  }
  QPDFWriter writer(out, path.c_str());
  writer.write();
}

// SHA-256 of every page (its header record, then its pixels) of a raster file.
std::vector<std::string> pageHashes(const std::string& rasterPath) {
  std::vector<std::string> hashes;
  const int fd = open(rasterPath.c_str(), O_RDONLY);
  if (fd < 0) return hashes;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  while (raster && cupsRasterReadHeader2(raster, &header)) {
    std::string page(reinterpret_cast<const char*>(&header), sizeof header);
    const size_t headerSize = page.size();
    page.resize(headerSize + size_t{header.cupsBytesPerLine} * header.cupsHeight);
    const unsigned read =
        cupsRasterReadPixels(raster, reinterpret_cast<unsigned char*>(page.data() + headerSize),
                             static_cast<unsigned>(page.size() - headerSize));
    if (read != page.size() - headerSize) break;
    unsigned char hash[32];
    char text[65];
    cupsHashData("sha2-256", page.data(), page.size(), hash, sizeof hash);
    hashes.push_back(cupsHashString(hash, sizeof hash, text, sizeof text));
  }
  if (raster) cupsRasterClose(raster);
  close(fd);
  return hashes;
}

// Renders `document` with the real converter into `rasterPath`; a range file is handed over as
// the converter's descriptor 3, as the filter hands it.
bool render(const std::string& document, int documentFd, const std::string& options,
            const std::string& rasterPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, rasterPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (documentFd >= 0) posix_spawn_file_actions_adddup2(&actions, documentFd, 3);
  const std::string ppdVar = "PPD=" + std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  std::vector<std::string> args = {"pdftoraster", "1", "test", "test", "1", options, document};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(ppdVar.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                  nullptr};
  pid_t pid;
  const int error = posix_spawn(&pid, kConverter, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SplitRendering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kConverter, X_OK) != 0) GTEST_SKIP() << "no pdftoraster";
  }

  // Every page of `document` split into `ranges` renders as the whole document renders it.
  void expectIdenticalPages(const std::string& document, const std::vector<PageRange>& ranges,
                            const std::string& options) {
    SCOPED_TRACE(document + " " + options);
    ASSERT_TRUE(render(document, -1, options, dir.file("whole.ras")));
    const std::vector<std::string> whole = pageHashes(dir.file("whole.ras"));
    ASSERT_EQ(static_cast<int>(whole.size()), surveyDocument(document.c_str()).pages);
    std::vector<RangeFile> files = splitDocument(document.c_str(), ranges);
    ASSERT_EQ(files.size(), ranges.size());
    std::vector<std::string> split;
    for (const RangeFile& file : files) {
      ASSERT_TRUE(render("/dev/fd/3", file.fd, options, dir.file("range.ras")));
      const std::vector<std::string> pages = pageHashes(dir.file("range.ras"));
      EXPECT_EQ(static_cast<int>(pages.size()), file.pages.count);
      split.insert(split.end(), pages.begin(), pages.end());
    }
    closeRangeFiles(&files);
    EXPECT_EQ(split, whole);
  }

  TempDir dir;
};

TEST_F(SplitRendering, FixturePagesAreTheWholeDocumentsPages) {
  expectIdenticalPages(kFixtures + "letter-5pages.pdf", {{1, 2}, {3, 1}, {4, 2}},
                       "Resolution=300dpi ColorModel=RGB");
  expectIdenticalPages(kFixtures + "letter-3pages.pdf", {{1, 1}, {2, 2}},
                       "Resolution=300dpi ColorModel=Gray");
  expectIdenticalPages(kFixtures + "small-2pages.pdf", {{1, 1}, {2, 1}},
                       "Resolution=600dpi ColorModel=RGB");
}

TEST_F(SplitRendering, TwentyPagesOfChangingSizeAndOrientation) {
  const std::string document = dir.file("mixed.pdf");
  writeMixedDocument(document);
  ASSERT_EQ(surveyDocument(document.c_str()).pages, 20);
  expectIdenticalPages(document, {{1, 1}, {2, 4}, {6, 3}, {9, 6}, {15, 6}},
                       "Resolution=300dpi ColorModel=Gray");
}

TEST(SplitDocument, RangeFilesHoldTheirPagesAndLeaveNothingBehind) {
  TempDir dir;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string document = kFixtures + "letter-5pages.pdf";
  std::vector<RangeFile> files = splitDocument(document.c_str(), {{1, 2}, {3, 3}});
  if (previous)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(surveyDocument(rangePath(files[0]).c_str()).pages, 2);
  EXPECT_EQ(surveyDocument(rangePath(files[1]).c_str()).pages, 3);
  EXPECT_EQ(files[1].pages.first, 3);
  // Not even while they are open do the files have a name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (const RangeFile& file : files) EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);
  closeRangeFiles(&files);
  EXPECT_TRUE(files.empty());
}

// The content streams of every page of the PDF document at `path`, in page order.
std::vector<std::string> pageContents(const std::string& path) {
  QPDF document;
  document.processFile(path.c_str());
  std::vector<std::string> contents;
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(document).getAllPages()) {
    Pl_Buffer buffer("page");
    page.pipeContents(&buffer);
    std::unique_ptr<Buffer> bytes(buffer.getBuffer());
    contents.emplace_back(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
  }
  return contents;
}

// The readers of a job cut their ranges from one reading of the document in whatever order they
// come to them: each range holds its own pages whatever was cut before.
TEST(SplitDocument, RangesCutFromOneReadingInAnyOrder) {
  const std::string document = kFixtures + "letter-5pages.pdf";
  const std::vector<std::string> whole = pageContents(document);
  ASSERT_EQ(whole.size(), 5u);
  DocumentSurvey survey = surveyDocument(document.c_str());
  ASSERT_TRUE(survey.splittable);
  ASSERT_TRUE(survey.document);
  const std::vector<PageRange> ranges = {{4, 2}, {1, 1}, {2, 2}, {4, 2}, {1, 5}, {5, 1}};
  std::vector<RangeFile> files;
  for (const PageRange& range : ranges)
    files.push_back(writeRangeFile(survey.document.get(), range));
  for (size_t i = 0; i < ranges.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_GE(files[i].fd, 0);
    const std::vector<std::string> expected(whole.begin() + ranges[i].first - 1,
                                            whole.begin() + ranges[i].first - 1 + ranges[i].count);
    EXPECT_EQ(pageContents(rangePath(files[i])), expected);
  }
  EXPECT_LT(writeRangeFile(survey.document.get(), {5, 2}).fd, 0);
  EXPECT_LT(writeRangeFile(nullptr, {1, 1}).fd, 0);
  closeRangeFiles(&files);
}

TEST(SplitDocument, RangeFilesKeepTheSpoolersCopiesComments) {
  TempDir dir;
  // pdftopdf tells the converter the job's copies in comment lines after the PDF header.
  QPDF source;
  source.processFile((kFixtures + "letter-5pages.pdf").c_str());
  QPDFWriter writer(source, dir.file("copies.pdf").c_str());
  writer.setExtraHeaderText("%%PDFTOPDFNumCopies : 2\n%%PDFTOPDFCollate : false");
  writer.write();
  std::vector<RangeFile> files = splitDocument(dir.file("copies.pdf").c_str(), {{1, 2}, {3, 3}});
  ASSERT_EQ(files.size(), 2u);
  for (const RangeFile& file : files) {
    const std::string range = readFile(rangePath(file));
    EXPECT_NE(range.find("\n%%PDFTOPDFNumCopies : 2\n%%PDFTOPDFCollate : false\n"),
              std::string::npos);
    EXPECT_LT(range.find("%%PDFTOPDFNumCopies"), 64u);
  }
  closeRangeFiles(&files);
}

// A copy of `source` encrypted so that it opens only with the user password "secret".
void writeEncrypted(const std::string& source, const std::string& path) {
  QPDF in;
  in.processFile(source.c_str());
  QPDFWriter writer(in, path.c_str());
  writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true,
                                   qpdf_r3p_full, true);
  writer.write();
}

TEST(SplitDocument, RefusesWhatItCannotSplitExactly) {
  TempDir dir;
  const std::string good = kFixtures + "letter-5pages.pdf";
  const std::vector<PageRange> halves = {{1, 2}, {3, 3}};
  // The ranges must be the document's pages in order.
  EXPECT_TRUE(splitDocument(good.c_str(), {{1, 2}, {3, 2}}).empty());
  EXPECT_TRUE(splitDocument(good.c_str(), {{1, 3}, {3, 3}}).empty());
  EXPECT_TRUE(splitDocument(good.c_str(), {}).empty());

  writeEncrypted(good, dir.file("locked.pdf"));
  EXPECT_TRUE(splitDocument(dir.file("locked.pdf").c_str(), halves).empty());

  // A broken cross-reference table: QPDF reads it only by repairing it.
  std::string damaged = readFile(good);
  const size_t xref = damaged.rfind("startxref");
  ASSERT_NE(xref, std::string::npos);
  damaged.replace(xref, std::string::npos, "startxref\n12\n%%EOF\n");
  writeFile(dir.file("damaged.pdf"), damaged);
  EXPECT_TRUE(splitDocument(dir.file("damaged.pdf").c_str(), halves).empty());

  writeFile(dir.file("text.pdf"), "not a PDF document\n");
  EXPECT_TRUE(splitDocument(dir.file("text.pdf").c_str(), halves).empty());
  EXPECT_TRUE(splitDocument(dir.file("missing.pdf").c_str(), halves).empty());
}

TEST(SplitDocument, LargestPageOfTheDocument) {
  TempDir dir;
  const PageExtent letter = largestPage((kFixtures + "letter-1page.pdf").c_str());
  EXPECT_DOUBLE_EQ(letter.widthPoints, 612);
  EXPECT_DOUBLE_EQ(letter.heightPoints, 792);
  const std::string mixed = dir.file("mixed.pdf");
  writeMixedDocument(mixed);
  const PageExtent largest = largestPage(mixed.c_str());
  EXPECT_DOUBLE_EQ(largest.widthPoints * largest.heightPoints, 595.0 * 842);
  EXPECT_DOUBLE_EQ(largestPage(dir.file("missing.pdf").c_str()).widthPoints, 0);
}

}  // namespace
