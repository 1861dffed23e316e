// SPDX-License-Identifier: Apache-2.0
// What the filter does when things go wrong: failing, lingering and silent converters, signals,
// pages it cannot print, broken PPDs, closed standard descriptors, low memory, hostile values and
// a back channel that never answers. Every job either prints or fails visibly, the printer
// always gets a closed stream, and nothing of the job stays behind.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/pagecheck.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;

const std::string kColorPpd = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
// CloseDataSource and EndSession, then the trailer: the end of every job that closes normally.
const std::string kClosedSession = "\x49\x42" + kJobTrailer;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// True when `line` is in `err` as a line of its own (what the spooler takes as a message).
bool hasLine(const std::string& err, const std::string& line) {
  return err.rfind(line + "\n", 0) == 0 || err.find("\n" + line + "\n") != std::string::npos;
}
// True when a line of `err` starts with `start`.
bool hasLineStarting(const std::string& err, const std::string& start) {
  return err.rfind(start, 0) == 0 || err.find("\n" + start) != std::string::npos;
}

cups_page_header2_t greyPage(uint32_t width, uint32_t height) {
  cups_page_header2_t h{};
  h.cupsColorSpace = CUPS_CSPACE_W;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 8;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBytesPerLine = width;
  h.HWResolution[0] = h.HWResolution[1] = 600;
  h.PageSize[0] = width * 72 / 600;
  h.PageSize[1] = height * 72 / 600;
  h.NumCopies = 1;
  return h;
}

// Writes a raster file of the given pages with libcups, each row mid-grey.
void writeRaster(const std::string& path, const std::vector<cups_page_header2_t>& pages) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* out = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  for (cups_page_header2_t h : pages) {
    cupsRasterWriteHeader2(out, &h);
    const uint32_t rowBytes = std::min<uint32_t>(h.cupsBytesPerLine, 1 << 20);
    std::vector<unsigned char> row(rowBytes, 0x80);
    for (uint32_t y = 0; y < std::min<uint32_t>(h.cupsHeight, 64); y++)
      cupsRasterWritePixels(out, row.data(), rowBytes);
  }
  cupsRasterClose(out);
  close(fd);
}

// A CUPS_SERVERBIN in `dir` whose pdftoraster is the bash script `body`. The script finds
// $RASTER (dir/raster.ras), $FAKE (the test converter) and $DIR.
std::string scriptedServerBin(const TempDir& dir, const std::string& body) {
  std::filesystem::create_directories(dir.file("filter"));
  writeFile(dir.file("filter/pdftoraster"),
            "#!/bin/bash\nRASTER='" + dir.file("raster.ras") + "'\nFAKE='" + QP_FAKE_CONVERTER +
                "'\nDIR='" + dir.path() + "'\n" + body + "\n",
            true);
  return dir.path();
}

FilterCall jobCall(const std::string& serverBin, std::map<std::string, std::string> env = {}) {
  FilterCall call;
  call.args = jobArgs();
  env["CUPS_SERVERBIN"] = serverBin;
  if (!env.count("DEVICE_URI")) env["DEVICE_URI"] = "socket://printer.test";
  call.env = env;
  call.input = "%PDF-1.4\n";
  return call;
}

// The process ids the scripted converter wrote into `path`, one per word.
std::vector<pid_t> recordedPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(readFile(path));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// True once none of `pids` runs any more (waits up to 2 s for the last ones to be reaped).
bool allEnded(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    bool running = false;
    for (pid_t pid : pids) {
      const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      // A zombie (state Z) has ended; its parent has not collected it yet.
      if (!stat.empty() && stat.find(") Z ") == std::string::npos) running = true;
    }
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Files the job left in `dir` besides the ones the test made.
std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name != "filter" && name != "raster.ras" && name != "pids") left.push_back(name);
  }
  return left;
}

struct ConverterFailure {
  const char* name;
  const char* script;  // empty: no converter at all
  const char* error;   // the ERROR line
  int status;
  size_t pages;  // pages printed before the failure
};

