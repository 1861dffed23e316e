// SPDX-License-Identifier: Apache-2.0
// The document cut into page ranges: each range file holds its pages and nothing of the others,
// rendered by the real converter into exactly the raster (headers and pixels) the whole document
// gives; a document that cannot be cut exactly is refused, a range file that cannot be written
// whole is no range file, and the range files leave nothing behind.
#include "filter/input/documentsplit.h"

#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// The range files of `ranges` from one reading of `document`, as a job's readers write them;
// empty when the document is not splittable or a range file is not written.
std::vector<RangeFile> writeRanges(const std::string& document,
                                   const std::vector<PageRange>& ranges) {
  DocumentSurvey survey = surveyDocument(document.c_str());
  std::vector<RangeFile> files;
  if (!survey.splittable) return files;
  for (const PageRange& range : ranges) {
    files.push_back(writeRangeFile(survey.document.get(), range));
    if (files.back().fd < 0) closeRangeFiles(&files);
  }
  return files;
}

// A document of `pages` Letter pages, each with its number as "marker-N", a blue square and a
// red page-wide rectangle in a layer that is off. Every page is reached from the outlines and the
// named destinations, and page 1 links to the last page: what a manual has.
void writeLinkedLayeredDocument(const std::string& path, int pages) {
  QPDF out;
  out.emptyPDF();
  QPDFObjectHandle layer =
      out.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (Hidden) >>"));
  QPDFObjectHandle resources = QPDFObjectHandle::parse(
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>");
  resources.replaceKey("/Properties", QPDFObjectHandle::newDictionary({{"/Hidden", layer}}));
  resources = out.makeIndirectObject(resources);
  QPDFPageDocumentHelper helper(out);
  for (int n = 1; n <= pages; n++) {
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(
                        &out, "0 0 1 rg " + std::to_string(20 * n) +
                                  " 100 50 50 re f /OC /Hidden BDC 1 0 0 rg 0 0 612 792 re f EMC "
                                  "BT /F1 24 Tf 72 700 Td (marker-" +
                                  std::to_string(n) + ") Tj ET"));
    helper.addPage(out.makeIndirectObject(page), false);
  }
  std::vector<QPDFPageObjectHelper> all = helper.getAllPages();
  QPDFObjectHandle root = out.getRoot();
  QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
  properties.replaceKey("/OCGs", QPDFObjectHandle::newArray({layer}));
  properties.replaceKey(
      "/D", QPDFObjectHandle::newDictionary({{"/OFF", QPDFObjectHandle::newArray({layer})}}));
  root.replaceKey("/OCProperties", properties);
  QPDFObjectHandle outlines = out.makeIndirectObject(QPDFObjectHandle::parse("<< >>"));
  QPDFObjectHandle names = QPDFObjectHandle::newArray();
  QPDFObjectHandle previous;
  for (int n = 0; n < pages; n++) {
    QPDFObjectHandle dest =
        QPDFObjectHandle::newArray({all[n].getObjectHandle(), QPDFObjectHandle::newName("/Fit")});
    QPDFObjectHandle item = out.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Title (Page " + std::to_string(n + 1) + ") >>"));
    item.replaceKey("/Parent", outlines);
    item.replaceKey("/Dest", dest);
    if (previous.isInitialized()) {
      previous.replaceKey("/Next", item);
      item.replaceKey("/Prev", previous);
    } else {
      outlines.replaceKey("/First", item);
    }
    previous = item;
    names.appendItem(QPDFObjectHandle::newString("p" + std::to_string(n + 1)));
    names.appendItem(dest);
  }
  outlines.replaceKey("/Last", previous);
  outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(pages));
  root.replaceKey("/Outlines", outlines);
  QPDFObjectHandle tree = QPDFObjectHandle::newDictionary({{"/Names", names}});
  root.replaceKey("/Names",
                  QPDFObjectHandle::newDictionary({{"/Dests", out.makeIndirectObject(tree)}}));
  QPDFObjectHandle link = QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [0 0 100 100] /Border [0 0 0] >>");
  link.replaceKey("/Dest", QPDFObjectHandle::newArray(
                               {all.back().getObjectHandle(), QPDFObjectHandle::newName("/Fit")}));
  all.front().getObjectHandle().replaceKey(
      "/Annots", QPDFObjectHandle::newArray({out.makeIndirectObject(link)}));
  QPDFWriter writer(out, path.c_str());
  writer.setCompressStreams(false);
  writer.write();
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
    std::vector<RangeFile> files = writeRanges(document, ranges);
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

