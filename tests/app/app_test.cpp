// SPDX-License-Identifier: Apache-2.0
// quillpress-app end to end: a server of its own on a localhost port, printers whose devices are
// TCP sinks on 127.0.0.1, jobs from ipptool, from the application's own submit and from a
// driverless queue of a private cupsd, printer alerts from the NPA simulator, and cancelling.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/app/printerapp.h"
#include "tests/app/testaccounts.h"
#include "tests/spooler/privatespooler.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/pagecheck.h"
#include "tests/support/pdfpages.h"
#include "tests/support/rasterfile.h"
#include "tests/support/streambytes.h"
#include "tools/decode/pagesummary.h"
#include "tools/decode/pngwrite.h"

namespace {

using namespace std::chrono_literals;

PrinterApp* app = nullptr;
// The administrator whose credentials open the server's administration pages.
TestAccounts* accounts = nullptr;

// The application's converter: the spooler's pdftoraster behind a script that, for a document
// with lines that start with "STATE: ", prints those lines on its standard error as a converter
// that logs its document's text as it is would, and then waits for the file kConverterGo.
const std::string kConverterDir = QP_APP_ROOT "-converter";
const std::string kConverterGo = kConverterDir + "/go";

void installConverter() {
  std::filesystem::create_directories(kConverterDir + "/filter");
  const std::string body = R"(
if grep -a -q '^STATE: ' "$6"; then
  grep -a '^STATE: ' "$6" >&2
  echo 'INFO: The document was read' >&2
  while [ ! -e "$GO" ]; do sleep 0.05; done
fi
exec /usr/lib/cups/filter/pdftoraster "$@"
)";
  writeFile(kConverterDir + "/filter/pdftoraster", "#!/bin/sh\nGO='" + kConverterGo + "'" + body,
            true);
  setenv("CUPS_SERVERBIN", kConverterDir.c_str(), 1);  // the application hands it to the filter
}

class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    installConverter();
    accounts = new TestAccounts;
    app = new PrinterApp(QP_APP_ROOT);
    if (accounts->ready()) app->addSettings(accounts->serverSettings());
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    const std::string root = app->root();
    endServer(app, {root});
    delete accounts;
  }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new AppEnvironment);

// A printer of the application whose device is a fresh TCP sink on 127.0.0.1 (so the filter
// also asks it for alerts: callers hold the simulator's port lock) or on 127.0.0.2, where the
// filter's status requests reach no simulator and no other test's printer.
// A printer on a dotted address gets the status requests of a network printer.
SinkPrinter addSinkPrinter(const std::string& name, const std::string& driver, bool dotted) {
  return addSinkPrinter(*app, name, driver, dotted ? "127.0.0.1" : kQuietAddress);
}

// The stream with its clock line made constant.
std::string withoutClock(const std::string& stream) {
  return std::regex_replace(stream, std::regex("@PJL SET FDATETIME=[0-9.]+\n"),
                            "@PJL SET FDATETIME=0\n");
}

// What the inspector makes of a stream: its exit status and its listing.
FilterRun inspect(const std::string& stream) {
  FilterCall call;
  call.program = QP_INSPECT_PATH;
  call.args = {"-"};
  call.input = stream;
  return runFilter(call);
}

// The number after "Pages: " in the inspector's listing, or -1.
int inspectedPages(const std::string& stream) {
  const FilterRun run = inspect(stream);
  const size_t at = run.out.find("\nPages: ");
  return run.status == 0 && at != std::string::npos ? atoi(run.out.c_str() + at + 8) : -1;
}

// The printer jobs of a connection's stream, one after another: each begins with the universal
// exit language sequence before its PJL JOB line.
std::vector<std::string> jobsIn(const std::string& stream) {
  const std::string start = "\x1b%-12345X@PJL JOB";
  std::vector<std::string> jobs;
  for (size_t at = stream.find(start); at != std::string::npos;) {
    const size_t next = stream.find(start, at + start.size());
    jobs.push_back(stream.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return jobs;
}

// An ipptool test file `name` for Print-Job of $filename in $format by alice to $uri, with these
// lines of operation and job attributes.
std::string printJobTest(const std::string& name, const std::string& title,
                         const std::string& operationLines, const std::string& jobLines) {
  const std::string path = app->root() + "/" + name;
  writeFile(path, "{\n\tNAME \"" + title + R"("
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name alice
	)" + operationLines +
                      R"(
	ATTR mimeMediaType document-format $format
	GROUP job-attributes-tag
	)" + jobLines +
                      R"(
	FILE $filename
	STATUS successful-ok
}
)");
  return path;
}

// A test file for Print-Job with the job attributes the caller defines with -d.
std::string printWithTest() {
  return printJobTest("print-with.test", "Print $filename", "ATTR name job-name \"same title\"",
                      R"(ATTR keyword media $media
	ATTR keyword print-color-mode $colormode
	ATTR resolution printer-resolution $resolution
	ATTR keyword sides $sides
	ATTR integer copies $copies
	ATTR keyword multiple-document-handling $handling)");
}

// A PWG raster page of a size, type (srgb_8, sgray_8) and resolution: white with a black band.
void writePwgPage(const std::string& path, const char* size, const char* type, int dpi) {
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG(size), type, dpi, dpi, "one-sided", nullptr);
  const unsigned height = header.cupsHeight;
  writeRasterFile(path, CUPS_RASTER_WRITE_PWG, header, 1,
                  [height](int, unsigned y) { return y > height / 4 && y < height / 3 ? 0 : 255; });
}

std::string pwgRasterFile() {
  const std::string path = app->root() + "/page.pwg";
  writePwgPage(path, "na_letter_8.5x11in", "srgb_8", 300);
  return path;
}

// A JPEG photo of 600 x 400 pixels, made with cjpeg.
std::string jpegFile() {
  std::string ppm = "P6 600 400 255\n";
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 600; ++x) ppm += {char(x * 255 / 600), char(y * 255 / 400), char(128)};
  FilterCall call;
  call.program = programPath("cjpeg");
  call.input = ppm;
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string path = app->root() + "/photo.jpg";
  writeFile(path, run.out);
  return path;
}

// The system's ipptool test files in a folder of their own, with the sample documents they
// print: the project's PDFs, a JPEG, and PWG raster pages for the resolutions and types the
// printer offers (300 and 600 dpi, sgray_8 and srgb_8). The samples of resolutions and types it
// does not offer are empty: their tests are skipped, but ipptool reads every file name first.
std::string ippEverywhereSuite() {
  namespace fs = std::filesystem;
  const fs::path dir = app->root() + "/ipptool";
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator("/usr/share/cups/ipptool"))
    if (entry.path().extension() == ".test")
      fs::copy_file(entry.path(), dir / entry.path().filename());
  fs::copy_file(kFixtures + "a4-1page.pdf", dir / "document-a4.pdf");
  fs::copy_file(kFixtures + "letter-1page.pdf", dir / "document-letter.pdf");
  for (const char* ps : {"document-a4.ps", "document-letter.ps"}) writeFile(dir / ps, "");
  const std::string jpeg = readFile(jpegFile());
  for (const char* name : {"color.jpg", "gray.jpg"}) writeFile(dir / name, jpeg);
  const std::pair<const char*, const char*> documents[] = {
      {"color.jpg-4x6", "na_index-4x6_4x6in"},   {"gray.jpg-4x6", "na_index-4x6_4x6in"},
      {"document-a4", "iso_a4_210x297mm"},       {"onepage-a4", "iso_a4_210x297mm"},
      {"document-letter", "na_letter_8.5x11in"}, {"onepage-letter", "na_letter_8.5x11in"}};
  for (int dpi : {150, 180, 300, 360, 600, 720}) {
    for (const char* type : {"black-1", "cmyk-8", "sgray-8", "srgb-8", "srgb-16"}) {
      const std::string res = std::to_string(dpi) + "dpi";
      const fs::path folder = dir / ("pwg-raster-samples-" + res) / type;
      fs::create_directories(folder);
      const bool offered = (dpi == 300 || dpi == 600) &&
                           (std::string(type) == "sgray-8" || std::string(type) == "srgb-8");
      std::string pwgType = type;
      pwgType[pwgType.find('-')] = '_';
      for (const auto& [document, size] : documents) {
        const std::string file = folder / (std::string(document) + "-" + type + "-" + res + ".pwg");
        if (offered)
          writePwgPage(file, size, pwgType.c_str(), dpi);
        else
          writeFile(file, "");
      }
    }
  }
  return dir;
}

