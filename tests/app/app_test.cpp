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
#include "tests/spooler/privatespooler.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kJobTimeout = 120s;
const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";
const NpaAlert kJam{1, {"Paper jam in tray 2", "Open cover B"}, "Jam", "Tray 2"};
constexpr uint8_t kErrorAlertClass = 0x01;

PrinterApp* app = nullptr;

class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    app = new PrinterApp(QP_APP_ROOT);
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    EXPECT_TRUE(app->stop()) << "the server had to be killed";
    const bool passed = testing::UnitTest::GetInstance()->Passed();
    const std::string root = app->root();
    delete app;
    app = nullptr;
    std::error_code ec;
    if (passed) std::filesystem::remove_all(root, ec);
  }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new AppEnvironment);

// A printer of the application whose device is a fresh TCP sink on 127.0.0.1 (so the filter
// also asks it for alerts: callers hold the simulator's port lock) or on 127.0.0.2, where the
// filter's status requests reach no simulator and no other test's printer.
struct SinkPrinter {
  std::string name;
  std::unique_ptr<TcpSink> sink = std::make_unique<TcpSink>();
};

// A loopback address no status simulator listens on.
constexpr const char* kQuietAddress = "127.0.0.2";

SinkPrinter addSinkPrinter(const std::string& name, const std::string& driver, bool dotted) {
  SinkPrinter p{name};
  const char* address = dotted ? "127.0.0.1" : kQuietAddress;
  EXPECT_TRUE(p.sink->start(address));
  const std::string uri = std::string("socket://") + address + ":" + std::to_string(p.sink->port());
  EXPECT_TRUE(app->addPrinter(name, driver, uri)) << app->error();
  return p;
}

template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  return ready();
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

// A test file for Print-Job with the job attributes the caller defines with -d.
std::string printWithTest() {
  const std::string path = app->root() + "/print-with.test";
  writeFile(path, R"({
	NAME "Print $filename"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name alice
	ATTR name job-name "same title"
	ATTR mimeMediaType document-format $format
	GROUP job-attributes-tag
	ATTR keyword media $media
	ATTR keyword print-color-mode $colormode
	ATTR resolution printer-resolution $resolution
	ATTR keyword sides $sides
	ATTR integer copies $copies
	ATTR keyword multiple-document-handling separate-documents-uncollated-copies
	FILE $filename
	STATUS successful-ok
}
)");
  return path;
}

