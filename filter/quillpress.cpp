#include "filter/quillpress.h"

#include <cups/ppd.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "filter/messages.h"
#include "filter/networkalerts.h"
#include "filter/parallelconversion.h"
#include "filter/pdfinput.h"
#include "filter/pipeline.h"
#include "filter/pjl.h"
#include "filter/placement.h"
#include "filter/rasterpage.h"
#include "hdc/hdc.h"
#include "hdc/hdcstatus.h"
#include "hdc/wait.h"
#include "status/NPAValidator.h"

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::atomic<uint8_t> isTerminated{0};
Connection connection;
const char* connectivityType = "BONJOUR";
std::string copyArg;
std::string ticketArg;
int32_t uncollatedCopies_Prototype = 0;
JobSetting* jobsetting = nullptr;
cups_page_header2_t pageHeader;
cups_page_header2_t firstPageHeader;

namespace {

constexpr uint32_t kOutputBufferSize = 20971520;  // 20 MiB
constexpr uint32_t kFlushThreshold = 262144;      // 256 KiB: the printer starts early
constexpr std::chrono::microseconds kImageThreadStopLimit = std::chrono::seconds(5);
constexpr char kPjlTrailer[] = "\x1b%-12345X@PJL EOJ\n@PJL LPORTROTATE\n\x1b%-12345X";

// Signals whose default action ends the process: the filter removes the document copy and ends
// the converter first, then ends by the signal as before. SIGTERM has its own handler.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT, SIGSYS,
                                  SIGTRAP, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};
struct sigaction previousActions[NSIG];

std::thread::id mainThread;
// Set once the first bytes of the job stream are in the output channel.
std::atomic<bool> jobStreamBegun{false};

// A fault signal comes back when the faulting instruction runs again; any other is raised.
bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

void endOnSignal(int signal) {
  const int savedErrno = errno;
  removeTemporaryCopy();
  signalConverter(SIGKILL);
  sigaction(signal, &previousActions[signal], nullptr);
  if (!isFault(signal)) raise(signal);
  errno = savedErrno;
}

void installSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = signalHandler;
  action.sa_flags = SA_RESTART;
  struct sigaction previous;
  sigaction(SIGTERM, &action, &previous);
  // A backend that went away must show as a failed write, not kill the filter silently.
  signal(SIGPIPE, SIG_IGN);

  action.sa_handler = endOnSignal;
  for (int ending : kEndingSignals) {
    struct sigaction current;
    sigaction(ending, nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;  // ignored by whoever started the filter
    sigaction(ending, &action, &previousActions[ending]);
  }
}

bool isBannerPage() {
  const char* fileType = getenv("CUPS_FILETYPE");
  return fileType && std::strcmp(fileType, "job-sheet") == 0;
}

bool onUsb() {
  return std::strstr(connectivityType, "USB") != nullptr;
}

// Starts the printer status thread the connection allows: the back-channel reader on USB, the
// network thread when the URI names the printer by address or host name.
void startStatusReporting() {
  if (!implementShowErrorinPrinterProxy) return;
  if (onUsb()) {
    StartUsbReadThread();
  } else {
    startNetworkAlerts(connection, getenv("DEVICE_URI"));
  }
}

void stopStatusReporting() {
  if (onUsb()) {
    StopUsbReadThread();
  } else {
    StopNpaNetworkThread();
  }
}

// The status requests that open every USB job: register and alert query, each behind a sniff.
void writeUsbStatusRequests() {
  hdcWrite(USB_SNIFF_COMMAND, USB_SNIFF_COMMAND_LENGTH);
  hdcWrite(NPA_COMMAND_REGLANGID, NPA_COMMAND_REGLANGID_LENGTH);
  hdcWrite(USB_SNIFF_COMMAND, USB_SNIFF_COMMAND_LENGTH);
  hdcWrite(NPA_DEVCOMMAND_EXT_ERRORS, NPA_DEVCOMMAND_EXT_ERRORS_LENGTH);
}