TEST(AppIppEverywhere, TheIppEverywhereSuitePasses) {
  const std::string suite = ippEverywhereSuite();
  for (const char* driver : {"kavro-contone-color", "kavro-contone-mono"}) {
    SinkPrinter printer = addSinkPrinter(std::string("everywhere-") + driver, driver, false);
    std::this_thread::sleep_for(1s);  // printer-up-time must be above 0
    const FilterRun run =
        app->ipptool({"-t", "-f", kFixtures + "a4-1page.pdf", app->printerUri(printer.name),
                      suite + "/ipp-everywhere.test"});
    writeFile(app->root() + "/../ipp-everywhere-" + driver + ".out", run.out + run.err);
    // PAPPL 1.3 answers a Print-Job with job-hold-until without job-state-reasons; everything
    // else passes or is skipped as optional.
    std::vector<std::string> failed;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("[FAIL]") != std::string::npos)
        failed.push_back(line.substr(0, line.find_last_not_of(" [FAIL]") + 1));
    EXPECT_EQ(failed, std::vector<std::string>{"    Print-Job with job-hold-until"})
        << driver << run.out;
    EXPECT_EQ(run.err.find("cannot be read"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(driver == std::string("kavro-contone-color")
                               ? "Print onepage-a4 @ 600dpi, srgb-8, gzip"
                               : "Print onepage-a4 @ 600dpi, sgray-8, gzip"),
              std::string::npos)
        << driver << ": the raster samples were printed";
    // The suite queues its jobs without waiting; they need not all print.
    app->adminCommand({"cancel", "-d", printer.name, "-a"});
    waitFor([&] { return app->activeJobs(printer.name) == 0; }, 120s);
  }
}

TEST(AppAttributes, DocumentSizeLimitsAreTheJobLimit) {
  SinkPrinter printer = addSinkPrinter("limits", "kavro-contone-color", false);
  const FilterRun run =
      app->ipptool({"-tv", app->printerUri(printer.name), "get-printer-attributes.test"});
  std::smatch job;
  ASSERT_TRUE(std::regex_search(
      run.out, job, std::regex("job-k-octets-supported \\(rangeOfInteger\\) = (0-[0-9]+)")))
      << run.out;
  ASSERT_NE(job[1], "0-0");
  for (const char* format : {"pdf", "jpeg"})
    EXPECT_NE(run.out.find(std::string(format) +
                           "-k-octets-supported (rangeOfInteger) = " + job[1].str()),
              std::string::npos)
        << format << run.out;
}

TEST(AppDevices, WithoutAvahiTheDevicesAreListedAndDnsSdIsSaidToBeUnavailable) {
  if (std::filesystem::exists("/run/avahi-daemon/socket"))
    GTEST_SKIP() << "an avahi daemon may run here";
  const FilterRun run = app->command({"devices"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("DNS-SD is unavailable"), std::string::npos) << run.err;
}

struct FormatCase {
  const char* name;
  std::string (*document)();
};

TEST(AppPrintJob, EveryDocumentFormatReachesThePrinterAsAJobStream) {
  SinkPrinter printer = addSinkPrinter("formats", "kavro-contone-color", false);
  const FormatCase cases[] = {
      {"PDF", [] { return kFixtures + "letter-2pages.pdf"; }},
      {"JPEG", jpegFile},
      {"PWG raster", pwgRasterFile},
  };
  const int pages[] = {2, 1, 1};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FilterRun run = app->ipptool(
        {"-tv", "-f", cases[i].document(), app->printerUri(printer.name), "print-job.test"});
    ASSERT_EQ(run.status, 0) << cases[i].name << run.out << run.err;
    const int job = jobIdFromIpptool(run.out);
    EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED)
        << cases[i].name << app->log();
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, 30s)) << cases[i].name;
    const std::string stream = printer.sink->streams()[i];
    EXPECT_TRUE(endsWithJobTrailer(stream)) << cases[i].name;
    EXPECT_EQ(inspectedPages(stream), pages[i]) << cases[i].name << inspect(stream).err;
  }
}

// Documents in formats the printer does not list, each named so that ipptool sends it as
// application/octet-stream, text/plain or application/postscript.
const std::pair<const char*, const char*> kUnlistedDocuments[] = {
    {"words.bin", "Plain words without a magic number.\n"},
    {"words.txt", "Plain words.\n"},
    {"page.ps", "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\nshowpage\n"},
};

// Prints `document` with Print-Job; the job id, or -1 when the request was refused.
int printJob(const SinkPrinter& printer, const std::string& document) {
  const FilterRun run =
      app->ipptool({"-tv", "-f", document, app->printerUri(printer.name), "print-job.test"});
  return run.status == 0 ? jobIdFromIpptool(run.out) : -1;
}

// A PDF job on `printer` prints: it completes and its stream is the last the printer received.
void expectAPdfPrints(const SinkPrinter& printer) {
  const size_t before = printer.sink->streams().size();
  const int job = printJob(printer, kFixtures + "letter-1page.pdf");
  ASSERT_GT(job, 0);
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED) << app->log();
  ASSERT_TRUE(printer.sink->waitForStreams(before + 1, 30s));
  EXPECT_TRUE(endsWithJobTrailer(printer.sink->streams().back()));
}

TEST(AppFormats, AJobInAFormatThePrinterDoesNotListEndsAbortedAndTheServerGoesOn) {
  SinkPrinter printer = addSinkPrinter("unlisted", "kavro-contone-color", false);
  for (const auto& [name, content] : kUnlistedDocuments) {
    const std::string path = app->root() + "/" + name;
    writeFile(path, content);
    const int job = printJob(printer, path);
    if (job > 0) {
      EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_ABORTED) << name;
    }
    ASSERT_EQ(app->activeJobs(printer.name), 0) << "the server answers after " << name;
  }
  expectAPdfPrints(printer);
}