const ConverterFailure kConverterFailures[] = {
    {"cannot start", "", "ERROR: Unable to exec pdftoraster!: No such file or directory", ENOENT,
     0},
    {"exits non-zero after a page", "cat \"$RASTER\"; exit 3",
     "ERROR: pdftoraster failed with exit status 3", 3, 1},
    {"exits non-zero without a page", "exit 1", "ERROR: pdftoraster failed with exit status 1", 1,
     0},
    {"killed in the middle of a page", "head -c 2000 \"$RASTER\"; kill -KILL $$",
     "ERROR: pdftoraster was ended by signal 9 (Killed)", 128 + SIGKILL, 1},
};

class ConverterFails : public ::testing::TestWithParam<ConverterFailure> {};

TEST_P(ConverterFails, IsAnErrorAfterAClosedJob) {
  const ConverterFailure& c = GetParam();
  TempDir dir;
  writeRaster(dir.file("raster.ras"), {greyPage(64, 40)});
  std::string serverBin = dir.path();
  if (*c.script) serverBin = scriptedServerBin(dir, c.script);
  const FilterRun run = runFilter(jobCall(serverBin));
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_TRUE(hasLine(run.err, c.error)) << run.err;
  EXPECT_EQ(pageLines(run.err).size(), c.pages) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->pages.size(), c.pages);
  EXPECT_TRUE(endsWith(run.out, kClosedSession));
}

INSTANTIATE_TEST_SUITE_P(Converter, ConverterFails, ::testing::ValuesIn(kConverterFailures),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A document without pages prints nothing, says so, and the closed job it sends describes the
// printer's settings (before: resolution 0, no print quality, UnitsPerMeasure (0, 0)).
TEST(Converter, DocumentWithoutPagesSaysSoAndSendsThePrintersValues) {
  const std::pair<const char*, const char*> cases[] = {{"", "600"}, {"Resolution=300dpi", "300"}};
  for (const auto& [options, dpi] : cases) {
    TempDir dir;
    FilterCall call = jobCall(fakeServerBin(dir), {{"FAKE_PAGES", "0"}, {"PPD", kColorPpd}});
    call.input = kPdfWithoutPages;
    call.args = jobArgs("1", options);
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.err, "WARNING: The document has no page to print")) << run.err;
    for (std::string line :
         {std::string("@PJL SET RESOLUTION=") + dpi, std::string("@PJL SET PRINTQUALITY=NORMAL"),
          std::string("@PJL SET LCOLORMODEL=CMYK"), std::string("@PJL SET LPAGEMODE=NORMAL")})
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    const uint16_t units = static_cast<uint16_t>(std::stoi(dpi));
    const std::string unitsPerMeasure = {'\xD1',
                                         static_cast<char>(units & 0xFF),
                                         static_cast<char>(units >> 8),
                                         static_cast<char>(units & 0xFF),
                                         static_cast<char>(units >> 8),
                                         '\xF8',
                                         '\x89'};
    EXPECT_NE(run.out.find(unitsPerMeasure), std::string::npos) << options;
    EXPECT_TRUE(endsWith(run.out, kClosedSession));
  }
}

// A damaged document is a failed job, never a printed one: the ERROR line names what was
// wrong, the printer gets a closed job (a cut page padded white), and nothing of the job stays.
struct DamagedDocument {
  const char* name;
  std::string raster;     // what the converter writes; empty: see `converter`
  const char* converter;  // for an empty `raster`: "fake" (the test converter), "real"
  std::string document;   // the PDF document on standard input
  const char* error;      // the start of the ERROR line
  size_t pages;           // pages sent
};

// Two grey pages of 64 x 40 pixels as the converter writes them: the sync word, then per page a
// header of 1796 bytes and 40 rows of 64 bytes.
std::string twoRasterPages(const TempDir& dir) {
  writeRaster(dir.file("two.ras"), {greyPage(64, 40), greyPage(64, 40)});
  return readFile(dir.file("two.ras"));
}