// A PPD that is named but cannot be read means a broken queue: every option would silently fall
// back to the filter's defaults. The job fails before anything is sent. Otherwise the PPD gives
// the largest medium pages are checked against. 0, or the exit status of the failure.
int checkPrinterDescription() {
  const char* path = getenv("PPD");
  ppd_file_t* ppd = nullptr;
  if (path) {
    errno = 0;
    ppd = ppdOpenFile(path);
    if (!ppd) {
      const int openError = errno;
      int line = 0;
      const ppd_status_t status = ppdLastError(&line);
      if (status == PPD_FILE_OPEN_ERROR) {
        fprintf(stderr, "ERROR: Unable to open the PPD file \"%s\": %s\n", path,
                strerror(openError ? openError : ENOENT));
        return openError ? openError : ENOENT;
      }
      fprintf(stderr, "ERROR: The PPD file \"%s\" cannot be read: %s on line %d\n", path,
              ppdErrorString(status), line);
      return EINVAL;
    }
  }
  setPrinterMediaLimits(mediaLimitsOf(ppd));
  if (ppd) ppdClose(ppd);
  return 0;
}

// The job settings from the page header; for a custom size, the line width the size gives must
// fit the printer's fields too.
bool resolveSettings(char** argv) {
  jobsetting = static_cast<JobSetting*>(std::calloc(1, sizeof(JobSetting)));
  if (!jobsetting) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  initializeJobSetting(jobsetting, &pageHeader, argv[5]);
  return customLayoutFits(*jobsetting);
}

void releaseSettings() {
  releaseJobSetting(jobsetting);
  std::free(jobsetting);
  jobsetting = nullptr;
}

// Stops the image thread, but waits at most `limit`: an image thread that failed at the same
// time waits in exitJob and never ends, and it writes nothing more either.
void stopImageThreadWithin(std::chrono::microseconds limit) {
  static std::atomic<bool> stopped{false};
  try {
    std::thread([] {
      stopImageThread();
      stopped.store(true);
    }).detach();
  } catch (const std::system_error&) {
    stopImageThread();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  waitUntil([deadline] { return stopped.load() || std::chrono::steady_clock::now() >= deadline; });
}

// Reports an exception that would otherwise end the filter without a word, and ends the job.
[[noreturn]] void failOnException(std::exception_ptr exception) {
  try {
    if (exception) std::rethrow_exception(exception);
    fputs("ERROR: Unexpected failure\n", stderr);
    exitJob(EPROTO);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("ERROR: Unable to allocate memory!");
    exitJob(ENOMEM);
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: Unexpected failure: %s\n", e.what());
    exitJob(EPROTO);
  } catch (...) {
    fputs("ERROR: Unexpected failure\n", stderr);
    exitJob(EPROTO);
  }
}

}  // namespace

void exitJob(int status) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();  // another thread is ending the job; the process ends under this one
  }
  removeTemporaryCopy();
  signalConverter(SIGKILL);
  if (jobStreamBegun.load() && !hdcWriteError()) {
    // The image thread may be writing a band; on the main thread it is stopped first, and the
    // image thread itself writes between its elements.
    if (std::this_thread::get_id() == mainThread) stopImageThreadWithin(kImageThreadStopLimit);
    hdcWrite(reinterpret_cast<const uint8_t*>(kPjlTrailer), sizeof kPjlTrailer - 1);
    hdcWaitUntilEmpty();
    hdcStopPrintThread();
  }
  flushMessageWriter();
  // _exit: the job's threads may still run, and their records must not be destroyed under them.
  _exit(status);
}

void signalHandler(int signal) {
  if (signal != SIGTERM) return;
  isTerminated.store(1, std::memory_order_relaxed);
  // The converter may be silent for a long time; it ends and its raster with it.
  signalConverter(SIGTERM);
}

void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which is this one.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
}

int filterMain(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  installMessageWriter();
  mainThread = std::this_thread::get_id();
  std::set_terminate([] { failOnException(std::current_exception()); });
  try {
    const int status = runJob(argc, argv);
    flushMessageWriter();
    return status;
  } catch (...) {
    failOnException(std::current_exception());
  }
}