TEST(AppFormats, ASavedJobInAFormatNothingConvertsIsAbortedAfterARestart) {
  SinkPrinter printer = addSinkPrinter("saved", "kavro-contone-color", false);
  ASSERT_EQ(app->adminCommand({"pause", "-d", printer.name}).status, 0);
  const std::string path = app->root() + "/saved.ps";
  writeFile(path, kUnlistedDocuments[2].second);
  const int job = printJob(printer, path);
  ASSERT_GT(job, 0);
  const std::regex savedJob("name=\"saved\"[^<]*format=\"application/postscript\"");
  ASSERT_TRUE(waitFor(
      [&] { return std::regex_search(readFile(app->root() + "/app.state"), savedJob); }, 30s))
      << "the queued job is saved";
  app->kill();
  ASSERT_TRUE(app->start(30s, true)) << app->error();
  ASSERT_EQ(app->adminCommand({"resume", "-d", printer.name}).status, 0);
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_ABORTED) << app->log();
  expectAPdfPrints(printer);
}

// The paper size number of the inspector's first page ("eA4Paper (2)" for A4), or -1.
int firstPageMediaSize(const std::string& stream) {
  std::smatch found;
  const std::string listing = inspect(stream).out;
  if (!std::regex_search(listing, found,
                         std::regex("\nPage 1 at byte [^\n]*\n +[A-Za-z0-9]+ \\(([0-9]+)\\)")))
    return -1;
  return atoi(found[1].str().c_str());
}

TEST(AppPaperSize, ARasterJobWithoutMediaIsPrintedOnItsOwnPageSize) {
  SinkPrinter printer = addSinkPrinter("own-size", "kavro-contone-color", false);
  const std::string page = app->root() + "/a4.pwg";
  writePwgPage(page, "iso_a4_210x297mm", "srgb_8", 300);
  const int job = printJob(printer, page);
  ASSERT_GT(job, 0);
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED) << app->log();
  ASSERT_TRUE(printer.sink->waitForStreams(1, 30s));
  EXPECT_EQ(firstPageMediaSize(printer.sink->streams().front()), 2) << "A4";
}

// A PNG chunk: length, type, data and the CRC-32 of type and data.
std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string covered = type + data;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : covered) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFFu;
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  return be32(data.size()) + covered + be32(crc);
}

TEST(AppImages, APngLargerThanAnyPageIsRefusedAtOnceAndAFittingOnePrints) {
  SinkPrinter printer = addSinkPrinter("png", "kavro-contone-color", false);
  // The header of a 100000 x 100000 pixel RGB image and the start of its compressed pixels.
  const std::string ihdr = std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13);
  const std::string huge = app->root() + "/huge.png";
  writeFile(huge, "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr) + pngChunk("IDAT", "\x78\x9c") +
                      pngChunk("IEND", ""));
  const int refused = printJob(printer, huge);
  ASSERT_GT(refused, 0);
  EXPECT_EQ(app->waitForJob(printer.name, refused, 30s), IPP_JSTATE_ABORTED);
  EXPECT_NE(app->log().find("larger than the printer's largest page"), std::string::npos);

  std::vector<uint8_t> pixels(300 * 200 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 900);
  const std::string photo = app->root() + "/photo.png";
  std::string error;
  ASSERT_TRUE(writePng(photo, pixels.data(), 300, 200, true, &error)) << error;
  const size_t before = printer.sink->streams().size();
  const int printed = printJob(printer, photo);
  ASSERT_GT(printed, 0);
  EXPECT_EQ(app->waitForJob(printer.name, printed, kJobTimeout), IPP_JSTATE_COMPLETED)
      << app->log();
  ASSERT_TRUE(printer.sink->waitForStreams(before + 1, 30s));
  EXPECT_EQ(inspectedPages(printer.sink->streams().back()), 1);
}

TEST(AppSubmit, TheApplicationsOwnSubmitPrints) {
  SinkPrinter printer = addSinkPrinter("submit", "kavro-contone-mono", false);
  const FilterRun run = app->command({"submit", "-u", app->printerUri(printer.name), "-o",
                                      "copies=2", kFixtures + "a4-1page.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  const std::string stream = printer.sink->streams().front();
  EXPECT_NE(stream.find("@PJL SET LCOLORMODEL=BLACK\n"), std::string::npos);
  const std::vector<std::string> jobs = jobsIn(stream);
  ASSERT_EQ(jobs.size(), 2u) << "two collated copies, one printer job each";
  for (const std::string& job : jobs) EXPECT_EQ(inspectedPages(job), 1);
}

// The printer names `quillpress-app printers` lists with these arguments, one per line.
std::string printersOf(const PrinterApp& server, const std::vector<std::string>& where) {
  std::vector<std::string> args = {"printers"};
  args.insert(args.end(), where.begin(), where.end());
  const FilterRun run = server.command(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(AppInstances, TwoServersOfOneUserKeepTheirPrintersAndSubCommandsReachTheOneTheyName) {
  PrinterApp second(app->root() + "-second");
  ASSERT_TRUE(second.start()) << second.error();
  SinkPrinter mine = addSinkPrinter("first-only", "kavro-contone-color", false);
  ASSERT_TRUE(second.addPrinter("second-only", "kavro-contone-mono", "socket://127.0.0.2:9"))
      << second.error();

  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-u", app->serverUri()},
        std::vector<std::string>{"-o", "state-file=" + app->root() + "/app.state"}}) {
    const std::string listed = printersOf(*app, where);
    EXPECT_NE(listed.find("first-only\n"), std::string::npos) << where[1] << ": " << listed;
    EXPECT_EQ(listed.find("second-only"), std::string::npos) << where[1] << ": " << listed;
  }
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-u", second.serverUri()},
        std::vector<std::string>{"-o", "state-file=" + second.root() + "/app.state"}}) {
    const std::string listed = printersOf(second, where);
    EXPECT_NE(listed.find("second-only\n"), std::string::npos) << where[1] << ": " << listed;
    EXPECT_EQ(listed.find("first-only"), std::string::npos) << where[1] << ": " << listed;
  }

  // A third server asked to listen on the second one's port gives up with an error.
  FilterCall occupied;
  occupied.program = programPath("timeout");
  occupied.args = {"60",
                   QP_APP_PATH,
                   "server",
                   "-o",
                   "server-port=" + std::to_string(second.port()),
                   "-o",
                   "listen-hostname=localhost",
                   "-o",
                   "state-file=" + second.root() + "/third.state"};
  occupied.env = {{"HOME", second.root()}};
  const FilterRun third = runFilter(occupied);
  EXPECT_EQ(third.status, 1) << third.err;
  EXPECT_NE(third.err.find("Unable to listen"), std::string::npos) << third.err;

  EXPECT_TRUE(second.stop()) << "shutdown ends the server of the state file it names";
  EXPECT_EQ(app->activeJobs(mine.name), 0) << "and only that one";
  std::error_code ec;
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(second.root(), ec);
}

// A raster document of `pages` grey Letter pages at 300 dpi, in PWG or Apple raster: page k
// is white with one black band, lower on the page the higher k is.
void writeRasterPages(const std::string& path, cups_mode_t mode, int pages) {
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "sgray_8", 300, 300,
                          "one-sided", nullptr);
  header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = pages;
  const unsigned height = header.cupsHeight;
  writeRasterFile(path, mode, header, pages, [height, pages](int page, unsigned y) {
    const unsigned top = height * page / (pages + 2);
    return y >= top && y < top + 100 ? 0 : 255;
  });
}

// The first dark row of every page of a job stream: the same number for the same page.
std::vector<int> bandRows(const std::string& stream) {
  std::vector<int> rows;
  const auto decoded = decodeJob(stream);
  EXPECT_TRUE(decoded->ok) << decoded->error;
  for (const RenderedPage& page : decoded->rendered) {
    const size_t bytesPerRow = page.width * (page.color ? 3 : 1);
    size_t dark = 0;
    while (dark < page.pixels.size() && page.pixels[dark] > 128) ++dark;
    rows.push_back(dark < page.pixels.size() ? static_cast<int>(dark / bytesPerRow) : -1);
  }
  return rows;
}

