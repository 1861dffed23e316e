// SPDX-License-Identifier: Apache-2.0
#include "filter/job/quillpress.h"

#include <cups/ppd.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "filter/input/pdfinput.h"
#include "filter/input/rasterpage.h"
#include "filter/job/networkalerts.h"
#include "filter/job/rasterjob.h"
#include "filter/state/jobstate.h"
#include "filter/state/messages.h"
#include "hdc/hdc.h"
#include "hdc/hdcstatus.h"
#include "status/cleantext.h"

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Signals whose default action ends the process: the filter removes the document copy and ends
// the converter first, then ends by the signal itself, so that whoever started the filter sees
// which signal ended it. SIGTERM has its own handler.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT, SIGSYS,
                                  SIGTRAP, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};
struct sigaction previousActions[NSIG];

// A fault signal comes back when the faulting instruction runs again; any other is raised.
bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

void endOnSignal(int signal) {
  const int savedErrno = errno;
  runCleanUps();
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

// Why standard output cannot take the job: closed, or open for reading only.
const char* standardOutputProblem() {
  const int flags = fcntl(1, F_GETFL);
  if (flags == -1) return "standard output is closed";
  if ((flags & O_ACCMODE) == O_RDONLY) return "standard output is not open for writing";
  return nullptr;
}

// Why the job cannot go to standard output, as it was when the filter started; null when it can.
const char* outputProblem = nullptr;

bool isBannerPage() {
  const char* fileType = getenv("CUPS_FILETYPE");
  return fileType && std::strcmp(fileType, "job-sheet") == 0;
}

// Whether descriptor 3, where the spooler hands a filter the back channel, was open when the
// filter started. Without a back channel the descriptor goes to the filter's own files, which
// the back-channel reader must not read: a file closed under the library's read would keep it
// retrying its failing wait for ever, and the job would not end.
bool backChannelAtStart = false;

// Starts the printer status thread the connection allows: the back-channel reader on USB (when
// there is a back channel), the network thread when the URI names the printer by address or host
// name.
void startStatusReporting() {
  if (!implementShowErrorinPrinterProxy) return;
  if (connectedOverUsb()) {
    if (backChannelAtStart) StartUsbReadThread();
  } else {
    startNetworkAlerts(connection, getenv("DEVICE_URI"));
  }
}

void stopStatusReporting() {
  if (connectedOverUsb()) {
    StopUsbReadThread();
  } else {
    StopNpaNetworkThread();
  }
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

int checkPrinterDescription(PpdHandle* ppd) {
  ppd->reset();
  const char* path = printerPpdPath();
  if (path) {
    errno = 0;
    *ppd = openPpd(path);
    if (!*ppd) {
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
  setPrinterMediaLimits(mediaLimitsOf(ppd->get()));
  return 0;
}

void signalHandler(int signal) {
  if (signal != SIGTERM) return;
  // No further page begins at the printer before the page loop can learn of the cancel.
  hdcDropUnbegunPages();
  isTerminated.store(1, std::memory_order_release);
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
  outputProblem = standardOutputProblem();
  keepStandardDescriptorsOpen();
  backChannelAtStart = fcntl(3, F_GETFD) != -1;
  installMessageWriter();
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
  // The job would go nowhere and the spooler would count it printed.
  if (outputProblem) {
    fprintf(stderr, "ERROR: The job cannot be sent to the printer: %s\n", outputProblem);
    return EBADF;
  }
  installSignalHandlers();
  PpdHandle ppd;
  if (const int status = checkPrinterDescription(&ppd)) return status;
  beginJob({argv[1], argv[2], argv[3], argv[4], argv[5]});
  if (!customSizeIsPrintable(ticketArg.c_str())) return EINVAL;

  JobFrame frame;
  frame.ppd = ppd.get();
  openPageSource(&frame.pages, argc, argv, frame.ppd);
  frame.title = argv[3];
  frame.user = argv[2];
  prepareJob(&frame);
  frame.bannerPage = isBannerPage();
  startStatusReporting();
  openJobStream(&frame);
  printPages(&frame, getTotalPDFPages());
  const bool readToEnd = rasterReadToEnd(frame);
  const ConverterEnd converter = finishPageSource(&frame.pages, readToEnd);
  frame.inputFailed = converter.failed;
  const int status = closeJobStream(&frame);
  stopStatusReporting();

  pages.clear();
  removeTemporaryCopy();
  // A document without a page is printed as nothing, unless it is no document at all.
  const bool unreadable = printedPages() == 0 && !pageWasRefused() && !isTerminated.load() &&
                          !documentReadFailure().empty();
  if (unreadable) {
    fprintf(stderr, "ERROR: The document cannot be read as PDF: %s\n",
            messageText(documentReadFailure().c_str()).c_str());
  } else if (printedPages() == 0 && !pageWasRefused()) {
    fputs("WARNING: The document has no page to print\n", stderr);
  }
  fputs("END MAIN\n", stderr);
  fprintf(stderr, "IS terminated %d\n", isTerminated.load());
  if (hdcWriteError()) return hdcWriteError();
  if (converter.failed) return converter.status;
  if (status) return status;
  return unreadable ? EINVAL : 0;
}