// Optional content that is off stays off in every range, and the pages the outlines and links
// reach do not change a range's pixels.
TEST_F(SplitRendering, LayersAndLinksOfAManual) {
  const std::string document = dir.file("manual.pdf");
  writeLinkedLayeredDocument(document, 6);
  expectIdenticalPages(document, {{1, 2}, {3, 1}, {4, 3}}, "Resolution=150dpi ColorModel=RGB");
}

// A range file holds its pages and none of the others, although the outlines, the named
// destinations and page 1's link reach every page: its cost is that of its pages alone.
TEST(SplitDocument, RangeFileHoldsNothingOfTheOtherPages) {
  TempDir dir;
  const std::string document = dir.file("manual.pdf");
  writeLinkedLayeredDocument(document, 30);
  DocumentSurvey survey = surveyDocument(document.c_str());
  ASSERT_TRUE(survey.splittable);
  for (const PageRange& range : std::vector<PageRange>{{1, 1}, {12, 3}, {30, 1}}) {
    SCOPED_TRACE(range.first);
    std::vector<RangeFile> files{writeRangeFile(survey.document.get(), range)};
    ASSERT_GE(files[0].fd, 0);
    const std::string bytes = readFile(rangePath(files[0]));
    for (int page = 1; page <= 30; page++) {
      const bool inRange = page >= range.first && page < range.first + range.count;
      EXPECT_EQ(bytes.find("(marker-" + std::to_string(page) + ")") != std::string::npos, inRange)
          << page;
    }
    EXPECT_EQ(bytes.find("/Outlines"), std::string::npos);
    EXPECT_NE(bytes.find("/OCProperties"), std::string::npos);
    EXPECT_EQ(surveyDocument(rangePath(files[0]).c_str()).pages, range.count);
    closeRangeFiles(&files);
  }
}

TEST(SplitDocument, RangeFilesHoldTheirPagesAndLeaveNothingBehind) {
  TempDir dir;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string document = kFixtures + "letter-5pages.pdf";
  std::vector<RangeFile> files = writeRanges(document, {{1, 2}, {3, 3}});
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
  for (const PageRange& outside : std::vector<PageRange>{{5, 2}, {0, 1}, {6, 1}, {2, 0}}) {
    const RangeFile file = writeRangeFile(survey.document.get(), outside);
    EXPECT_LT(file.fd, 0);
    EXPECT_EQ(file.error, EINVAL);
  }
  EXPECT_EQ(writeRangeFile(nullptr, {1, 1}).error, EINVAL);
  closeRangeFiles(&files);
}