std::vector<DamagedDocument> damagedDocuments(const TempDir& dir) {
  const std::string two = twoRasterPages(dir);
  constexpr size_t kHeader = 1796, kPage = kHeader + 64 * 40;
  std::string otherOrder = two;  // the other byte order's sync word over little-endian fields
  std::reverse(otherOrder.begin(), otherOrder.begin() + 4);
  cups_page_header2_t noRows = greyPage(64, 40), noBits = greyPage(64, 40);
  noRows.cupsHeight = 0;
  noBits.cupsBitsPerPixel = 0;
  writeRaster(dir.file("norows.ras"), {noRows});
  writeRaster(dir.file("nobits.ras"), {noBits});
  const std::string letter =
      readFile(std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-1page.pdf");
  const std::string pdf = "%PDF-1.4\n";
  return {
      {"header cut", two.substr(0, 100), "", pdf,
       "ERROR: The raster stream ends inside the header of page 1", 0},
      {"other byte order", otherOrder, "", pdf,
       "ERROR: Page 1 cannot be read: libcups refuses its page header", 0},
      {"height 0", readFile(dir.file("norows.ras")), "", pdf,
       "ERROR: Page 1 cannot be read: libcups refuses its page header", 0},
      {"0 bits per pixel", readFile(dir.file("nobits.ras")), "", pdf,
       "ERROR: Page 1 cannot be read: libcups refuses its page header", 0},
      {"header without rows", two.substr(0, 4 + kHeader), "", pdf,
       "ERROR: Page 1 is cut short: the raster stream ends after 0 of its 40 rows", 1},
      {"rows of page 1 cut", two.substr(0, 4 + kHeader + 64 * 20 + 10), "", pdf,
       "ERROR: Page 1 is cut short: the raster stream ends after 20 of its 40 rows", 1},
      {"header of page 2 cut", two.substr(0, 4 + kPage + 500), "", pdf,
       "ERROR: The raster stream ends inside the header of page 2", 1},
      {"rows of page 2 cut", two.substr(0, 4 + kPage + kHeader + 64 * 10), "", pdf,
       "ERROR: Page 2 is cut short: the raster stream ends after 10 of its 40 rows", 2},
      {"converter exits 0 in page 2", "", "fake", pdf,
       "ERROR: Page 2 is cut short: the raster stream ends after 20 of its 40 rows", 2},
      {"garbage PDF", "", "real", "this is not a PDF document\n",
       "ERROR: The document cannot be read as PDF: ", 0},
      {"empty PDF", "", "real", "", "ERROR: The document cannot be read as PDF: ", 0},
      {"cut PDF", "", "real", letter.substr(0, 400),
       "ERROR: The document cannot be read as PDF: ", 0},
  };
}

TEST(DamagedDocuments, FailTheJobWithAClosedStream) {
  TempDir fixtures;
  for (const DamagedDocument& c : damagedDocuments(fixtures)) {
    SCOPED_TRACE(c.name);
    const bool real = std::string(c.converter) == "real";
    if (real && access("/usr/lib/cups/filter/pdftoraster", X_OK) != 0) continue;
    TempDir dir;
    std::string serverBin = "/usr/lib/cups";
    if (!c.raster.empty()) {
      writeFile(dir.file("raster.ras"), c.raster);
      serverBin = scriptedServerBin(dir, "cat \"$RASTER\"");
    } else if (!real) {
      serverBin = scriptedServerBin(dir, "exec \"$FAKE\"");
    }
    FilterCall call = jobCall(serverBin, {{"TMPDIR", dir.path()},
                                          {"PPD", kColorPpd},
                                          {"FAKE_PAGES", "3"},
                                          {"FAKE_SHORT_PAGE", "2"}});
    call.input = c.document;
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, EINVAL) << run.err;
    EXPECT_TRUE(hasLineStarting(run.err, c.error)) << run.err;
    EXPECT_EQ(run.err.find("WARNING: The document has no page"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("job-media-progress=100"), std::string::npos) << run.err;
    const auto job = decodeJob(run.out);
    ASSERT_TRUE(job->ok) << job->error;
    EXPECT_EQ(job->pages.size(), c.pages);
    EXPECT_TRUE(endsWith(run.out, kClosedSession));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  }
}

TEST(Converter, ThatLingersAfterItsRasterIsStoppedAndNothingOfItRemains) {
  TempDir dir;
  writeRaster(dir.file("raster.ras"), {greyPage(64, 40)});
  const std::string serverBin = scriptedServerBin(
      dir, "cat \"$RASTER\"; exec 1>&-; sleep 60 & echo $$ $! > \"$DIR/pids\"; wait");
  const auto started = std::chrono::steady_clock::now();
  const FilterRun run = runFilter(jobCall(serverBin));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(run.status, ETIMEDOUT) << run.err;
  EXPECT_TRUE(hasLineStarting(run.err, "ERROR: pdftoraster did not end within 5 seconds"))
      << run.err;
  EXPECT_EQ(pageLines(run.err).size(), 1u);
  EXPECT_TRUE(endsWith(run.out, kClosedSession));
  const auto pids = recordedPids(dir.file("pids"));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(allEnded(pids));
}

// The page loop waits for the converter's raster; a SIGTERM must reach a converter that is busy
// or hung without writing, and one that ignores SIGTERM is killed a few seconds later.
TEST(Converter, SigtermReachesASilentConverter) {
  const std::pair<const char*, std::chrono::seconds> cases[] = {{"", 4s}, {"trap '' TERM;", 12s}};
  for (const auto& [trap, limit] : cases) {
    TempDir dir;
    writeRaster(dir.file("raster.ras"), {greyPage(64, 40)});
    const std::string serverBin = scriptedServerBin(
        dir, std::string(trap) + "echo $$ > \"$DIR/pids\"; cat \"$RASTER\"; sleep 60");
    FilterCall call = jobCall(serverBin);
    call.signalWhen = [](const FilterRun& soFar) {
      return soFar.err.find("PAGE: 1 ") != std::string::npos;
    };
    const auto started = std::chrono::steady_clock::now();
    const FilterRun run = runFilter(call);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit) << trap;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("IS terminated 1"), std::string::npos) << run.err;
    EXPECT_EQ(pageLines(run.err).size(), 1u) << trap;
    EXPECT_TRUE(endsWith(run.out, kClosedSession)) << trap;
    EXPECT_TRUE(allEnded(recordedPids(dir.file("pids")))) << trap;
  }
}