// A Letter PDF of `pages` pages in the application's folder: page k is white with one black
// band, lower on the page the higher k is, as writeRasterPages draws them.
std::string bandedPdf(const std::string& name, int pages) {
  std::vector<std::string> contents;
  for (int page = 1; page <= pages; ++page) {
    const double top = 792.0 * page / (pages + 2);
    char band[64];
    snprintf(band, sizeof band, "0 g 0 %.2f 612 24 re f\n", 792 - top - 24);
    contents.push_back(band);
  }
  const std::string path = app->root() + "/" + name + ".pdf";
  writeFile(path, pdfOfPages(612, 792, contents));
  return path;
}

struct CopiesCase {
  const char* name;
  std::string document;
  const char* format;
  const char* handling;
  std::vector<int> order;  // document page of each printed page
  size_t jobs;             // printer jobs the copies come in
};

TEST(AppCopies, EveryDocumentGivesEveryCopyInTheOrderAskedFor) {
  SinkPrinter printer = addSinkPrinter("copies", "kavro-contone-mono", false);
  const char* collated = "separate-documents-collated-copies";
  const char* uncollated = "separate-documents-uncollated-copies";
  const std::string pwg = app->root() + "/two-pages.pwg", urf = app->root() + "/two-pages.urf";
  writeRasterPages(pwg, CUPS_RASTER_WRITE_PWG, 2);
  writeRasterPages(urf, CUPS_RASTER_WRITE_APPLE, 2);
  const std::string pdf = bandedPdf("two-pages", 2);
  // Collated PDF copies are the document printed once a copy, a printer job each.
  const CopiesCase cases[] = {
      {"PWG collated", pwg, "image/pwg-raster", collated, {1, 2, 1, 2}, 1},
      {"PWG uncollated", pwg, "image/pwg-raster", uncollated, {1, 1, 2, 2}, 1},
      {"Apple collated", urf, "image/urf", collated, {1, 2, 1, 2}, 1},
      {"Apple uncollated", urf, "image/urf", uncollated, {1, 1, 2, 2}, 1},
      {"PDF collated", pdf, "application/pdf", collated, {1, 2, 1, 2}, 2},
      {"PDF uncollated", pdf, "application/pdf", uncollated, {1, 1, 2, 2}, 1},
  };
  const std::string test = printWithTest();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const CopiesCase& c = cases[i];
    const FilterRun run = app->ipptool({"-t", "-d", std::string("format=") + c.format, "-d",
                                        "media=na_letter_8.5x11in", "-d", "colormode=monochrome",
                                        "-d", "resolution=300dpi", "-d", "sides=one-sided", "-d",
                                        "copies=2", "-d", std::string("handling=") + c.handling,
                                        "-f", c.document, app->printerUri(printer.name), test});
    ASSERT_EQ(run.status, 0) << c.name << run.out << run.err;
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << c.name << app->log();
    const std::vector<std::string> jobs = jobsIn(printer.sink->streams()[i]);
    ASSERT_EQ(jobs.size(), c.jobs) << c.name;
    std::vector<int> rows;
    for (const std::string& job : jobs) {
      EXPECT_TRUE(endsWithJobTrailer(job)) << c.name;
      const std::vector<int> jobRows = bandRows(job);
      rows.insert(rows.end(), jobRows.begin(), jobRows.end());
    }
    ASSERT_EQ(rows.size(), c.order.size()) << c.name;
    const int firstPageRow = rows[0];
    for (size_t page = 0; page < rows.size(); ++page)
      EXPECT_EQ(rows[page] == firstPageRow, c.order[page] == 1) << c.name << " page " << page;
  }
}

// A /proc/PID/status field in kB (VmHWM: the peak resident memory), -1 when it cannot be read.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return atol(line.c_str() + field.size() + 1);
  return -1;
}

// The processes `pid` has started and that still run.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// The peak memory of the filter (with its converters) and of the server while the first of
// many collated copies of a long document prints: a copy's worth, whatever the copies.
TEST(AppCopies, ManyCollatedCopiesOfALongPdfTakeTheMemoryOfOne) {
  SinkPrinter printer = addSinkPrinter("many-copies", "kavro-contone-mono", false);
  const std::string document = bandedPdf("long", 400);
  // The server's peak memory counts from here (writing 5 resets it).
  std::ofstream(("/proc/" + std::to_string(app->pid()) + "/clear_refs").c_str()) << "5\n";
  const long serverBefore = statusKb(app->pid(), "VmHWM");
  ASSERT_GT(serverBefore, 0);
  // The printer takes the start of the first copy, then stops taking data until released.
  printer.sink->holdAfter(64 * 1024);
  const FilterRun run =
      app->command({"submit", "-u", app->printerUri(printer.name), "-o", "copies=250", "-o",
                    "print-color-mode=monochrome", "-o", "printer-resolution=300dpi", document});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(waitFor([&] { return printer.sink->holding(); }, kJobTimeout)) << app->log();
  // The filter itself: it reads the whole document it is given; its converters each render a
  // few pages of it.
  const std::vector<pid_t> filters = childrenOf(app->pid());
  ASSERT_EQ(filters.size(), 1u) << "the filter runs";
  const long filterPeak = statusKb(filters.front(), "VmHWM");
  const long serverGrowth = statusKb(app->pid(), "VmHWM") - serverBefore;
  const int job = 1;  // the printer's first job
  const FilterRun cancel =
      app->command({"cancel", "-u", app->printerUri(printer.name), "-j", std::to_string(job)});
  printer.sink->release();
  ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_CANCELED);
  // 100,000 pages laid out at once took about 270 MB in the server and more in the filter; one
  // copy takes the filter some 50 to 70 MB, as many pages wait for the printer as it codes.
  EXPECT_LT(serverGrowth, 24 * 1024) << "kB more at the peak";
  EXPECT_LT(filterPeak, 160 * 1024) << "kB at the filter's peak";
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  const std::vector<std::string> jobs = jobsIn(printer.sink->streams().front());
  EXPECT_GE(jobs.size(), 1u);
  EXPECT_LT(jobs.size(), 4u) << "no further copy after the cancel";
  std::cerr << "server +" << serverGrowth << " kB, filter " << filterPeak << " kB\n";
}

// A test file for Print-Job of a document in $format with page-ranges $ranges.
std::string printPagesTest() {
  return printJobTest("print-pages.test", "Print pages of $filename", "",
                      "ATTR rangeOfInteger page-ranges $ranges");
}