// A PWG raster page of a size, type (srgb_8, sgray_8) and resolution: white with a black band.
void writePwgPage(const std::string& path, const char* size, const char* type, int dpi) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG(size), type, dpi, dpi, "one-sided", nullptr);
  cupsRasterWriteHeader2(raster, &header);
  std::vector<unsigned char> row(header.cupsBytesPerLine);
  for (unsigned y = 0; y < header.cupsHeight; ++y) {
    std::fill(row.begin(), row.end(),
              y > header.cupsHeight / 4 && y < header.cupsHeight / 3 ? 0 : 255);
    cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine);
  }
  cupsRasterClose(raster);
  close(fd);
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
  SinkPrinter printer = addSinkPrinter("everywhere", "kavro-contone-color", false);
  const std::string suite = ippEverywhereSuite();
  std::this_thread::sleep_for(1s);  // printer-up-time must be above 0
  const FilterRun run =
      app->ipptool({"-t", "-f", kFixtures + "a4-1page.pdf", app->printerUri(printer.name),
                    suite + "/ipp-everywhere.test"});
  writeFile(app->root() + "/../ipp-everywhere.out", run.out + run.err);
  // PAPPL 1.3 answers a Print-Job with job-hold-until without job-state-reasons; everything
  // else passes or is skipped as optional.
  std::vector<std::string> failed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("[FAIL]") != std::string::npos)
      failed.push_back(line.substr(0, line.find_last_not_of(" [FAIL]") + 1));
  EXPECT_EQ(failed, std::vector<std::string>{"    Print-Job with job-hold-until"}) << run.out;
  EXPECT_EQ(run.err.find("cannot be read"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Print onepage-a4 @ 600dpi, srgb-8, gzip"), std::string::npos)
      << "the raster samples were printed";
  // The suite queues its jobs without waiting; they need not all print.
  app->command({"cancel", "-u", app->printerUri(printer.name), "-a"});
  waitFor([&] { return app->activeJobs(printer.name) == 0; }, 120s);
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

TEST(AppSubmit, TheApplicationsOwnSubmitPrints) {
  SinkPrinter printer = addSinkPrinter("submit", "kavro-contone-mono", false);
  const FilterRun run = app->command({"submit", "-u", app->printerUri(printer.name), "-o",
                                      "copies=2", kFixtures + "a4-1page.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  const std::string stream = printer.sink->streams().front();
  EXPECT_NE(stream.find("@PJL SET LCOLORMODEL=BLACK\n"), std::string::npos);
  EXPECT_EQ(inspectedPages(stream), 2) << "two copies";
}

struct SameBytesCase {
  const char* name;
  const char *media, *colorMode, *resolution, *sides, *copies;
  const char* filterCopies;
  const char* filterOptions;
};

TEST(AppSameBytes, APdfGivesTheFiltersJobStream) {
  SinkPrinter printer = addSinkPrinter("same", "kavro-contone-color", false);
  const SameBytesCase cases[] = {
      {"A4 colour 600 dpi duplex", "iso_a4_210x297mm", "color", "600dpi", "two-sided-long-edge",
       "1", "1", "PageSize=A4 ColorModel=RGB Resolution=600dpi Duplex=DuplexNoTumble"},
      {"grey 300 dpi two uncollated copies", "na_letter_8.5x11in", "monochrome", "300dpi",
       "one-sided", "2", "2", "ColorModel=Gray Resolution=300dpi"},
  };
  const std::string test = printWithTest();
  const std::string document = kFixtures + "letter-3pages.pdf";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SameBytesCase& c = cases[i];
    const FilterRun run = app->ipptool(
        {"-t", "-d", "format=application/pdf", "-d", std::string("media=") + c.media, "-d",
         std::string("colormode=") + c.colorMode, "-d", std::string("resolution=") + c.resolution,
         "-d", std::string("sides=") + c.sides, "-d", std::string("copies=") + c.copies, "-f",
         document, app->printerUri(printer.name), test});
    ASSERT_EQ(run.status, 0) << c.name << run.out << run.err;
    ASSERT_TRUE(printer.sink->waitForStreams(i + 1, kJobTimeout)) << c.name << app->log();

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

  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout));
  statusPort.stop();
  EXPECT_TRUE(waitFor([&] { return !hasReason(printer.name, "media-jam"); }, 30s))
      << "cleared once the printer stops reporting it";
}

TEST(AppCancel, ACancelledJobEndsItsStreamWithTheTrailer) {
  SinkPrinter printer = addSinkPrinter("cancel", "kavro-contone-color", false);
  const FilterRun run =
      app->command({"submit", "-u", app->printerUri(printer.name), "-o", "copies=3", "-o",
                    "multiple-document-handling=separate-documents-uncollated-copies",
                    kFixtures + "letter-20pages.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const int job = 1;  // the printer's first job
  ASSERT_TRUE(
      waitFor([&] { return app->jobState(printer.name, job) == IPP_JSTATE_PROCESSING; }, 60s));
  std::this_thread::sleep_for(2s);  // into the first pages
  const FilterRun cancel =
      app->command({"cancel", "-u", app->printerUri(printer.name), "-j", std::to_string(job)});
  ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_CANCELED);
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  const std::string stream = printer.sink->streams().front();
  EXPECT_TRUE(endsWithJobTrailer(stream)) << "a closed stream and the trailer";
  const int pages = inspectedPages(stream);
  EXPECT_GE(pages, 1) << inspect(stream).err;
  EXPECT_LT(pages, 60) << "cut short";
}

}  // namespace