TEST(SplitDocument, RangeFilesKeepTheSpoolersCopiesComments) {
  TempDir dir;
  // pdftopdf tells the converter the job's copies in comment lines after the PDF header.
  QPDF source;
  source.processFile((kFixtures + "letter-5pages.pdf").c_str());
  const std::string copies = dir.file("copies.pdf");  // the writer keeps the name
  QPDFWriter writer(source, copies.c_str());
  writer.setExtraHeaderText("%%PDFTOPDFNumCopies : 2\n%%PDFTOPDFCollate : false");
  writer.write();
  std::vector<RangeFile> files = writeRanges(copies, {{1, 2}, {3, 3}});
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

// What the converter of the whole document would read otherwise than QPDF reads it as it stands
// is not cut: it is rendered whole.
TEST(SplitDocument, RefusesWhatItCannotSplitExactly) {
  TempDir dir;
  const std::string good = kFixtures + "letter-20pages.pdf";
  writeEncrypted(good, dir.file("locked.pdf"));
  // A broken cross-reference table: QPDF reads it only by repairing it.
  std::string damaged = readFile(good);
  const size_t xref = damaged.rfind("startxref");
  ASSERT_NE(xref, std::string::npos);
  writeFile(dir.file("damaged-xref.pdf"), damaged.substr(0, xref) + "startxref\n12\n%%EOF\n");
  // Objects in the middle overwritten: QPDF reads them as null, with a warning.
  std::string zeroed = readFile(good);
  zeroed.replace(zeroed.size() / 3, 4000, 4000, '\0');
  writeFile(dir.file("damaged-objects.pdf"), zeroed);
  writeFile(dir.file("text.pdf"), "not a PDF document\n");
  struct Case {
    const char* name;
    bool read;    // QPDF gives its pages
    bool warned;  // only with warnings
  };
  const Case cases[] = {{"locked.pdf", false, false},
                        {"damaged-xref.pdf", true, true},
                        {"damaged-objects.pdf", true, true},
                        {"text.pdf", false, false},
                        {"missing.pdf", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentSurvey survey = surveyDocument(dir.file(c.name).c_str());
    EXPECT_FALSE(survey.splittable);
    EXPECT_FALSE(survey.document);
    EXPECT_EQ(survey.pages > 0, c.read);
    EXPECT_EQ(survey.warned, c.warned);
    EXPECT_EQ(survey.failure.empty(), c.read);
  }
  const DocumentSurvey whole = surveyDocument(good.c_str());
  EXPECT_TRUE(whole.splittable);
  EXPECT_FALSE(whole.warned);
}

// A file system of `bytes` mounted on a directory of its own, for a full temporary directory;
// none where the process may not mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(size_t bytes) {
    const std::string size = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount(dir_.path().c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// TMPDIR set for the life of the object.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& path) {
    if (const char* previous = std::getenv("TMPDIR")) saved_ = previous;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectory() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

// A range file that does not fit where range files are made is not written, and says why, however
// little of it is missing; where no file can be made at all, no range file can be made.
TEST(SplitDocument, RangeFileThatCannotBeWrittenWholeIsNone) {
  TempDir dir;
  const std::string longer = dir.file("manual.pdf");
  writeLinkedLayeredDocument(longer, 400);
  // A range file in one write and one in many.
  for (const auto& [document, pages] :
       {std::pair{kFixtures + "letter-20pages.pdf", 20}, std::pair{longer, 400}}) {
    SCOPED_TRACE(document);
    DocumentSurvey survey = surveyDocument(document.c_str());
    ASSERT_TRUE(survey.splittable);
    const PageRange all{1, pages};
    std::vector<RangeFile> files{writeRangeFile(survey.document.get(), all)};
    ASSERT_GE(files[0].fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(files[0].fd, &status), 0);
    closeRangeFiles(&files);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_GT(static_cast<size_t>(status.st_size), page);
    // Room for all but the last part of the file.
    SmallFileSystem full((static_cast<size_t>(status.st_size) - 1) / page * page);
    if (!full.mounted()) GTEST_SKIP() << "no file system can be mounted here";
    TemporaryDirectory tmp(full.path());
    EXPECT_TRUE(rangeFilesCanBeMade());
    const RangeFile cut = writeRangeFile(survey.document.get(), all);
    EXPECT_LT(cut.fd, 0);
    EXPECT_EQ(cut.error, ENOSPC);
    // The ranges that fit are written.
    std::vector<RangeFile> small{writeRangeFile(survey.document.get(), {3, 1})};
    EXPECT_GE(small[0].fd, 0);
    EXPECT_EQ(small[0].error, 0);
    closeRangeFiles(&small);
  }
}

TEST(SplitDocument, NoRangeFileWhereNoFileCanBeMade) {
  TempDir dir;
  DocumentSurvey survey = surveyDocument((kFixtures + "letter-5pages.pdf").c_str());
  ASSERT_TRUE(survey.splittable);
  TemporaryDirectory missing(dir.file("missing"));
  EXPECT_FALSE(rangeFilesCanBeMade());
  const RangeFile none = writeRangeFile(survey.document.get(), {1, 1});
  EXPECT_LT(none.fd, 0);
  EXPECT_EQ(none.error, ENOENT);
}

TEST(SplitDocument, LargestPageOfTheDocument) {
  TempDir dir;
  const PageExtent letter = surveyDocument((kFixtures + "letter-1page.pdf").c_str()).largest;
  EXPECT_DOUBLE_EQ(letter.widthPoints, 612);
  EXPECT_DOUBLE_EQ(letter.heightPoints, 792);
  const std::string mixed = dir.file("mixed.pdf");
  writeMixedDocument(mixed);
  const PageExtent largest = surveyDocument(mixed.c_str()).largest;
  EXPECT_DOUBLE_EQ(largest.widthPoints * largest.heightPoints, 595.0 * 842);
  EXPECT_DOUBLE_EQ(surveyDocument(dir.file("missing.pdf").c_str()).largest.widthPoints, 0);
}

}  // namespace