TEST(AppPageRanges, OnlyThePagesAskedForArePrinted) {
  SinkPrinter printer = addSinkPrinter("page-ranges", "kavro-contone-mono", false);
  const std::string raster = app->root() + "/three-pages.pwg";
  writeRasterPages(raster, CUPS_RASTER_WRITE_PWG, 3);
  const std::string pdf = kFixtures + "letter-3pages.pdf";
  const struct {
    std::string document;
    const char *format, *ranges;
    int pages;
  } cases[] = {
      {pdf, "application/pdf", "2-2", 1},     {pdf, "application/pdf", "2-3", 2},
      {raster, "image/pwg-raster", "1-3", 3}, {raster, "image/pwg-raster", "2-2", 1},
      {raster, "image/pwg-raster", "2-3", 2},
  };
  const std::string test = printPagesTest();
  std::vector<std::vector<int>> rasterRows;  // the band of each page printed
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const FilterRun run = app->ipptool({"-t", "-d", std::string("format=") + c.format, "-d",
                                        std::string("ranges=") + c.ranges, "-f", c.document,
                                        app->printerUri(printer.name), test});
    ASSERT_EQ(run.status, 0) << c.ranges << run.out << run.err;
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << c.ranges << app->log();
    const std::string stream = printer.sink->streams()[i];
    EXPECT_EQ(inspectedPages(stream), c.pages) << c.format << " " << c.ranges;
    if (c.document == raster) rasterRows.push_back(bandRows(stream));
  }
  ASSERT_EQ(rasterRows.size(), 3u);
  const std::vector<int>& all = rasterRows[0];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(rasterRows[1], std::vector<int>{all[1]}) << "page 2 alone";
  EXPECT_EQ(rasterRows[2], (std::vector<int>{all[1], all[2]})) << "pages 2 and 3";
}

TEST(AppModify, ModifySetsThePrintersDefaultsAndDescriptionAndTheyAreKeptAcrossARestart) {
  SinkPrinter printer = addSinkPrinter("defaults", "kavro-contone-color", false);
  // Over the local socket of the server of the state file: changing a printer takes an
  // administrator, whom the socket admits alone.
  const FilterRun defaults = app->adminCommand(
      {"modify", "-d", printer.name, "-o",
       "toner-save=on media=iso_a4_210x297mm print-quality=high sides=two-sided-long-edge "
       "printer-location='Room 12, second floor'"});
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  const FilterRun vendor = app->adminCommand(
      {"modify", "-d", printer.name, "-o", "black-threshold=100 printer-organization=Sales"});
  ASSERT_EQ(vendor.status, 0) << vendor.err;
  const FilterRun described = app->adminCommand(
      {"modify", "-d", printer.name, "-o", "printer-organizational-unit=Accounts"});
  ASSERT_EQ(described.status, 0) << described.err;
  const FilterRun refused =
      app->adminCommand({"modify", "-d", printer.name, "-o", "sides=two-sided-sideways"});
  EXPECT_NE(refused.status, 0) << "a sides value the printer does not offer";

  const std::string test = app->root() + "/defaults.test";
  writeFile(test, R"({
	OPERATION Get-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword requested-attributes toner-save-default,black-threshold-default,media-default,print-quality-default,sides-default,printer-location,printer-organization,printer-organizational-unit
	STATUS successful-ok
	EXPECT toner-save-default WITH-VALUE on
	EXPECT black-threshold-default WITH-VALUE 100
	EXPECT media-default WITH-VALUE iso_a4_210x297mm
	EXPECT print-quality-default WITH-VALUE 5
	EXPECT sides-default WITH-VALUE two-sided-long-edge
	EXPECT printer-location WITH-VALUE "Room 12, second floor"
	EXPECT printer-organization WITH-VALUE Sales
	EXPECT printer-organizational-unit WITH-VALUE Accounts
}
)");
  const FilterRun read = app->ipptool({"-t", app->printerUri(printer.name), test});
  EXPECT_EQ(read.status, 0) << read.out << read.err;

  ASSERT_TRUE(app->stop()) << app->log();
  ASSERT_TRUE(app->start(30s, true)) << app->error();
  const FilterRun reread = app->ipptool({"-t", app->printerUri(printer.name), test});
  EXPECT_EQ(reread.status, 0) << "after a restart\n" << reread.out << reread.err;
}

struct SameBytesCase {
  const char* name;
  const char* document;  // a fixture, of the paper size of the job
  int pages;
  const char *media, *colorMode, *resolution, *sides, *copies;
  const char* filterCopies;
  const char* filterOptions;
};

TEST(AppSameBytes, APdfGivesTheFiltersJobStream) {
  SinkPrinter printer = addSinkPrinter("same", "kavro-contone-color", false);
  const SameBytesCase cases[] = {
      {"A4 colour 600 dpi duplex", "a4-1page.pdf", 1, "iso_a4_210x297mm", "color", "600dpi",
       "two-sided-long-edge", "1", "1",
       "PageSize=A4 ColorModel=RGB Resolution=600dpi Duplex=DuplexNoTumble"},
      {"grey 300 dpi two uncollated copies", "letter-3pages.pdf", 3, "na_letter_8.5x11in",
       "monochrome", "300dpi", "one-sided", "2", "2", "ColorModel=Gray Resolution=300dpi"},
  };
  const std::string test = printWithTest();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SameBytesCase& c = cases[i];
    const std::string document = kFixtures + c.document;
    const FilterRun run = app->ipptool(
        {"-tv", "-d", "format=application/pdf", "-d", std::string("media=") + c.media, "-d",
         std::string("colormode=") + c.colorMode, "-d", std::string("resolution=") + c.resolution,
         "-d", std::string("sides=") + c.sides, "-d", std::string("copies=") + c.copies, "-d",
         "handling=separate-documents-uncollated-copies", "-f", document,
         app->printerUri(printer.name), test});
    ASSERT_EQ(run.status, 0) << c.name << run.out << run.err;
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << c.name << app->log();
    const int job = jobIdFromIpptool(run.out);
    ASSERT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED) << c.name;
    EXPECT_EQ(app->jobInteger(printer.name, job, "job-impressions-completed"),
              c.pages * atoi(c.copies))
        << c.name << ": every page of every copy";

    FilterCall filter;
    filter.args = {"7", "alice", "same title", c.filterCopies, c.filterOptions, document};
    filter.env = {{"PPD", QP_SOURCE_DIR "/ppd/kavro-contone-color.ppd"},
                  {"DEVICE_URI", std::string("socket://") + kQuietAddress + ":9100"},
                  {"CUPS_SERVERBIN", "/usr/lib/cups"}};
    const FilterRun direct = runFilter(filter);
    ASSERT_EQ(direct.status, 0) << direct.err;
    const std::string fromApp = printer.sink->streams()[i];
    EXPECT_EQ(fromApp.size(), direct.out.size()) << c.name;
    EXPECT_TRUE(withoutClock(fromApp) == withoutClock(direct.out)) << c.name;
  }
}

TEST(AppDriverless, AnIppEverywhereQueueOfTheSpoolerPrints) {
  SinkPrinter printer = addSinkPrinter("driverless", "kavro-contone-color", false);
  PrivateSpooler spooler(QP_SPOOLER_ROOT);
  ASSERT_TRUE(spooler.start()) << spooler.error();
  ASSERT_TRUE(spooler.addQueue("app", app->printerUri(printer.name), "everywhere"))
      << spooler.error();
  // cupsd makes an IPP Everywhere queue's PPD from the printer's attributes in a thread of its
  // own; until it has, the queue has no filters and aborts every document it is given. It logs
  // the document formats the finished queue takes.
  const std::regex takesPdf("app: pdl='[^']*application/pdf");
  ASSERT_TRUE(waitFor([&] { return std::regex_search(spooler.errorLog(), takesPdf); }, 60s))
      << spooler.errorLog();
  const int job = spooler.submit("app", kFixtures + "letter-2pages.pdf", {});
  ASSERT_GT(job, 0) << spooler.error();
  EXPECT_EQ(spooler.waitForJob(job, kJobTimeout), JobState::Completed) << spooler.errorLog();
  ASSERT_TRUE(printer.sink->waitForStreams(1, 30s)) << app->log();
  const std::string stream = printer.sink->streams().front();
  EXPECT_TRUE(endsWithJobTrailer(stream));
  EXPECT_EQ(inspectedPages(stream), 2) << inspect(stream).err;
  EXPECT_TRUE(spooler.stop());
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(QP_SPOOLER_ROOT);
}

