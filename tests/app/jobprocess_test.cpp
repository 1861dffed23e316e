// SPDX-License-Identifier: Apache-2.0
// How quillpress-app runs a job's filter: as the unprivileged filter user with the document handed
// over open and a temporary folder of its own; a cancel on a busy machine and on a printer that
// never reads; documents over the server's limit refused before they are spooled; jobs that
// cannot print kept from the printer.
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/app/printerapp.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server's limit for a spooled document in these tests.
constexpr size_t kLimit = 1 << 20;

PrinterApp* app = nullptr;

class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    app = new PrinterApp(QP_APP_ROOT "-jobs", QP_FILTER_PATH,
                         {"max-document-size=" + std::to_string(kLimit)});
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    const std::string root = app->root();
    endServer(app, {root});
  }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new AppEnvironment);

// A printer whose device is a fresh TCP sink on a loopback address no status simulator uses; its
// name is new in each run of a test (--gtest_repeat keeps the server).
SinkPrinter addSinkPrinter(const std::string& base) {
  static int runs = 0;
  return addSinkPrinter(*app, base + "-" + std::to_string(++runs), "kavro-contone-color");
}

// Three uncollated copies of a 20-page PDF: a job far longer than the sink takes before it holds.
int submitLongJob(const SinkPrinter& printer) {
  const FilterRun run =
      app->command({"submit", "-u", app->printerUri(printer.name), "-o", "copies=3", "-o",
                    "multiple-document-handling=separate-documents-uncollated-copies",
                    kFixtures + "letter-20pages.pdf"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0 ? atoi(run.out.c_str() + run.out.find_last_of('-') + 1) : -1;
}

bool cancelJob(const SinkPrinter& printer, int job) {
  return app->command({"cancel", "-u", app->printerUri(printer.name), "-j", std::to_string(job)})
             .status == 0;
}

// A /proc/PID file's lines.
std::vector<std::string> procLines(pid_t pid, const char* file, char separator = '\n') {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line, separator);) lines.push_back(line);
  return lines;
}

// The real, effective, saved and file system user ids of a process ("Uid:" of its status).
std::string userIds(pid_t pid) {
  for (const std::string& line : procLines(pid, "status"))
    if (line.starts_with("Uid:")) return line.substr(4);
  return "";
}

std::string environmentValue(pid_t pid, const std::string& name) {
  for (const std::string& entry : procLines(pid, "environ", '\0'))
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return "";
}

// The descriptor links ("socket:[INODE]") of the TCP connections to a port on this machine.
std::vector<std::string> socketsConnectedTo(int port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
        found.push_back("socket:[" + inode + "]");
    }
  }
  return found;
}

TEST(AppFilterUser, TheFilterAndEveryConverterRunAsTheFilterUserAndTheServerKeepsTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "a server not run as root runs its filters as itself";
  const passwd* lp = getpwnam("lp");
  ASSERT_NE(lp, nullptr) << "the default filter user";
  SinkPrinter printer = addSinkPrinter("unprivileged");
  printer.sink->holdAfter(64 * 1024);
  const int job = submitLongJob(printer);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitFor([&] { return printer.sink->holding(); }, 60s)) << app->log();

  std::vector<pid_t> processes = descendantsOf(app->pid());
  ASSERT_GE(processes.size(), 2u) << "the filter and its converters";
  const std::string expected = "\t" + std::to_string(lp->pw_uid);
  for (pid_t pid : processes) {
    const std::string ids = userIds(pid);
    if (ids.empty()) continue;  // it has ended
    EXPECT_EQ(ids, expected + expected + expected + expected)
        << pid << " " << procLines(pid, "cmdline", '\0').front();
  }
  // The document is handed over open: no process is given a path in the server's spool, and the
  // filter's processes read the spooled document from a descriptor they got open.
  const pid_t filter = processes.front();
  const std::string spool = app->root() + "/spool/";
  bool documentOpen = false;
  std::error_code ec;
  for (pid_t pid : processes) {
    for (const std::string& arg : procLines(pid, "cmdline", '\0'))
      EXPECT_FALSE(arg.starts_with(spool)) << pid << " " << arg;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      documentOpen |= fs::read_symlink(fd.path(), ec).string().starts_with(spool);
  }
  EXPECT_TRUE(documentOpen);
  const std::string temporary = environmentValue(filter, "TMPDIR");
  struct stat folder {};
  ASSERT_EQ(stat(temporary.c_str(), &folder), 0) << temporary;
  EXPECT_EQ(folder.st_uid, lp->pw_uid);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The server holds the printer's connection; no filter process does.
  const std::vector<std::string> connections = socketsConnectedTo(printer.sink->port());
  EXPECT_FALSE(connections.empty());
  for (pid_t pid : processes)
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      EXPECT_EQ(std::count(connections.begin(), connections.end(),
                           fs::read_symlink(fd.path(), ec).string()),
                0)
          << pid;

  ASSERT_TRUE(cancelJob(printer, job));
  printer.sink->release();
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_CANCELED);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(temporary); }, 30s)) << "the folder is removed";
}

