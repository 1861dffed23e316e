// SPDX-License-Identifier: Apache-2.0
// The filter under the real spooler: a private cupsd with queues made from the project's PPDs,
// real PDF documents submitted with lp, and the job streams the backends received decoded and
// compared page by page.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/spooler/privatespooler.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/pagecheck.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;

// The one spooler of this test program, started before the first test and stopped after the
// last; its directory is removed when every test passed and kept for a look otherwise.
PrivateSpooler* spooler = nullptr;

class SpoolerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    spooler = new PrivateSpooler(QP_SPOOLER_ROOT);
    ASSERT_TRUE(spooler->start()) << spooler->error();
    struct Queue {
      const char* name;
      const char* uri;
      const char* model;
    };
    const Queue queues[] = {
        {"color", "qpcapture://spooler/color", "quillpress/kavro-contone-color.ppd"},
        {"mono", "qpcapture://spooler/mono", "quillpress/kavro-contone-mono.ppd"},
        {"usb", "usb://spooler/usb?reply", "quillpress/kavro-contone-color.ppd"},
        {"cancel", "qpcapture://spooler/cancel?holdtilterm", "quillpress/kavro-contone-color.ppd"},
    };
    for (const Queue& queue : queues)
      ASSERT_TRUE(spooler->addQueue(queue.name, queue.uri, queue.model)) << spooler->error();
  }
  void TearDown() override { endServer(spooler, {QP_SPOOLER_ROOT}); }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SpoolerEnvironment);

// A job that went through the spooler, with the stream its backend received.
struct PrintedJob {
  int id = -1;
  JobState state = JobState::Unknown;
  std::string stream;
  std::unique_ptr<const DecodedJob> decoded;
};

// Submits `document` to `queue` with the lp arguments, waits for the job to end and reads the
// stream the backend kept under `capture`.
PrintedJob print(const std::string& queue, const std::string& capture, const std::string& document,
                 const std::vector<std::string>& lpArgs) {
  PrintedJob job;
  job.id = spooler->submit(queue, kFixtures + document, lpArgs);
  if (job.id < 0) {
    ADD_FAILURE() << spooler->error();
    return job;
  }
  job.state = spooler->waitForJob(job.id, kJobTimeout);
  if (!capture.empty() && spooler->waitForCapture(capture, job.id, 10s))
    job.stream = spooler->capturedStream(capture, job.id);
  job.decoded = decodeJob(job.stream);
  return job;
}

// True when every pixel byte is (nearly) white.
bool isWhite(const RenderedPage& page) {
  return std::all_of(page.pixels.begin(), page.pixels.end(), [](uint8_t v) { return v >= 250; });
}

// Which page of `reference` each rendered page of `job` shows: 1, 2, ... for a page of the same
// size and (nearly) the same pixels, 0 for a white page, -1 for anything else.
std::vector<int> identifyPages(const DecodedJob& job, const DecodedJob& reference) {
  std::vector<int> found;
  for (const RenderedPage& page : job.rendered) {
    int match = isWhite(page) ? 0 : -1;
    for (size_t r = 0; match < 0 && r < reference.rendered.size(); r++) {
      const RenderedPage& candidate = reference.rendered[r];
      if (candidate.width == page.width && candidate.height == page.height &&
          candidate.color == page.color &&
          psnr(candidate.pixels.data(), page.pixels.data(), page.pixels.size()) >= 40.0)
        match = static_cast<int>(r) + 1;
    }
    found.push_back(match);
  }
  return found;
}

// The value of "@PJL SET NAME=value" in the job header, or empty.
std::string pjlSetting(const JobStream& stream, const std::string& name) {
  const std::string prefix = "@PJL SET " + name + "=";
  for (const PjlLine& line : stream.header)
    if (line.text.rfind(prefix, 0) == 0) return line.text.substr(prefix.size());
  return "";
}