bool hasReason(const std::string& printer, const std::string& reason) {
  for (const std::string& r : app->stateReasons(printer))
    if (r == reason) return true;
  return false;
}

// The web page as a browser shows it: headless chromium's DOM after the page's scripts ran.
std::string browserView(const std::string& url) {
  FilterCall call;
  call.program = programPath("timeout");
  call.args = {"60",
               programPath("chromium"),
               "--headless",
               "--no-sandbox",
               "--disable-gpu",
               "--user-data-dir=" + app->root() + "/chromium",
               "--dump-dom",
               url};
  call.env = {{"HOME", app->root()}};
  return runFilter(call).out;
}

TEST(AppAlerts, APrinterAlertIsAStateReasonOnIppAndTheWebPageUntilItStops) {
  NpaSimulator statusPort;
  ASSERT_TRUE(statusPort.start(npaAlertReply(kErrorAlertClass, {kJam})));
  SinkPrinter printer = addSinkPrinter("alerts", "kavro-contone-color", true);
  // The printer stops taking data, so that the job is still printing while its alert is looked at.
  printer.sink->holdAfter(64 * 1024);
  const FilterRun run = app->ipptool({"-tv", "-f", kFixtures + "letter-5pages.pdf",
                                      app->printerUri(printer.name), "print-job.test"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  ASSERT_TRUE(waitFor([&] { return hasReason(printer.name, "media-jam"); }, 60s)) << app->log();
  const FilterRun attributes =
      app->ipptool({"-tv", app->printerUri(printer.name), "get-printer-attributes.test"});
  EXPECT_NE(attributes.out.find("printer-state-reasons (keyword) = media-jam"), std::string::npos)
      << attributes.out;
  const std::string page = browserView(app->webUri(printer.name));
  const std::string status = page.substr(std::min(page.find("Status"), page.size()), 400);
  EXPECT_NE(status.find("jam"), std::string::npos) << status;

  printer.sink->release();
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout));
  statusPort.stop();
  EXPECT_TRUE(waitFor([&] { return !hasReason(printer.name, "media-jam"); }, 30s))
      << "cleared once the printer stops reporting it";
}

// A PDF of one page of `width` x `height` points drawn by `content`.
std::string onePagePdf(double width, double height, const std::string& content) {
  return pdfOfPages(width, height, {content});
}

// A one-page PDF whose text uses a font tag it does not define, named so that the converter's
// complaint about it reads "... 'WARNING: Paper jam in tray 2'", and whose string has a line of
// its own that reads "STATE: +media-jam".
std::string pdfThatSaysWarning() {
  const std::string path = app->root() + "/says-warning.pdf";
  writeFile(path, onePagePdf(612, 792,
                             "BT /WARNING:#20Paper#20jam#20in#20tray#202 12 Tf 72 700 Td "
                             "(Hi\nSTATE: +media-jam\n) Tj ET\n"));
  return path;
}

TEST(AppOffline, APrinterThatRefusesConnectionsIsOfflineUntilItTakesTheJob) {
  int port = 0;
  {
    TcpSink closed;  // a port nothing listens on once it is closed
    ASSERT_TRUE(closed.start(kQuietAddress));
    port = closed.port();
  }
  SinkPrinter printer{"refusing"};
  ASSERT_TRUE(
      app->addPrinter(printer.name, "kavro-contone-color",
                      std::string("socket://") + kQuietAddress + ":" + std::to_string(port)))
      << app->error();
  const int job = printJob(printer, kFixtures + "letter-1page.pdf");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitFor([&] { return hasReason(printer.name, "offline"); }, 60s)) << app->log();

  const std::string test = app->root() + "/waiting-job.test";
  writeFile(test, R"({
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job
	STATUS successful-ok
	EXPECT job-state WITH-VALUE 5
	EXPECT job-state-reasons WITH-VALUE printer-stopped
	EXPECT job-state-message WITH-VALUE "/Waiting for the printer/"
}
)");
  const FilterRun waiting =
      app->ipptool({"-t", "-d", "job=" + std::to_string(job), app->printerUri(printer.name), test});
  EXPECT_EQ(waiting.status, 0) << waiting.out << waiting.err;

  ASSERT_TRUE(printer.sink->start(kQuietAddress, port)) << "the printer takes connections again";
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED) << app->log();
  EXPECT_TRUE(printer.sink->waitForStreams(1, 30s));
  EXPECT_TRUE(waitFor([&] { return !hasReason(printer.name, "offline"); }, 30s));
}

// A page of the web interface as the server sends it to an administrator (in English), empty
// when it cannot be read.
std::string webPage(const std::string& path) {
  http_t* http = httpConnect2("localhost", app->port(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                              1, 5000, nullptr);
  if (!http) return {};
  std::string body;
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_ACCEPT_LANGUAGE, "en");
  httpSetField(
      http, HTTP_FIELD_AUTHORIZATION,
      ("Basic " + TestAccounts::basic(accounts->administrator(), accounts->password())).c_str());
  if (httpGet(http, path.c_str()) == 0) {
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    char buffer[8192];
    ssize_t n;
    while (status == HTTP_STATUS_OK && (n = httpRead2(http, buffer, sizeof buffer)) > 0)
      body.append(buffer, static_cast<size_t>(n));
  }
  httpClose(http);
  return body;
}