// Signals other than SIGTERM still end the filter, but never leave the document copy or the
// converter behind.
TEST(Signals, EndingSignalsLeaveNoCopyAndNoConverter) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    TempDir dir;
    const std::string serverBin = scriptedServerBin(dir, "echo $$ > \"$DIR/pids\"; exec \"$FAKE\"");
    FilterCall call = jobCall(
        serverBin, {{"FAKE_PAGES", "20"}, {"FAKE_PAGE_DELAY_MS", "300"}, {"TMPDIR", dir.path()}});
    call.sigtermAfterMs = 800;
    call.signalNumber = signal;
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.signal, signal) << strsignal(signal) << run.err;
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << strsignal(signal);
    EXPECT_TRUE(allEnded(recordedPids(dir.file("pids")))) << strsignal(signal);
  }
}

struct RefusedFirstPage {
  const char* name;
  cups_page_header2_t header;
  const char* reason;
};

// A page the filter cannot print fails the job; the printer still gets a closed job, described
// with the printer's values rather than the refused page's.
TEST(PageHeaders, RefusedFirstPageEndsTheJobClosed) {
  cups_page_header2_t cmyk = greyPage(64, 40);
  cmyk.cupsColorSpace = CUPS_CSPACE_CMYK;
  cmyk.cupsBitsPerPixel = 32;
  cmyk.cupsBytesPerLine = 256;
  cups_page_header2_t noResolution = greyPage(64, 40);
  noResolution.HWResolution[0] = noResolution.HWResolution[1] = 0;
  const RefusedFirstPage cases[] = {
      {"cmyk", cmyk, "colour space CMYK (6)"},
      {"too wide", greyPage(70000, 8), "70000 x 8 pixels are larger than the printer's"},
      {"too tall", greyPage(64, 0x7FFFFFFF), "larger than the printer's largest page"},
      {"no resolution", noResolution, "resolution 0 x 0 dpi"},
  };
  for (const RefusedFirstPage& c : cases) {
    TempDir dir;
    writeRaster(dir.file("raster.ras"), {c.header, greyPage(64, 40)});
    const FilterRun run =
        runFilter(jobCall(scriptedServerBin(dir, "cat \"$RASTER\""), {{"PPD", kColorPpd}}));
    EXPECT_EQ(run.status, EINVAL) << c.name;
    EXPECT_TRUE(hasLineStarting(run.err, std::string("ERROR: Page 1 cannot be printed: ")))
        << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(pageLines(run.err).size(), 0u) << c.name;
    EXPECT_NE(run.out.find("@PJL SET RESOLUTION=600\n"), std::string::npos) << c.name;
    const auto job = decodeJob(run.out);
    ASSERT_TRUE(job->ok) << job->error;
    EXPECT_TRUE(job->pages.empty()) << c.name;
    EXPECT_TRUE(endsWith(run.out, kClosedSession)) << c.name;
  }
}

