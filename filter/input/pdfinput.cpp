// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pdfinput.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "filter/input/converterenv.h"
#include "filter/input/converterruns.h"
#include "filter/input/documentsplit.h"
#include "filter/input/rasterstream.h"
#include "filter/state/jobstate.h"
#include "hdc/wait.h"

extern char** environ;

std::vector<PdfPageRegion> pages;

namespace {

using namespace std::chrono_literals;

// How long the converter of a cancelled job may take to end after its SIGTERM before it is
// killed.
constexpr std::chrono::microseconds kCancelledConverterGrace = 5s;

// Read by the signal handlers, so plain storage: the copy's name.
char temporaryCopy[1024];
// The job's own converter.
ConverterRun converter;
// Ends the converter when a SIGTERM is not enough to end it.
std::thread terminationWatch;
std::atomic<bool> conversionFinished{false};
// What QPDF read of the document; written by the page-region thread before it is joined.
DocumentSurvey survey;

// Reports a failed system call the way perror does and ends the filter with its error number.
[[noreturn]] void failWith(const char* message, int error) {
  errno = error;
  perror(message);
  exitJob(error);
}

// How often a copy waiting for standard input looks for a cancel.
constexpr int kCancelLookMs = 50;

// Waits until standard input has something to read (data, its end or an error); false once the
// job is cancelled. A read itself would be restarted after SIGTERM and could wait for ever.
bool standardInputReadable() {
  for (;;) {
    if (isTerminated.load(std::memory_order_relaxed)) return false;
    pollfd input{0, POLLIN, 0};
    const int ready = poll(&input, 1, kCancelLookMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // the read says which
  }
}

// Copies standard input into a new temporary file and returns its name. A read or write error
// ends the filter: a truncated copy would print a truncated document. A cancel ends the filter
// at once, the copy removed and nothing sent.
std::string copyStandardInput() {
  char name[sizeof temporaryCopy];
  const int fd = cupsTempFd(name, sizeof name);
  if (fd < 0) failWith("ERROR: Unable to copy PDF file!", errno);
  std::memcpy(temporaryCopy, name, sizeof name);
  fprintf(stderr, "DEBUG: quillpress - copying to temp print file \"%s\"\n", name);
  char chunk[8192];
  for (;;) {
    if (!standardInputReadable()) {
      close(fd);
      fputs("DEBUG: quillpress - the job was cancelled while its document was copied\n", stderr);
      exitJob(0);
    }
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failWith("ERROR: Unable to copy PDF file!", errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, chunk + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failWith("ERROR: Unable to copy PDF file!", errno);
      done += w;
    }
  }
  close(fd);
  return name;
}

// Body of the page-region thread.
void* process_pdf_thread(void* documentPath) {
  pdfGetPages(static_cast<const char*>(documentPath), &pages);
  return nullptr;
}

// How long the termination watch sleeps between looks at most: the end of every job waits for
// its next look.
constexpr std::chrono::microseconds kTerminationLook = 5ms;

// After a SIGTERM the converter has a few seconds to end; one that ignores SIGTERM would keep
// the page loop waiting for its raster.
void watchForTermination() {
  const auto running = [] { return !conversionFinished.load(std::memory_order_acquire); };
  if (!waitUntil([] { return isTerminated.load(std::memory_order_relaxed) != 0; }, running,
                 kTerminationLook))
    return;
  signalConverter(SIGTERM);  // also when the SIGTERM came before the converter was started
  if (pauseWhile(kCancelledConverterGrace, running)) signalConverter(SIGKILL);
}

void killConverter() {
  signalConverter(SIGKILL);
}

}  // namespace

int pdfGetPages(const char* documentPath, std::vector<PdfPageRegion>* regions) {
  survey = surveyDocument(documentPath);
  for (int page = 1; page <= survey.pages; page++) regions->push_back({page});
  return 0;
}

int getTotalPDFPages() {
  return static_cast<int>(pages.size());
}

const std::string& documentReadFailure() {
  return survey.failure;
}

DocumentConversion startConversion(int argc, char** argv) {
  // A failed job and the ending signals remove the copy and end the converter.
  handOverCleanUp(removeTemporaryCopy);
  handOverCleanUp(killConverter);
  const std::string documentPath = argc == 7 ? argv[6] : copyStandardInput();

  pthread_t regionThread;
  if (const int error = pthread_create(&regionThread, nullptr, process_pdf_thread,
                                       const_cast<char*>(documentPath.c_str()))) {
    fputs("ERROR: Unable to ran process_pdf_thread!\n", stderr);
    exitJob(error);
  }

  const char* serverBin = getenv("CUPS_SERVERBIN");
  char converterPath[1024];
  snprintf(converterPath, sizeof converterPath, "%s/filter/pdftoraster",
           serverBin ? serverBin : "/usr/lib/cups");

  const ConverterLaunch launch{converterPath,
                               {argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]},
                               converterEnvironment(environ)};
  const char* fileType = getenv("CUPS_FILETYPE");
  const bool banner = fileType && std::strcmp(fileType, "job-sheet") == 0;
  // The job's own converter starts at once on the whole document, so that page 1 comes as early
  // as from a single converter while QPDF reads the document.
  if (const int error = startConverterRun(launch, documentPath.c_str(), -1, &converter)) {
    pthread_join(regionThread, nullptr);
    exitJob(error);
  }
  conversionFinished.store(false, std::memory_order_release);
  try {
    terminationWatch = std::thread(watchForTermination);
  } catch (const std::system_error& e) {
    fputs("ERROR: Unable to start the thread that ends a cancelled job's converter\n", stderr);
    pthread_join(regionThread, nullptr);
    exitJob(e.code().value());
  }
  // The region thread's reading first: the page source plans with it, and QPDF sets up state
  // that its objects share on first use, which two threads must not do at once.
  pthread_join(regionThread, nullptr);
  DocumentConversion started{launch,  converter.pid, !converter.execError, banner,
                             argv[5], survey.pages,  survey.largest,       {}};
  if (survey.splittable) started.document = std::move(survey.document);
  survey.document.reset();
  return started;
}

cups_raster_t* openConversionRaster() {
  dup2(converter.raster, 0);
  close(converter.raster);
  converter.raster = -1;
  if (converter.execError) return nullptr;  // its raster stream would only be empty
  return openRasterStream(0);
}

// Standard input, the raster pipe, is replaced with /dev/null: the converter's writes then fail
// and descriptor 0 stays taken.
void giveUpConversionRaster() {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, 0);
  close(null);
}

ConverterEnd finishConversion(bool judge) {
  const ConverterEnd end = finishConverterRun(&converter, judge);
  conversionFinished.store(true, std::memory_order_release);
  if (terminationWatch.joinable()) terminationWatch.join();
  return end;
}

void signalConverter(int signal) {
  signalConverterRuns(signal);
}

void removeTemporaryCopy() {
  if (temporaryCopy[0] == '\0') return;
  unlink(temporaryCopy);
  temporaryCopy[0] = '\0';
}