int runJob(int argc, char** argv) {
  fputs("START MAIN\n", stderr);
  connection = classifyDeviceUri(getenv("DEVICE_URI"));
  connectivityType = connection.type;
  setvbuf(stderr, nullptr, _IONBF, 0);

  if (argc != 6 && argc != 7) {
    fprintf(stderr, "Usage: %s job user title copies options [filename]\n", argv[0]);
    return 1;
  }
  installSignalHandlers();
  if (const int status = checkPrinterDescription()) return status;

  cups_raster_t* raster = startConversion(argc, argv);
  ParallelConversion* parallel = parallelConversion();
  std::memset(&pageHeader, 0, sizeof pageHeader);
  bool havePage = (parallel ? acceptPageHeader(waitForFirstPageHeader(parallel, &pageHeader),
                                               &pageHeader, nullptr)
                            : readPageHeader(raster, &pageHeader, nullptr)) == PageHeaderRead::Page;
  if (havePage) firstPageHeader = pageHeader;
  if (havePage && !resolveSettings(argv)) {
    releaseSettings();
    havePage = false;
  }
  // A job without a printable page is still a closed job, described with the printer's values.
  if (!havePage) {
    describeJobWithoutPage(&pageHeader, argv[5]);
    resolveSettings(argv);
  }
  jobPageOrigin = pageOrigin(*jobsetting, pageHeader);
  PageGeometry geometry{};
  if (havePage) geometry = setUpPageGeometry(&pageHeader, *jobsetting);
  if (havePage && parallel)
    startCodingPages(parallel, geometry, jobsetting->isColor != 0, jobsetting->mirror == 2);

  const bool banner = isBannerPage();
  startStatusReporting();

  if (!hdcInitialize(kOutputBufferSize, kFlushThreshold)) exitJob(ENOMEM);
  hdcStartPrintThread(const_cast<char*>(connectivityType));
  jobStreamBegun.store(true);
  if (onUsb() && implementShowErrorinPrinterProxy) writeUsbStatusRequests();

  writePjlJobHeader(*jobsetting, argv[3], argv[2], banner);
  openXLStream(jobsetting->resolution);
  fprintf(stderr, "res(%dx%d) htwd(%dx%d) xyMar(%dx%d) orientation(%d)\n",
          pageHeader.HWResolution[0], pageHeader.HWResolution[1], pageHeader.cupsHeight,
          pageHeader.cupsWidth,
          static_cast<int>(pageHeader.Margins[0] * pageHeader.HWResolution[0] / 72),
          static_cast<int>(pageHeader.Margins[1] * pageHeader.HWResolution[1] / 72),
          jobsetting->orientation);

  if (havePage) runPageLoop(raster, &geometry, banner);

  stopImageThread();
  // The converter is judged only when its raster was read to its end: the page loop ends early
  // for a banner, a SIGTERM, a printer that went away or a refused page. Converters still
  // coding pages end before the settings they code with are released.
  const bool rasterReadToEnd =
      havePage ? !banner && !isTerminated.load() && !hdcWriteError() && !pageWasRefused()
               : lastPageHeaderRead() == PageHeaderRead::End;
  const ConverterEnd converter = finishConversion(rasterReadToEnd);
  if (havePage) releasePageGeometry(&geometry);
  releaseSettings();
  if (raster) cupsRasterClose(raster);

  closeXLStream();
  writePjlTrailer();
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  jobStreamBegun.store(false);  // closed: a failure from here on has nothing left to send
  stopStatusReporting();

  pages.clear();
  removeTemporaryCopy();
  if (printedPages() == 0 && !pageWasRefused())
    fputs("WARNING: The document has no page to print\n", stderr);
  fputs("END MAIN\n", stderr);
  fprintf(stderr, "IS terminated %d\n", isTerminated.load());
  if (hdcWriteError()) return hdcWriteError();
  if (pageWasRefused()) return EINVAL;
  return converter.failed ? converter.status : 0;
}