// A server that is not root runs its filters as itself: the same job as above, the server run
// as lp, its folder in the temporary directory (the build tree is root's).
TEST(AppFilterUser, AServerThatIsNotRootRunsTheFilterAsItself) {
  if (geteuid() != 0) GTEST_SKIP() << "the test starts a server as another user";
  const passwd* lp = getpwnam("lp");
  ASSERT_NE(lp, nullptr);
  char folder[] = "/tmp/quillpress-app-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chown(folder, lp->pw_uid, lp->pw_gid), 0);
  PrinterApp server(std::string(folder) + "/server");
  server.runAs(lp->pw_uid, lp->pw_gid);
  ASSERT_TRUE(server.start()) << server.error();
  TcpSink sink;
  ASSERT_TRUE(sink.start("127.0.0.2"));
  ASSERT_TRUE(server.addPrinter("itself", "kavro-contone-color",
                                "socket://127.0.0.2:" + std::to_string(sink.port())))
      << server.error();
  sink.holdAfter(64 * 1024);
  const FilterRun run = server.command(
      {"submit", "-u", server.printerUri("itself"), kFixtures + "letter-5pages.pdf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(waitFor([&] { return sink.holding(); }, 60s)) << server.log();
  const std::vector<pid_t> processes = descendantsOf(server.pid());
  ASSERT_FALSE(processes.empty());
  const std::string expected = "\t" + std::to_string(lp->pw_uid);
  for (pid_t pid : processes) {
    const std::string ids = userIds(pid);
    if (!ids.empty()) {
      EXPECT_EQ(ids, expected + expected + expected + expected) << pid;
    }
  }
  const std::string temporary = environmentValue(processes.front(), "TMPDIR");
  EXPECT_TRUE(temporary.starts_with("/tmp/quillpress-job-")) << temporary;
  sink.release();
  EXPECT_EQ(server.waitForJob("itself", 1, kJobTimeout), IPP_JSTATE_COMPLETED) << server.log();
  EXPECT_TRUE(waitFor([&] { return !fs::exists(temporary); }, 30s)) << "the folder is removed";
  EXPECT_TRUE(server.stop());
  std::error_code ec;
  if (!testing::Test::HasFailure()) fs::remove_all(folder, ec);
}

// Processes that keep every processor of the machine busy, twice over, until the object ends.
class ProcessorLoad {
 public:
  ProcessorLoad() {
    const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        volatile unsigned long turn = 0;
        for (;;) turn = turn + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ProcessorLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  ProcessorLoad(const ProcessorLoad&) = delete;
  ProcessorLoad& operator=(const ProcessorLoad&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A cancelled filter finishes the page the printer has begun and ends the printer job with its
// trailer, however little processor time a busy machine gives it.
TEST(AppCancel, ACancelOnAMachineWhoseProcessorsAreAllBusyEndsTheStreamWithTheTrailer) {
  SinkPrinter printer = addSinkPrinter("busy-cancel");
  printer.sink->holdAfter(64 * 1024);
  const int job = submitLongJob(printer);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitFor([&] { return printer.sink->holding(); }, 60s)) << app->log();
  {
    ProcessorLoad load;
    ASSERT_GT(load.size(), 0u);
    ASSERT_TRUE(cancelJob(printer, job));
    printer.sink->release();
    EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_CANCELED);
    ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout)) << app->log();
  }
  EXPECT_TRUE(endsWithJobTrailer(printer.sink->streams().front())) << app->log();
  EXPECT_EQ(app->log().find("killing it and its converters"), std::string::npos);
}

bool hasReason(const SinkPrinter& printer, const std::string& reason) {
  const std::vector<std::string> reasons = app->stateReasons(printer.name);
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// A printer that accepts the connection and never reads: the printer shows that it takes no
// data, and a cancel ends the job within seconds all the same; the next job prints.
TEST(AppCancel, ACancelledJobWhosePrinterTakesNoDataEndsWithinSeconds) {
  SinkPrinter printer = addSinkPrinter("never-reads");
  printer.sink->holdAfter(0);
  const int job = submitLongJob(printer);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitFor([&] { return hasReason(printer, "other"); }, 90s))
      << "the printer is shown not taking data\n"
      << app->log();
  ASSERT_TRUE(cancelJob(printer, job));
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(app->waitForJob(printer.name, job, 30s), IPP_JSTATE_CANCELED) << app->log();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  EXPECT_TRUE(waitFor([&] { return !hasReason(printer, "other"); }, 30s));
  EXPECT_TRUE(waitFor([&] { return descendantsOf(app->pid()).empty(); }, 30s)) << "no filter";

  printer.sink->release();
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout));
  const FilterRun next =
      app->command({"submit", "-u", app->printerUri(printer.name), kFixtures + "letter-1page.pdf"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  ASSERT_TRUE(printer.sink->waitForStreams(2, kJobTimeout)) << app->log();
  EXPECT_TRUE(endsWithJobTrailer(printer.sink->streams()[1]));
}

// Print-Job of `document` in `format` to a server's printer: its Content-Length says `declared`
// bytes of document (0: the request is chunked), of which `document` is sent. The status of the
// answer.
ipp_status_t printJobStatus(const PrinterApp& server, const std::string& printer,
                            const char* format, const std::string& document, size_t declared) {
  http_t* http = httpConnect2("localhost", server.port(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                              1, 30000, nullptr);
  if (!http) return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               server.printerUri(printer).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "alice");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  const size_t length = declared ? ippLength(request) + declared : 0;
  http_status_t status = cupsSendRequest(http, request, "/ipp/print", length);
  for (size_t at = 0; status == HTTP_STATUS_CONTINUE && at < document.size(); at += 65536)
    status = cupsWriteRequestData(http, document.data() + at,
                                  std::min<size_t>(65536, document.size() - at));
  ipp_t* response = cupsGetResponse(http, "/ipp/print");
  const ipp_status_t result = response ? ippGetStatusCode(response) : cupsLastError();
  ippDelete(response);
  ippDelete(request);
  httpClose(http);
  return result;
}

// A PWG raster page at 300 dpi whose pixels alternate black and white: it does not compress.
std::string noisePwgPage() {
  const std::string path = app->root() + "/noise.pwg";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "sgray_8", 300, 300,
                          "one-sided", nullptr);
  cupsRasterWriteHeader2(raster, &header);
  std::vector<unsigned char> row(header.cupsBytesPerLine);
  for (unsigned y = 0; y < header.cupsHeight; ++y) {
    for (unsigned x = 0; x < row.size(); ++x) row[x] = (x + y) % 2 ? 0 : 255;
    cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine);
  }
  cupsRasterClose(raster);
  close(fd);
  return readFile(path);
}

