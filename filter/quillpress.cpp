#include "filter/quillpress.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/pdfinput.h"
#include "filter/pipeline.h"
#include "filter/pjl.h"
#include "hdc/hdc.h"
#include "hdc/hdcstatus.h"
#include "status/NPAValidator.h"

std::atomic<uint8_t> isTerminated{0};
Connection connection;
const char* connectivityType = "BONJOUR";
std::string copyArg;
std::string ticketArg;
int32_t uncollatedCopies_Prototype = 0;
JobSetting* jobsetting = nullptr;
cups_page_header2_t pageHeader;

namespace {

constexpr uint32_t kOutputBufferSize = 20971520;  // 20 MiB
constexpr uint32_t kFlushThreshold = 262144;      // 256 KiB: the printer starts early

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
}

bool isBannerPage() {
  const char* fileType = getenv("CUPS_FILETYPE");
  return fileType && std::strcmp(fileType, "job-sheet") == 0;
}

bool onUsb() {
  return std::strstr(connectivityType, "USB") != nullptr;
}

// Starts the printer status thread the connection allows: the back-channel reader on USB, the
// network thread when the address is a dotted IPv4 address.
void startStatusReporting() {
  if (!implementShowErrorinPrinterProxy) return;
  if (onUsb()) {
    StartUsbReadThread();
  } else if (connection.hasAddress && !connection.address.empty() &&
             ValidateChannel(connection.address.c_str()) > 0) {
    StartNpaNetworkThread(connection.address.c_str());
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

}  // namespace

void exitJob(int status) {
  removeTemporaryCopy();
  // _exit: the job's threads may still run, and their records must not be destroyed under them.
  _exit(status);
}

void signalHandler(int signal) {
  if (signal == SIGTERM) isTerminated.store(1, std::memory_order_relaxed);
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

  cups_raster_t* raster = startConversion(argc, argv);
  std::memset(&pageHeader, 0, sizeof pageHeader);
  bool havePage = raster && cupsRasterReadHeader2(raster, &pageHeader);

  jobsetting = static_cast<JobSetting*>(std::calloc(1, sizeof(JobSetting)));
  if (!jobsetting) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  initializeJobSetting(jobsetting, &pageHeader, argv[5]);
  PageGeometry geometry = setUpPageGeometry(&pageHeader, *jobsetting);

  const bool banner = isBannerPage();
  startStatusReporting();

  hdcInitialize(kOutputBufferSize, kFlushThreshold);
  hdcStartPrintThread(const_cast<char*>(connectivityType));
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
  releasePageGeometry(&geometry);
  releaseJobSetting(jobsetting);
  std::free(jobsetting);
  jobsetting = nullptr;
  if (raster) cupsRasterClose(raster);

  closeXLStream();
  writePjlTrailer();
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  stopStatusReporting();

  pages.clear();
  removeTemporaryCopy();
  fputs("END MAIN\n", stderr);
  fprintf(stderr, "IS terminated %d\n", isTerminated.load());
  return hdcWriteError();
}