TEST(PageHeaders, LaterPageInAnotherFormatEndsTheJobClosed) {
  TempDir dir;
  cups_page_header2_t rgb = greyPage(64, 40);
  rgb.cupsColorSpace = CUPS_CSPACE_RGB;
  rgb.cupsBitsPerPixel = 24;
  rgb.cupsBytesPerLine = 192;
  writeRaster(dir.file("raster.ras"), {greyPage(64, 40), rgb, greyPage(64, 40)});
  FilterCall call = jobCall(scriptedServerBin(dir, "cat \"$RASTER\""));
  call.args = jobArgs("2");  // the first page's copies are still made
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, EINVAL);
  EXPECT_TRUE(hasLineStarting(run.err, "ERROR: Page 2 cannot be printed: colour space RGB"))
      << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->pages.size(), 2u);
  EXPECT_TRUE(endsWith(run.out, kClosedSession));
}

// A PPD that is named but cannot be used is a broken queue: the job fails before anything is
// sent or converted.
TEST(Ppd, MissingOrUnreadablePpdFailsTheJob) {
  TempDir dir;
  writeFile(dir.file("broken.ppd"), "this is not a PPD file\n");
  const std::tuple<std::string, std::string, int> cases[] = {
      {dir.file("missing.ppd"),
       "ERROR: Unable to open the PPD file \"" + dir.file("missing.ppd") +
           "\": No such file or directory",
       ENOENT},
      {dir.file("broken.ppd"),
       "ERROR: The PPD file \"" + dir.file("broken.ppd") +
           "\" cannot be read: Missing asterisk in column 1 on line 1",
       EINVAL},
  };
  const std::string serverBin = fakeServerBin(dir);
  for (const auto& [ppd, error, status] : cases) {
    const FilterRun run =
        runFilter(jobCall(serverBin, {{"PPD", ppd}, {"FAKE_ARGS_FILE", dir.file("args")}}));
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_TRUE(hasLine(run.err, error)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("args"))) << "the converter ran";
  }
}

// Started with standard input closed, the filter must not let its pipe or its status socket
// take descriptor 0: the pages still arrive, and the printer's status port gets only status
// requests, never the job.
TEST(Descriptors, ClosedStandardInputIsNotTakenOver) {
  NpaSimulator printer;
  NpaSimOptions options;
  options.silent = true;
  options.port = kOwnNpaPort;
  ASSERT_TRUE(printer.start(options));
  TempDir dir;
  writeFile(dir.file("document.pdf"), "%PDF-1.4\n");
  writeFile(dir.file("closed"),
            std::string("#!/bin/bash\nexec 0<&-\nexec '") + QP_TEST_FILTER_PATH + "' \"$@\"\n",
            true);
  FilterCall call = jobCall(fakeServerBin(dir), {{"DEVICE_URI", "socket://127.0.0.1:9100"},
                                                 {"FAKE_PAGES", "2"},
                                                 {"FAKE_PAGE_DELAY_MS", "1200"}});
  call.program = dir.file("closed");
  askStatusAt(call, printer.port());
  call.args.push_back(dir.file("document.pdf"));
  const FilterRun run = runFilter(call);
  printer.stop();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pageLines(run.err), (std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1"})) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->pages.size(), 2u);
  ASSERT_GT(printer.receivedCount(), 0);
  for (const std::string& datagram : printer.received())
    EXPECT_EQ(datagram.find("@PJL"), std::string::npos) << "the job went to the status port";
}

// A standard output that cannot take the job fails it before anything is converted: the job
// would otherwise go nowhere and count as printed.
TEST(Descriptors, StandardOutputThatCannotBeWrittenFailsTheJob) {
  const std::pair<const char*, const char*> cases[] = {
      {"exec 1>&-", "ERROR: The job cannot be sent to the printer: standard output is closed"},
      {"exec 1</dev/null",
       "ERROR: The job cannot be sent to the printer: standard output is not open for writing"},
  };
  for (const auto& [redirect, error] : cases) {
    SCOPED_TRACE(redirect);
    TempDir dir;
    writeFile(dir.file("unwritable"),
              std::string("#!/bin/bash\n") + redirect + "\nexec '" + QP_FILTER_PATH + "' \"$@\"\n",
              true);
    FilterCall call = jobCall(fakeServerBin(dir), {{"FAKE_ARGS_FILE", dir.file("args")}});
    call.program = dir.file("unwritable");
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, EBADF) << run.err;
    EXPECT_TRUE(hasLine(run.err, error)) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("args"))) << "the converter ran";
  }
}