struct LimitCase {
  const char* name;
  const char* format;
  std::string document;
  size_t declared;  // 0: chunked
  ipp_status_t status;
};

TEST(AppDocumentLimit, ADocumentPastTheLimitIsRefusedBeforeItIsSpooledWhole) {
  SinkPrinter printer = addSinkPrinter("limit");
  const std::string pdf = readFile(kFixtures + "letter-1page.pdf");
  // A PDF past the limit: the same page with comment lines after it.
  std::string large = pdf;
  while (large.size() < 2 * kLimit) large += "% padding that no reader looks at\n";
  const std::string raster = noisePwgPage();
  ASSERT_GT(raster.size(), 2 * kLimit);
  const LimitCase cases[] = {
      // Only the first 256 KiB are sent: the answer comes before the rest would.
      {"Content-Length of 3 GiB", "application/pdf", large.substr(0, 256 * 1024), size_t(3) << 30,
       IPP_STATUS_ERROR_REQUEST_ENTITY},
      {"chunked past the limit", "application/pdf", large, 0, IPP_STATUS_ERROR_REQUEST_ENTITY},
      {"auto-typed, chunked past the limit", "application/octet-stream", large, 0,
       IPP_STATUS_ERROR_REQUEST_ENTITY},
      {"chunked within the limit", "application/pdf", pdf, 0, IPP_STATUS_OK},
      // Printed as it arrives, never spooled.
      {"PWG raster past the limit", "image/pwg-raster", raster, raster.size(), IPP_STATUS_OK},
  };
  size_t printed = 0;
  for (const LimitCase& c : cases) {
    EXPECT_EQ(printJobStatus(*app, printer.name, c.format, c.document, c.declared), c.status)
        << c.name << " " << cupsLastErrorString();
    if (c.status == IPP_STATUS_OK) {
      ++printed;
      EXPECT_TRUE(printer.sink->waitForStreams(printed, kJobTimeout)) << c.name << app->log();
    }
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(app->root() + "/spool", ec))
      EXPECT_LE(file.is_regular_file(ec) ? file.file_size(ec) : 0, kLimit + 65536)
          << c.name << " " << file.path();
  }
  EXPECT_EQ(printer.sink->streams().size(), printed) << "a refused document is not printed";
}