// The name the jobs of this test program are submitted under.
std::string userName() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The page log lines of a job, in the README's format: "QUEUE USER JOB [TIME] PAGE COPIES ...",
// each from the page number on.
std::vector<std::string> pageLogLines(const std::string& queue, int job) {
  const std::string start = queue + " " + userName() + " " + std::to_string(job) + " [";
  std::vector<std::string> lines;
  std::stringstream log(spooler->pageLog());
  for (std::string line; std::getline(log, line);)
    if (line.rfind(start, 0) == 0 && line.find("] ") != std::string::npos)
      lines.push_back(line.substr(line.find("] ") + 2));
  return lines;
}

// The page log's closing line of a job says it printed `pages` pages.
bool pageLogHas(const std::string& queue, int job, int pages) {
  for (const std::string& line : pageLogLines(queue, job))
    if (line.rfind("total " + std::to_string(pages) + " ", 0) == 0) return true;
  return false;
}

// A line of the job's log that the spooler logged as a warning and that contains `text`.
bool hasWarning(int job, const std::string& text) {
  for (const std::string& line : spooler->jobLogLines(job))
    if (line.rfind("W [", 0) == 0 && line.find(text) != std::string::npos) return true;
  return false;
}

TEST(SpoolerModels, ListedByTheSpoolerAndAcceptedByThePpdCheck) {
  const FilterRun list = spooler->client("lpinfo", {"-m"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("quillpress/kavro-contone-color.ppd KAVRO Contone Color, quillpress\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("quillpress/kavro-contone-mono.ppd KAVRO Contone Mono, quillpress\n"),
            std::string::npos)
      << list.out;

  for (const char* ppd : {"kavro-contone-color.ppd", "kavro-contone-mono.ppd"}) {
    FilterCall check;
    check.program = "/usr/bin/cupstestppd";
    check.args = {spooler->modelDir() + "/quillpress/" + ppd};
    check.env = {{"CUPS_SERVERBIN", std::string(QP_SPOOLER_ROOT) + "/bin"}};
    const FilterRun run = runFilter(check);
    EXPECT_EQ(run.status, 0) << ppd << ":\n" << run.out << run.err;
  }
}

TEST(SpoolerModels, QueueOptionsAreListed) {
  const FilterRun run = spooler->client("lpoptions", {"-p", "color", "-l"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Resolution/Resolution: 300dpi *600dpi 1200dpi\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Duplex/2-Sided Printing: *None DuplexNoTumble DuplexTumble\n"),
            std::string::npos)
      << run.out;
}

// Copies as the spooler and the filter make them between them: the spooler's pdftopdf makes
// collated copies itself and leaves uncollated ones to the filter; no page may come out too
// often or too rarely.
struct CopiesCase {
  const char* name;
  const char* document;
  std::vector<std::string> lpArgs;
  std::vector<int> pages;  // document pages in the order printed, 0 for a white page
  const char* collation;   // LCOLLATION in the job header
  int pageLogTotal;        // pages the spooler accounts for
  friend void PrintTo(const CopiesCase& c, std::ostream* os) { *os << c.name; }
};

class SpoolerCopies : public testing::TestWithParam<CopiesCase> {};

TEST_P(SpoolerCopies, EveryPageComesOutAsOftenAsAskedInOrder) {
  const CopiesCase& c = GetParam();
  const PrintedJob reference = print("color", "color", c.document, {"-o", "Resolution=300dpi"});
  ASSERT_EQ(reference.state, JobState::Completed);
  ASSERT_TRUE(reference.decoded->ok) << reference.decoded->error;

  std::vector<std::string> lpArgs{"-o", "Resolution=300dpi"};
  lpArgs.insert(lpArgs.end(), c.lpArgs.begin(), c.lpArgs.end());
  const PrintedJob job = print("color", "color", c.document, lpArgs);
  ASSERT_EQ(job.state, JobState::Completed);
  ASSERT_TRUE(job.decoded->ok) << job.decoded->error;
  EXPECT_EQ(identifyPages(*job.decoded, *reference.decoded), c.pages);
  EXPECT_EQ(pjlSetting(job.decoded->stream, "LCOLLATION"), c.collation);
  EXPECT_TRUE(pageLogHas("color", job.id, c.pageLogTotal)) << spooler->pageLog();
}

INSTANTIATE_TEST_SUITE_P(
    Copies, SpoolerCopies,
    testing::Values(
        CopiesCase{"Collated",
                   "letter-2pages.pdf",
                   {"-n", "2", "-o", "collate=true"},
                   {1, 2, 1, 2},
                   "ON",
                   4},
        CopiesCase{"Uncollated",
                   "letter-2pages.pdf",
                   {"-n", "2", "-o", "collate=false"},
                   {1, 1, 2, 2},
                   "OFF",
                   4},
        CopiesCase{"UncollatedByDefault", "letter-2pages.pdf", {"-n", "2"}, {1, 1, 2, 2}, "OFF", 4},
        CopiesCase{"CollatedSinglePage",
                   "letter-1page.pdf",
                   {"-n", "2", "-o", "collate=true"},
                   {1, 1},
                   "ON",
                   2},
        CopiesCase{"DuplexUncollated",
                   "letter-3pages.pdf",
                   {"-n", "2", "-o", "Duplex=DuplexNoTumble"},
                   {1, 2, 1, 2, 3, 0, 3},
                   "OFF",
                   6},
        // Each collated copy starts on a sheet of its own: the spooler adds the white back.
        CopiesCase{"DuplexCollated",
                   "letter-3pages.pdf",
                   {"-n", "2", "-o", "collate=true", "-o", "Duplex=DuplexNoTumble"},
                   {1, 2, 3, 0, 1, 2, 3, 0},
                   "ON",
                   8}),
    [](const testing::TestParamInfo<CopiesCase>& info) { return info.param.name; });

// Colour and grey, both resolutions, standard and custom sizes: what the job header and the
// pages say about them.
struct SettingsCase {
  const char* name;
  const char* queue;
  const char* document;
  std::vector<std::string> lpArgs;
  bool color;
  int dpi;
  double widthPoints;  // paper size
  double heightPoints;
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class SpoolerSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(SpoolerSettings, ReachTheJobHeaderAndThePages) {
  const SettingsCase& c = GetParam();
  const PrintedJob job = print(c.queue, c.queue, c.document, c.lpArgs);
  ASSERT_EQ(job.state, JobState::Completed);
  ASSERT_TRUE(job.decoded->ok) << job.decoded->error;
  ASSERT_EQ(job.decoded->rendered.size(), 1u);
  EXPECT_EQ(pjlSetting(job.decoded->stream, "RESOLUTION"), std::to_string(c.dpi));
  const RenderedPage& page = job.decoded->rendered[0];
  EXPECT_EQ(page.color, c.color);
  // The page is also printed as what its data is: eRGB for colour, eGray for grey.
  EXPECT_EQ(attributeNumber(job.decoded->pages[0].setup, 0x03, -1), c.color ? 2 : 1);
  EXPECT_FALSE(isWhite(page));
  // The printable area: the paper less the PPD's margins of 12 points on every side; images are
  // a little wider and taller, to whole coding units.
  const double margin = 2 * 12.0;
  const double slack = 32.0;
  EXPECT_NEAR(page.width, (c.widthPoints - margin) * c.dpi / 72, slack);
  EXPECT_NEAR(page.height, (c.heightPoints - margin) * c.dpi / 72, slack);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SpoolerSettings,
    testing::Values(
        SettingsCase{"ColorLetter600", "color", "letter-1page.pdf", {}, true, 600, 612, 792},
        SettingsCase{"ColorA4At300",
                     "color",
                     "a4-1page.pdf",
                     {"-o", "PageSize=A4", "-o", "Resolution=300dpi"},
                     true,
                     300,
                     595,
                     842},
        SettingsCase{"GreyOnTheColorPrinter",
                     "color",
                     "a4-1page.pdf",
                     {"-o", "PageSize=A4", "-o", "Resolution=300dpi", "-o", "ColorModel=Gray", "-o",
                      "ColorOutput=GrayScale"},
                     false,
                     300,
                     595,
                     842},
        SettingsCase{
            "MonochromeOnTheColorPrinter",
            "color",
            "a4-1page.pdf",
            {"-o", "PageSize=A4", "-o", "Resolution=300dpi", "-o", "print-color-mode=monochrome"},
            false,
            300,
            595,
            842},
        SettingsCase{"MonoLetter300",
                     "mono",
                     "letter-1page.pdf",
                     {"-o", "Resolution=300dpi"},
                     false,
                     300,
                     612,
                     792},
        SettingsCase{
            "MonoA4At600", "mono", "a4-1page.pdf", {"-o", "PageSize=A4"}, false, 600, 595, 842},
        SettingsCase{"CustomSize",
                     "color",
                     "letter-1page.pdf",
                     {"-o", "PageSize=Custom.360x504", "-o", "Resolution=300dpi"},
                     true,
                     300,
                     360,
                     504}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Progress as the spooler's clients see it: a line for every page as it starts, of how many
// the document has, and the job's progress up to 100 percent.
TEST(SpoolerProgress, PagesAndJobProgressReachTheJobsLog) {
  const PrintedJob job = print("color", "color", "letter-3pages.pdf", {"-o", "Resolution=300dpi"});
  ASSERT_EQ(job.state, JobState::Completed);
  std::vector<std::string> pageLines;
  std::vector<int> progress;
  const std::string progressTag = "job-media-progress=";
  for (const std::string& line : spooler->jobLogLines(job.id)) {
    // The spooler takes each page line as the job's state message, the text clients show.
    const std::string stateMessage = "Set job-printer-state-message to \"";
    if (const size_t at = line.find(stateMessage + "Printing page "); at != std::string::npos)
      pageLines.push_back(
          line.substr(at + stateMessage.size(),
                      line.find('"', at + stateMessage.size()) - at - stateMessage.size()));
    if (const size_t at = line.find(progressTag); at != std::string::npos)
      progress.push_back(atoi(line.c_str() + at + progressTag.size()));
  }
  EXPECT_EQ(pageLines, (std::vector<std::string>{"Printing page 1 of 3", "Printing page 2 of 3",
                                                 "Printing page 3 of 3"}))
      << spooler->errorLog();
  EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 100})) << spooler->errorLog();
}

// The spooler's debug log reads one message per line: none of the filter's diagnostic texts,
// which it writes without line ends of their own, shares a line with another.
TEST(SpoolerLog, EveryDiagnosticTextHasALineOfItsOwn) {
  const PrintedJob job = print("color", "color", "letter-2pages.pdf", {"-o", "Resolution=300dpi"});
  ASSERT_EQ(job.state, JobState::Completed);
  const std::vector<std::string> texts = {"START MAIN",
                                          "ticketArg = ",
                                          "inside improvementSettings",
                                          "jobsetting->tonersave: ",
                                          "pixWid=",
                                          "ptp=",
                                          "Should enter the uncollate loop",
                                          "Out of uncollated copies loop",
                                          "BorderType - ",
                                          "END MAIN",
                                          "IS terminated "};
  std::vector<int> seen(texts.size(), 0);
  for (const std::string& line : spooler->jobLogLines(job.id)) {
    int held = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (line.find(texts[i]) == std::string::npos) continue;
      ++held;
      ++seen[i];
    }
    EXPECT_LE(held, 1) << line;
  }
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_GE(seen[i], 1) << texts[i] << " is not in the log:\n" << spooler->errorLog();
}

TEST(SpoolerAlerts, UsbPrinterErrorReachesTheSpoolerLogAsAWarning) {
  writeFile(spooler->captureDir() + "/usb.reply", npaAlertReply(kErrorAlertClass, {kJam}));
  const PrintedJob job = print("usb", "usb", "letter-2pages.pdf", {"-o", "Resolution=300dpi"});
  ASSERT_EQ(job.state, JobState::Completed);
  ASSERT_TRUE(job.decoded->ok) << job.decoded->error;
  EXPECT_EQ(job.decoded->stream.packets.size(), 4u) << "status requests ahead of the job";
  EXPECT_TRUE(endsWithJobTrailer(job.stream));
  EXPECT_TRUE(hasWarning(job.id, "Paper jam in tray 2")) << spooler->errorLog();
}

TEST(SpoolerAlerts, NetworkPrinterErrorReachesTheSpoolerLogAsAWarning) {
  NpaSimulator statusPort;
  ASSERT_TRUE(statusPort.start(npaAlertReply(kErrorAlertClass, {kJam})));
  TcpSink dataPort;
  ASSERT_TRUE(dataPort.start());
  const std::string uri = "socket://127.0.0.1:" + std::to_string(dataPort.port());
  ASSERT_TRUE(spooler->addQueue("network", uri, "quillpress/kavro-contone-color.ppd"))
      << spooler->error();

  const PrintedJob job = print("network", "", "letter-2pages.pdf", {});
  ASSERT_EQ(job.state, JobState::Completed);
  ASSERT_TRUE(dataPort.waitForStreams(1, 10s));
  statusPort.stop();
  dataPort.stop();
  const std::string stream = dataPort.streams().front();
  const auto decoded = decodeJob(stream);
  ASSERT_TRUE(decoded->ok) << decoded->error;
  EXPECT_EQ(decoded->rendered.size(), 2u);
  EXPECT_TRUE(decoded->stream.packets.empty()) << "no USB status requests on the network";
  EXPECT_TRUE(endsWithJobTrailer(stream));
  EXPECT_GE(statusPort.queries(), 1);
  EXPECT_TRUE(hasWarning(job.id, "Paper jam in tray 2")) << spooler->errorLog();
  // The filter sets the queue's jam while the printer reports it and ends it with the job.
  std::vector<std::string> jamLines;
  for (const std::string& line : spooler->jobLogLines(job.id))
    if (line.find("STATE: ") != std::string::npos && line.find("media-jam") != std::string::npos)
      jamLines.push_back(line.substr(line.find("STATE: ")));
  EXPECT_EQ(jamLines, (std::vector<std::string>{"STATE: +media-jam", "STATE: -media-jam"}));
  const FilterRun queue = spooler->client("lpstat", {"-p", "network", "-l"});
  EXPECT_EQ(queue.out.find("media-jam"), std::string::npos) << queue.out;
}

// The administrator's guide of the README followed step by step on the spooler: its commands as
// it gives them, with this machine's printer (data port and status port on localhost) in place
// of the example's. Each command is checked to stand in the README as it is run here.
TEST(SpoolerGuide, AdministratorsGuideHoldsStepByStep) {
  const std::string readme = readFile(std::string(QP_SOURCE_DIR) + "/README.md");
  const auto documented = [&readme](const std::string& text) {
    return readme.find(text) != std::string::npos;
  };
  // The README's model name is the installed PPD's; this spooler lists the built PPD from its own
  // model directory, under the same name without the lsb/usr/ of the system's PPD directory.
  const std::string installedModel = "lsb/usr/quillpress/kavro-contone-color.ppd";
  const std::string model = "quillpress/kavro-contone-color.ppd";

  // Install: the spooler lists the models.
  ASSERT_TRUE(documented("$ lpinfo -m | grep quillpress\n" + installedModel +
                         " KAVRO Contone Color, quillpress\n"));
  EXPECT_NE(spooler->client("lpinfo", {"-m"}).out.find(model + " KAVRO Contone Color, quillpress"),
            std::string::npos);

  // Add a printer on the network by host name.
  NpaSimulator statusPort;
  ASSERT_TRUE(statusPort.start(npaAlertReply(kErrorAlertClass, {kJam})));
  TcpSink dataPort;
  ASSERT_TRUE(dataPort.start());
  ASSERT_TRUE(documented("sudo lpadmin -p kavro-net -E -v socket://kavro.example.lan:9100 -m " +
                         installedModel + "\n"));
  const std::string uri = "socket://localhost:" + std::to_string(dataPort.port());
  const FilterRun added =
      spooler->client("lpadmin", {"-p", "kavro-net", "-E", "-v", uri, "-m", model});
  ASSERT_EQ(added.status, 0) << added.out << added.err;

  // Options: listed, and a queue default set.
  ASSERT_TRUE(documented("lpoptions -p kavro-net -l\n"));
  ASSERT_TRUE(documented("sudo lpadmin -p kavro-net -o Resolution=300dpi"));
  EXPECT_EQ(spooler->client("lpadmin", {"-p", "kavro-net", "-o", "Resolution=300dpi"}).status, 0);
  const FilterRun options = spooler->client("lpoptions", {"-p", "kavro-net", "-l"});
  EXPECT_NE(options.out.find("Resolution/Resolution: *300dpi 600dpi 1200dpi\n"), std::string::npos)
      << options.out << options.err;

  // Print: the queue's default holds; the printer's alert reaches the log as a warning.
  ASSERT_TRUE(documented("lp -d kavro-net document.pdf\n"));
  const int plain = spooler->submit("kavro-net", kFixtures + "letter-2pages.pdf", {});
  ASSERT_GT(plain, 0) << spooler->error();
  EXPECT_EQ(spooler->waitForJob(plain, kJobTimeout), JobState::Completed);
  ASSERT_TRUE(dataPort.waitForStreams(1, 10s));
  const auto first = decodeJob(dataPort.streams()[0]);
  ASSERT_TRUE(first->ok) << first->error;
  EXPECT_EQ(first->rendered.size(), 2u);
  EXPECT_EQ(pjlSetting(first->stream, "RESOLUTION"), "300");
  EXPECT_TRUE(hasWarning(plain, "Paper jam in tray 2")) << spooler->errorLog();
  // The status port stays taken while the queue prints: its jobs keep asking for alerts.

  // Copies, collation, two-sided, paper size.
  ASSERT_TRUE(
      documented("lp -d kavro-net -n 2 -o collate=true -o Duplex=DuplexNoTumble -o PageSize=A4 "
                 "document.pdf\n"));
  const int copies = spooler->submit(
      "kavro-net", kFixtures + "letter-2pages.pdf",
      {"-n", "2", "-o", "collate=true", "-o", "Duplex=DuplexNoTumble", "-o", "PageSize=A4"});
  ASSERT_GT(copies, 0) << spooler->error();
  EXPECT_EQ(spooler->waitForJob(copies, kJobTimeout), JobState::Completed);
  ASSERT_TRUE(dataPort.waitForStreams(2, 10s));
  // ColorOutput alone on the colour queue: pages described as grey, with the colour data.
  ASSERT_TRUE(documented("`ColorOutput` alone\n(`-o ColorOutput=GrayScale`"));
  const int grey =
      spooler->submit("kavro-net", kFixtures + "letter-1page.pdf", {"-o", "ColorOutput=GrayScale"});
  ASSERT_GT(grey, 0) << spooler->error();
  EXPECT_EQ(spooler->waitForJob(grey, kJobTimeout), JobState::Completed);
  ASSERT_TRUE(dataPort.waitForStreams(3, 10s));
  dataPort.stop();
  const auto third = decodeJob(dataPort.streams()[2]);
  ASSERT_TRUE(third->ok) << third->error;
  ASSERT_EQ(third->pages.size(), 1u);
  EXPECT_EQ(attributeNumber(third->pages[0].setup, 0x03, -1), 1) << "ColorSpace eGray";
  EXPECT_EQ(attributeNumber(third->pages[0].setup, 0xEE, -1), 1) << "colour data";
  const auto second = decodeJob(dataPort.streams()[1]);
  ASSERT_TRUE(second->ok) << second->error;
  EXPECT_EQ(second->rendered.size(), 4u);
  EXPECT_EQ(pjlSetting(second->stream, "DUPLEX"), "ON");
  EXPECT_EQ(pjlSetting(second->stream, "LCOLLATION"), "ON");
  ASSERT_FALSE(second->pages.empty());
  EXPECT_EQ(attributeNumber(second->pages[0].setup, 0x25, -1), 2) << "A4";

  // The page log in the README's format: one line for each job, with its total; no media or
  // sides were asked for.
  ASSERT_TRUE(documented(std::string("PageLogFormat ") + kPageLogFormat + "/"));
  ASSERT_TRUE(documented("kavro-net alice 42 [18/Dec/2026:12:00:00 +0000] total 6 report.pdf - -"));
  EXPECT_EQ(pageLogLines("kavro-net", plain),
            (std::vector<std::string>{"total 2 letter-2pages.pdf - -"}))
      << spooler->pageLog();
  EXPECT_TRUE(pageLogHas("kavro-net", copies, 4)) << spooler->pageLog();

  // Look into a job stream: the manual command with the model's PPD, which anybody may read.
  ASSERT_TRUE(
      documented("PPD=/usr/share/ppd/quillpress/kavro-contone-color.ppd "
                 "DEVICE_URI=socket://printer.example \\\n"
                 "    /usr/lib/cups/filter/quillpress 1 \"$USER\" title 1 \"Resolution=300dpi\" "
                 "document.pdf > job.bin\n"));
  TempDir dir;
  FilterCall manual;
  manual.args = {"1", userName(),          "title",
                 "1", "Resolution=300dpi", kFixtures + "letter-1page.pdf"};
  manual.env = {{"PPD", spooler->modelDir() + "/" + model},
                {"DEVICE_URI", "socket://printer.example"}};
  const FilterRun captured = runFilter(manual);
  ASSERT_EQ(captured.status, 0) << captured.err;
  writeFile(dir.file("job.bin"), captured.out);
  ASSERT_TRUE(documented("quillpress-inspect --png pages job.bin"));
  FilterCall inspect;
  inspect.program = std::string(QP_BINARY_DIR) + "/bin/quillpress-inspect";
  inspect.args = {"--png", dir.file("pages"), dir.file("job.bin")};
  const FilterRun inspected = runFilter(inspect);
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("pages/page-001.png"))) << inspected.out;

  // Uninstall: queues that still use the PPDs are named; removed first, they are not.
  ASSERT_TRUE(documented("sudo lpadmin -x kavro-net"));
  FilterCall warn;
  warn.program = "/bin/bash";
  warn.args = {std::string(QP_SOURCE_DIR) + "/scripts/warn-quillpress-queues.sh"};
  warn.env = {{"CUPS_SERVERROOT", spooler->serverRoot()}};
  const std::string warning = "WARNING: queue kavro-net still uses a quillpress PPD";
  EXPECT_NE(runFilter(warn).err.find(warning), std::string::npos);
  EXPECT_EQ(spooler->client("lpadmin", {"-x", "kavro-net"}).status, 0);
  const FilterRun after = runFilter(warn);
  EXPECT_EQ(after.err.find(warning), std::string::npos) << after.err;
  EXPECT_NE(after.err.find("WARNING: queue color still uses a quillpress PPD"), std::string::npos)
      << after.err;
}