// Low memory: the output ring cannot be allocated. Nothing can be sent; the job fails visibly
// and leaves nothing behind.
TEST(Memory, OutputRingThatCannotBeAllocatedFailsTheJob) {
  TempDir dir;
  const std::string serverBin = scriptedServerBin(dir, "echo $$ > \"$DIR/pids\"; exec \"$FAKE\"");
  FilterCall call = jobCall(serverBin, {{"TMPDIR", dir.path()}});
#if defined(__SANITIZE_ADDRESS__)
  call.env["ASAN_OPTIONS"] = "allocator_may_return_null=1:max_allocation_size_mb=20";
#else
  call.env["LD_PRELOAD"] = QP_FAIL_MALLOC;
  call.env["QP_FAIL_MALLOC_MIN"] = call.env["QP_FAIL_MALLOC_MAX"] = "20971521";  // 20 MiB + 1
#endif
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, ENOMEM) << run.err;
  EXPECT_TRUE(hasLineStarting(run.err, "ERROR: Unable to allocate memory")) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_TRUE(allEnded(recordedPids(dir.file("pids"))));
}

// Low memory while a page is coded: the allocation fails in the image thread, where nothing may
// escape; the job ends with an error, the stream is ended with the PJL trailer and the document
// copy is removed.
TEST(Memory, AllocationFailingWhileAPageIsCodedEndsTheJobClosed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocator cannot be replaced under AddressSanitizer";
#endif
  TempDir dir;
  FilterCall call = jobCall(fakeServerBin(dir), {{"TMPDIR", dir.path()},
                                                 {"FAKE_WIDTH", "1616"},
                                                 {"FAKE_HEIGHT", "512"},
                                                 {"FAKE_PATTERN", "photo"},
                                                 {"LD_PRELOAD", QP_FAIL_MALLOC}});
  // Sizes no buffer of the job's set-up has: the first is the sending thread's image buffer
  // growing while the page's first image is gathered.
  call.env["QP_FAIL_MALLOC_MIN"] = "200000";
  call.env["QP_FAIL_MALLOC_MAX"] = "1000000";
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, ENOMEM) << run.err;
  EXPECT_TRUE(hasLine(run.err, "ERROR: Unable to allocate memory!: Cannot allocate memory"))
      << run.err;
  EXPECT_TRUE(endsWith(run.out, kJobTrailer));
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// Values from the job never make a PJL line longer than the printer's line buffer, never drop
// the closing quote or line feed, and carry only valid UTF-8.
TEST(Pjl, LongAndInvalidValuesStayWholeLines) {
  TempDir dir;
  FilterCall call = jobCall(fakeServerBin(dir), {{"FAKE_PAGES", "0"}});
  call.input = kPdfWithoutPages;
  std::string title;
  for (int i = 0; i < 3000; i++) title += "\xC3\xA9";  // é: cut inside a character at 2047
  call.args = jobArgs("1", "DupDryTime=" + std::string(5000, '9'));
  call.args[1] =
      "ev\xFF"
      "e";
  call.args[2] = title;
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string header = run.out.substr(0, run.out.find("@PJL ENTER LANGUAGE=PCLXL\n"));
  std::istringstream lines(header);
  std::vector<std::string> pjl;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size() + 1, 2047u) << line.substr(0, 40);
    pjl.push_back(line);
  }
  ASSERT_GE(pjl.size(), 8u);
  const std::string& jobName = pjl[4];
  EXPECT_EQ(jobName.rfind("@PJL SET JOBNAME=\"\xC3\xA9", 0), 0u);
  EXPECT_EQ(jobName.back(), '"');
  EXPECT_EQ((jobName.size() - std::string("@PJL SET JOBNAME=\"\"").size()) % 2, 0u)
      << "a character was cut";
  EXPECT_EQ(pjl[5], "@PJL LJOBINFO HOSTID=\"ev?e\"");
  bool dryTime = false;
  for (const std::string& line : pjl)
    if (line.rfind("@PJL SET LDRYTIMEDELAY=999", 0) == 0) dryTime = true;
  EXPECT_TRUE(dryTime) << header.substr(0, 300);
}