TEST(AppWebPages, VendorOptionsAndTheirValuesShowThePrintersOwnTexts) {
  if (!accounts->ready()) GTEST_SKIP() << "the page is an administrator's: " << accounts->error();
  SinkPrinter printer = addSinkPrinter("labels", "kavro-contone-color", false);
  const std::string page = webPage("/" + printer.name + "/printing");
  ASSERT_NE(page.find("print-color-mode"), std::string::npos) << "the printing defaults page";
  for (const char* text :
       {"<th>Toner Save:</th>", "<th>Color Preferences:</th>", "<th>Mirror Image:</th>",
        ">Vivid (Graphics)</option>", "<th>Toner to Use:</th>"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_EQ(page.find("<th>toner-save:</th>"), std::string::npos);
}

TEST(AppWebPages, SupplyLevelsThePrinterDoesNotReportAreShownAsUnknown) {
  SinkPrinter printer = addSinkPrinter("supplies", "kavro-contone-color", false);
  // The toners are listed once the printer's status has been asked for.
  ASSERT_EQ(
      app->ipptool({"-t", app->printerUri(printer.name), "get-printer-attributes.test"}).status, 0);
  const std::string page = webPage("/" + printer.name + "/supplies");
  for (const char* toner : {"Black Toner", "Cyan Toner", "Magenta Toner", "Yellow Toner"})
    EXPECT_NE(page.find(std::string("<th>") + toner + "</th><td colspan=\"4\">Level not reported"),
              std::string::npos)
        << toner << "\n"
        << page;
  EXPECT_EQ(page.find("-1%"), std::string::npos) << "no bar for an unknown level";
}

TEST(AppAlerts, TextOfADocumentNeverBecomesPrinterState) {
  SinkPrinter printer = addSinkPrinter("document-text", "kavro-contone-color", false);
  std::filesystem::remove(kConverterGo);
  const int job = printJob(printer, pdfThatSaysWarning());
  ASSERT_GT(job, 0);
  // While the job runs: the converter has printed the document's "STATE: " line, and the
  // application has handled it and the line after it.
  const bool read =
      waitFor([] { return app->log().find("The document was read") != std::string::npos; }, 60s);
  EXPECT_EQ(app->stateReasons(printer.name), std::vector<std::string>{"none"});
  writeFile(kConverterGo, "");
  ASSERT_TRUE(read) << app->log();
  ASSERT_NE(app->log().find("STATE: +media-jam"), std::string::npos) << app->log();
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED);
  ASSERT_NE(app->log().find("WARNING: Paper jam in tray 2"), std::string::npos)
      << "the converter printed the document's text";
  EXPECT_EQ(app->stateReasons(printer.name), std::vector<std::string>{"none"});
}

TEST(AppCancel, ACancelledJobEndsItsStreamWithTheTrailer) {
  SinkPrinter printer = addSinkPrinter("cancel", "kavro-contone-color", false);
  // The printer takes the start of the first page, then stops taking data until the cancel.
  printer.sink->holdAfter(64 * 1024);
  const FilterRun run =
      app->command({"submit", "-u", app->printerUri(printer.name), "-o", "copies=3", "-o",
                    "multiple-document-handling=separate-documents-uncollated-copies",
                    kFixtures + "letter-20pages.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const int job = 1;  // the printer's first job
  ASSERT_TRUE(waitFor([&] { return printer.sink->holding(); }, 60s)) << app->log();
  const FilterRun cancel =
      app->command({"cancel", "-u", app->printerUri(printer.name), "-j", std::to_string(job)});
  printer.sink->release();
  ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_CANCELED);
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  const std::string stream = printer.sink->streams().front();
  EXPECT_TRUE(endsWithJobTrailer(stream)) << "a closed stream and the trailer";
  const int pages = inspectedPages(stream);
  EXPECT_GE(pages, 1) << inspect(stream).err;
  EXPECT_LT(pages, 60) << "cut short";
}

// True while a process of this id exists and has not ended (a zombie has ended).
bool processRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t after = line.rfind(')');
  return after != std::string::npos && after + 2 < line.size() && line[after + 2] != 'Z';
}

TEST(AppShutdown, SigtermEndsAServerWhoseJobIsBusyAndLeavesNoFilter) {
  PrinterApp busy(app->root() + "-busy");
  ASSERT_TRUE(busy.start()) << busy.error();
  TcpSink sink;
  ASSERT_TRUE(sink.start(kQuietAddress));
  ASSERT_TRUE(
      busy.addPrinter("busy", "kavro-contone-mono",
                      std::string("socket://") + kQuietAddress + ":" + std::to_string(sink.port())))
      << busy.error();
  // The printer takes the start of the job, then no more: the job stays busy.
  sink.holdAfter(64 * 1024);
  const FilterRun run =
      busy.command({"submit", "-u", busy.printerUri("busy"), "-o", "copies=3", "-o",
                    "multiple-document-handling=separate-documents-uncollated-copies",
                    kFixtures + "letter-20pages.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(waitFor([&] { return sink.holding(); }, 60s)) << busy.log();
  std::vector<pid_t> started = childrenOf(busy.pid());
  ASSERT_FALSE(started.empty()) << "the filter runs";
  for (size_t i = 0; i < started.size(); ++i)
    for (pid_t child : childrenOf(started[i])) started.push_back(child);
  EXPECT_TRUE(busy.terminate(20s)) << "the server ended on SIGTERM\n" << busy.log();
  for (pid_t pid : started)
    EXPECT_TRUE(waitFor([&] { return !processRuns(pid); }, 20s)) << "process " << pid;
  sink.release();
  std::error_code ec;
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(busy.root(), ec);
}

// A filter that hangs: it sends nothing, uses no processor time and ignores SIGTERM.
TEST(AppWatchdog, AJobWhoseFilterMakesNoProgressIsAbortedAndItsProcessesEnd) {
  const std::string root = app->root() + "-stuck";
  std::filesystem::create_directories(root);
  const std::string filter = root + "/stuck-filter";
  writeFile(filter, "#!/bin/sh\ntrap '' TERM\nsleep 600\n");
  // The filter user runs it.
  std::filesystem::permissions(
      filter, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  PrinterApp stuck(root + "/server", filter);
  ASSERT_TRUE(stuck.start()) << stuck.error();
  TcpSink sink;
  ASSERT_TRUE(sink.start(kQuietAddress));
  ASSERT_TRUE(stuck.addPrinter(
      "stuck", "kavro-contone-mono",
      std::string("socket://") + kQuietAddress + ":" + std::to_string(sink.port())))
      << stuck.error();
  const FilterRun run =
      stuck.command({"submit", "-u", stuck.printerUri("stuck"), kFixtures + "letter-1page.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<pid_t> started;
  ASSERT_TRUE(waitFor(
      [&] {
        for (pid_t filterPid : childrenOf(stuck.pid()))
          for (pid_t sleeper : childrenOf(filterPid)) started = {filterPid, sleeper};
        return !started.empty();
      },
      30s));
  EXPECT_EQ(stuck.waitForJob("stuck", 1, 60s), IPP_JSTATE_ABORTED) << stuck.log();
  EXPECT_NE(stuck.log().find("The job makes no progress"), std::string::npos);
  for (pid_t pid : started)
    EXPECT_TRUE(waitFor([&] { return !processRuns(pid); }, 20s)) << "process " << pid;
  EXPECT_TRUE(stuck.terminate(20s));
  std::error_code ec;
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(root, ec);
}

// A PDF page of `width` x `height` points, black all over, in the application's folder.
std::string blackPagePdf(const std::string& name, double width, double height) {
  char fill[64];
  snprintf(fill, sizeof fill, "0 g 0 0 %g %g re f\n", width, height);
  const std::string path = app->root() + "/" + name + ".pdf";
  writeFile(path, onePagePdf(width, height, fill));
  return path;
}

// A test file for Print-Job of a document in $format at 300 dpi with $scaling and the job
// attribute line `media` (none when empty).
std::string printScaledTest(const std::string& media) {
  return printJobTest("print-scaled.test", "Print $filename, $scaling", "", media + R"(
	ATTR keyword print-scaling $scaling
	ATTR resolution printer-resolution 300dpi)");
}

// Where the black of a page lands on its sheet, in pixels.
struct InkBox {
  int left = -1, top = -1, width = 0, height = 0;
};

InkBox inkBox(const RenderedPage& rendered, const PageSummary& summary) {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  const size_t channels = rendered.color ? 3 : 1;
  for (uint32_t y = 0; y < rendered.height; ++y)
    for (uint32_t x = 0; x < rendered.width; ++x)
      if (rendered.pixels[(size_t{y} * rendered.width + x) * channels] < 128) {
        left = std::min<int>(left, x);
        right = std::max<int>(right, x);
        top = std::min<int>(top, y);
        bottom = std::max<int>(bottom, y);
      }
  if (right < 0) return {};
  return {summary.originX + left, summary.originY + top, right - left + 1, bottom - top + 1};
}

// One job per print-scaling value and per paper size, a black page each: the paper size the
// printer is told, and where the page's black lands on it (300 dpi; 50 pixels of margin).
// A PWG raster page of a size at 300 dpi, black all over, in the application's folder.
std::string blackPagePwg(const std::string& name, const char* size) {
  const std::string path = app->root() + "/" + name + ".pwg";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG(size), "sgray_8", 300, 300, "one-sided", nullptr);
  cupsRasterWriteHeader2(raster, &header);
  std::vector<unsigned char> row(header.cupsBytesPerLine, 0);
  for (unsigned y = 0; y < header.cupsHeight; ++y)
    cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine);
  cupsRasterClose(raster);
  close(fd);
  return path;
}

TEST(AppScaling, APageIsScaledAndPlacedOnTheSheetAsPrintScalingSays) {
  SinkPrinter printer = addSinkPrinter("scaling", "kavro-contone-mono", false);
  const std::string a6 = blackPagePdf("a6", 297.64, 419.53);  // 1240 x 1748 pixels
  const std::string legal = blackPagePdf("legal", 612, 1008);
  const std::string a4 = blackPagePdf("a4", 595.28, 841.89);
  const std::string letter = blackPagePdf("letter", 612, 792);
  // Raster pages are placed the same way.
  const std::string a6Pwg = blackPagePwg("a6", "iso_a6_105x148mm");
  const std::string legalPwg = blackPagePwg("legal", "na_legal_8.5x14in");
  const std::string letterPwg = blackPagePwg("letter", "na_letter_8.5x11in");
  const std::string executivePwg = blackPagePwg("executive", "na_executive_7.25x10.5in");
  const std::string kLetter = "ATTR keyword media na_letter_8.5x11in";
  const std::string kA4 = "ATTR keyword media iso_a4_210x297mm";
  const std::string kCustom =
      "ATTR collection media-col { MEMBER collection media-size { MEMBER integer x-dimension "
      "15000 MEMBER integer y-dimension 20000 } }";
  const struct {
    std::string document;
    std::string media;
    const char *scaling, *size;
    InkBox ink;
  } cases[] = {
      // On Letter (2550 x 3300, printable 2450 x 3200 from (50, 50)).
      {a6, kLetter, "none", "eLetterPaper (0)", {655, 776, 1240, 1748}},
      {a6, kLetter, "auto", "eLetterPaper (0)", {655, 776, 1240, 1748}},
      {a6, kLetter, "auto-fit", "eLetterPaper (0)", {655, 776, 1240, 1748}},
      {a6, kLetter, "fit", "eLetterPaper (0)", {140, 50, 2270, 3200}},
      {a6, kLetter, "fill", "eLetterPaper (0)", {50, 50, 2450, 3200}},
      {legal, kLetter, "auto", "eLetterPaper (0)", {303, 50, 1943, 3200}},
      {legal, kLetter, "auto-fit", "eLetterPaper (0)", {303, 50, 1943, 3200}},
      {legal, kLetter, "none", "eLetterPaper (0)", {50, 50, 2450, 3200}},
      // A page without media goes on its own size; a requested size takes the page scaled.
      {a4, "", "auto", "eA4Paper (2)", {50, 50, 2380, 3408}},
      {letter, kA4, "auto", "eA4Paper (2)", {50, 214, 2380, 3080}},
      {letter, kA4, "none", "eA4Paper (2)", {50, 104, 2380, 3300}},
      // 150 x 200 mm, the raster lines padded to 16 pixels as the filter sends custom sizes.
      {a6, kCustom, "none", "custom 5.93 x 7.91 in", {266, 307, 1240, 1748}},
      {a6Pwg, kLetter, "auto", "eLetterPaper (0)", {655, 776, 1240, 1748}},
      {a6Pwg, kLetter, "fit", "eLetterPaper (0)", {140, 50, 2270, 3200}},
      {a6Pwg, kLetter, "fill", "eLetterPaper (0)", {50, 50, 2450, 3200}},
      {legalPwg, kLetter, "auto", "eLetterPaper (0)", {303, 50, 1943, 3200}},
      {legalPwg, kLetter, "none", "eLetterPaper (0)", {50, 50, 2450, 3200}},
      {letterPwg, kA4, "auto", "eA4Paper (2)", {50, 214, 2380, 3080}},
      // A page of the sheet's size fits into the printable area where the size has margins.
      {executivePwg,
       "ATTR keyword media na_executive_7.25x10.5in",
       "fit",
       "eExecPaper (3)",
       {50, 72, 2075, 3005}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string what = c.document + " on " + c.media + ", " + c.scaling;
    const char* format = c.document.ends_with(".pwg") ? "image/pwg-raster" : "application/pdf";
    std::vector<std::string> args = {"-t", "-d", std::string("scaling=") + c.scaling, "-d",
                                     std::string("format=") + format};
    args.insert(args.end(),
                {"-f", c.document, app->printerUri(printer.name), printScaledTest(c.media)});
    const FilterRun run = app->ipptool(args);
    ASSERT_EQ(run.status, 0) << what << run.out << run.err;
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << what << app->log();
    const auto job = decodeJob(printer.sink->streams()[i]);
    ASSERT_TRUE(job->ok) << what << job->error;
    ASSERT_EQ(job->pages.size(), 1u) << what;
    const PageSummary summary = summarisePage(job->pages[0], 0, false);
    EXPECT_EQ(summary.size, c.size) << what;
    const InkBox ink = inkBox(job->rendered[0], summary);
    SCOPED_TRACE(what);
    EXPECT_NEAR(ink.left, c.ink.left, 3) << what;
    EXPECT_NEAR(ink.top, c.ink.top, 3) << what;
    EXPECT_NEAR(ink.width, c.ink.width, 4) << what;
    EXPECT_NEAR(ink.height, c.ink.height, 4) << what;
  }
}

// Raster pages that cover their sheet land where they were on it: on a size the printer prints
// without border, the whole page at the sheet's corner; else the printable area at its place.
TEST(AppScaling, AFullSheetRasterIsPlacedAtTheSheetsOrigin) {
  SinkPrinter printer = addSinkPrinter("full-sheet", "kavro-contone-mono", false);
  const std::string letter = app->root() + "/letter-sheet.pwg";
  const std::string executive = app->root() + "/executive-sheet.pwg";
  writePwgPage(letter, "na_letter_8.5x11in", "sgray_8", 300);
  writePwgPage(executive, "na_executive_7.25x10.5in", "sgray_8", 300);
  const struct {
    std::string document;
    const char* size;
    int x, y, width, rows;
  } cases[] = {
      {letter, "eLetterPaper (0)", 0, 0, 2550, 3300},
      {executive, "eExecPaper (3)", 50, 50, 2075, 3050},  // no borderless Executive
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const int job = printJob(printer, c.document);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << c.document << app->log();
    const auto decoded = decodeJob(printer.sink->streams()[i]);
    ASSERT_TRUE(decoded->ok) << c.document << decoded->error;
    const PageSummary summary = summarisePage(decoded->pages[0], 0, false);
    EXPECT_EQ(summary.size, c.size) << c.document;
    EXPECT_EQ(summary.imageX, c.x) << c.document;
    EXPECT_EQ(summary.imageY, c.y) << c.document;
    EXPECT_NEAR(summary.imageWidth, c.width, 16) << c.document;  // whole 16-pixel words
    EXPECT_NEAR(summary.imageRows, c.rows, 8) << c.document;     // whole bands
  }
}

}  // namespace