TEST(SpoolerCancel, CancelledJobEndsItsStreamWithTheTrailer) {
  // 5 pages, 3 uncollated copies at 600 dpi; the backend takes the start of page 1 and then no
  // more until the cancel, so the job is cancelled on the way.
  const int pagesAsked = 15;
  const int job = spooler->submit("cancel", kFixtures + "letter-5pages.pdf", {"-n", "3"});
  ASSERT_GT(job, 0) << spooler->error();
  ASSERT_TRUE(spooler->waitForHold("cancel", job, kJobTimeout)) << spooler->errorLog();
  const FilterRun cancel = spooler->client("cancel", {std::to_string(job)});
  ASSERT_EQ(cancel.status, 0) << cancel.err;

  EXPECT_EQ(spooler->waitForJob(job, kJobTimeout), JobState::Canceled);
  ASSERT_TRUE(spooler->waitForCapture("cancel", job, kJobTimeout)) << spooler->errorLog();
  const std::string stream = spooler->capturedStream("cancel", job);
  EXPECT_TRUE(endsWithJobTrailer(stream));
  const auto decoded = decodeJob(stream);
  ASSERT_TRUE(decoded->ok) << decoded->error;
  EXPECT_GE(decoded->rendered.size(), 1u);
  EXPECT_LT(decoded->rendered.size(), static_cast<size_t>(pagesAsked)) << "not cut short";

  bool filterEndedWell = false;
  for (const std::string& line : spooler->jobLogLines(job))
    filterEndedWell |= line.find("/filter/quillpress) exited with no errors.") != std::string::npos;
  EXPECT_TRUE(filterEndedWell) << spooler->errorLog();
}

}  // namespace