// Every spooler message starts a line, however the diagnostic text before it ended and whichever
// thread wrote it.
TEST(Messages, EveryMessageStartsALine) {
  int backChannel[2];
  ASSERT_EQ(pipe(backChannel), 0);
  const NpaAlert jam{1, {"Paper jam in tray 2"}, "Jam", "Tray 2"};
  const std::string reply = npaAlertReply(0x03, {jam});
  ASSERT_EQ(write(backChannel[1], reply.data(), reply.size()), ssize_t(reply.size()));
  close(backChannel[1]);
  TempDir dir;
  FilterCall call = jobCall(fakeServerBin(dir), {{"DEVICE_URI", "usb://Kavro/Contone?serial=1"},
                                                 {"FAKE_PAGES", "3"},
                                                 {"FAKE_DUPLEX", "1"},
                                                 {"FAKE_PAGE_DELAY_MS", "500"}});
  call.args = jobArgs("2");
  call.backChannelFd = backChannel[0];
  const FilterRun run = runFilter(call);
  close(backChannel[0]);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(hasLine(run.err, "WARNING: Paper jam in tray 2")) << run.err;
  int messages = 0;
  for (const char* prefix : {"ERROR: ", "WARNING: ", "INFO: ", "DEBUG: ", "PAGE: "}) {
    for (size_t at = run.err.find(prefix); at != std::string::npos;
         at = run.err.find(prefix, at + 1)) {
      EXPECT_TRUE(at == 0 || run.err[at - 1] == '\n') << run.err.substr(at < 40 ? 0 : at - 40, 80);
      messages++;
    }
  }
  EXPECT_GE(messages, 5);
}

// The spooler passes a job's attributes in its options and takes its title and user name from
// its submitter: no line end in them lets the rest start a message that sets the queue's state,
// the job's progress or its page count.
TEST(Messages, LineEndsInTheJobsTextsStartNoMessage) {
  struct Case {
    const char* name;
    std::string user, title, options;
  };
  const std::string injected[] = {"STATE: +media-jam", "ATTR: job-media-progress=99",
                                  "PAGE: total 500"};
  const Case cases[] = {
      {"line feeds in the options", "alice", "report",
       "media=a4\nSTATE: +media-jam\nATTR: job-media-progress=99\nPAGE: total 500"},
      {"carriage returns in the options", "alice", "report",
       "media=a4\rSTATE: +media-jam\r\nATTR: job-media-progress=99\rPAGE: total 500\r"},
      {"an options text past stdio's buffer", "alice", "report",
       "media=a4 " + std::string(9000, 'x') + "\nSTATE: +media-jam\nPAGE: total 500"},
      {"line ends in the title and user name", "alice\nSTATE: +media-jam",
       "report\nATTR: job-media-progress=99\rPAGE: total 500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FilterCall call = jobCall(fakeServerBin(dir), {{"FAKE_PAGES", "1"}});
    call.args = {"42", c.user, c.title, "1", c.options};
    const FilterRun run = runFilter(call);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& message : injected) {
      EXPECT_FALSE(hasLineStarting(run.err, message)) << run.err.substr(0, 2000);
      EXPECT_EQ(run.err.find("\r" + message), std::string::npos);
    }
    EXPECT_TRUE(hasLineStarting(run.err, "ATTR: job-media-progress=100")) << run.err;
  }
}

// A back channel that always has bytes but never a reply must not keep the status thread busy.
TEST(UsbStatus, BackChannelThatNeverRepliesDoesNotSpin) {
  const int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  TempDir dir;
  FilterCall call = jobCall(fakeServerBin(dir), {{"DEVICE_URI", "usb://Kavro/Contone?serial=1"},
                                                 {"FAKE_PAGES", "3"},
                                                 {"FAKE_PAGE_DELAY_MS", "1000"}});
  call.backChannelFd = zero;
  const auto started = std::chrono::steady_clock::now();
  const FilterRun run = runFilter(call);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  close(zero);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.cpuSeconds, 0.3 * seconds) << "over " << seconds << " s";
}

}  // namespace