// Without the setting, a server refuses a document of 2 GiB, as its Content-Length says at once.
TEST(AppDocumentLimit, AServerWithoutTheSettingRefusesADocumentOfTwoGib) {
  PrinterApp server(app->root() + "-default");
  ASSERT_TRUE(server.start()) << server.error();
  TcpSink sink;
  ASSERT_TRUE(sink.start("127.0.0.2"));
  ASSERT_TRUE(server.addPrinter("default", "kavro-contone-color",
                                "socket://127.0.0.2:" + std::to_string(sink.port())))
      << server.error();
  EXPECT_EQ(printJobStatus(server, "default", "application/pdf",
                           readFile(kFixtures + "letter-1page.pdf"), size_t(2) << 30),
            IPP_STATUS_ERROR_REQUEST_ENTITY);
  EXPECT_TRUE(server.stop());
  std::error_code ec;
  if (!testing::Test::HasFailure()) fs::remove_all(server.root(), ec);
}

// A job in a format nothing converts is aborted without a connection to the printer.
TEST(AppFormats, AJobInAFormatNothingConvertsNeverConnectsToThePrinter) {
  SinkPrinter printer = addSinkPrinter("unconvertible");
  const std::pair<const char*, const char*> documents[] = {
      {"words.bin", "Plain words without a magic number.\n"},
      {"words.txt", "Plain words.\n"},
      {"page.ps", "%!PS-Adobe-3.0\nshowpage\n"},
  };
  for (const auto& [name, content] : documents) {
    const std::string path = app->root() + "/" + name;
    writeFile(path, content);
    const FilterRun run =
        app->ipptool({"-tv", "-f", path, app->printerUri(printer.name), "print-job.test"});
    ASSERT_EQ(run.status, 0) << name << run.out;
    EXPECT_EQ(app->waitForJob(printer.name, jobIdFromIpptool(run.out), kJobTimeout),
              IPP_JSTATE_ABORTED)
        << name;
  }
  const FilterRun pdf = app->ipptool({"-tv", "-f", kFixtures + "letter-1page.pdf",
                                      app->printerUri(printer.name), "print-job.test"});
  ASSERT_EQ(pdf.status, 0) << pdf.out;
  EXPECT_EQ(app->waitForJob(printer.name, jobIdFromIpptool(pdf.out), kJobTimeout),
            IPP_JSTATE_COMPLETED);
  ASSERT_TRUE(printer.sink->waitForStreams(1, kJobTimeout));
  EXPECT_EQ(printer.sink->streams().size(), 1u) << "the PDF's connection alone";
  EXPECT_TRUE(endsWithJobTrailer(printer.sink->streams().front()));
}

}  // namespace
