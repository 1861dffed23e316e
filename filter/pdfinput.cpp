#include "filter/pdfinput.h"

#include <cups/cups.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/pipeline.h"
#include "filter/quillpress.h"
#include "filter/rasterinput.h"

std::vector<PdfPageRegion> pages;
std::string temporaryFileName;

namespace {

// Reports a failed system call the way perror does and ends the filter with its error number.
[[noreturn]] void failWith(const char* message, int error) {
  errno = error;
  perror(message);
  exitJob(error);
}

// Copies standard input into a new temporary file and returns its name. A read or write error
// ends the filter: a truncated copy would print a truncated document.
std::string copyStandardInput() {
  char name[1024];
  const int fd = cupsTempFd(name, sizeof name);
  if (fd < 0) failWith("ERROR: Unable to copy PDF file!", errno);
  temporaryFileName = name;
  fprintf(stderr, "DEBUG: quillpress - copying to temp print file \"%s\"\n", name);
  char chunk[8192];
  for (;;) {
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

}  // namespace

int pdfGetPages(const char* /*documentPath*/, std::vector<PdfPageRegion>* /*regions*/) {
  return 0;
}

int getTotalPDFPages() {
  return static_cast<int>(pages.size());
}

cups_raster_t* startConversion(int argc, char** argv) {
  if (cups_raster_t* raster = openRasterDocument(argc, argv)) return raster;
  const std::string documentPath = argc == 7 ? argv[6] : copyStandardInput();

  pthread_t regionThread;
  if (const int error = pthread_create(&regionThread, nullptr, process_pdf_thread,
                                       const_cast<char*>(documentPath.c_str()))) {
    fputs("ERROR: Unable to ran process_pdf_thread!\n", stderr);
    exitJob(error);
  }

  const char* serverBin = getenv("CUPS_SERVERBIN");
  char converter[1024];
  snprintf(converter, sizeof converter, "%s/filter/pdftoraster",
           serverBin ? serverBin : "/usr/lib/cups");

  int fds[2];
  if (pipe(fds) < 0) failWith("ERROR: Unable to create pipe!", errno);

  uncollatedCopies_Prototype = atoi(argv[4]);
  copyArg = argv[4];
  ticketArg = argv[5];
  fprintf(stderr, "ticketArg = %s", ticketArg.c_str());

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execlp(converter, argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], documentPath.c_str(),
           static_cast<char*>(nullptr));
    const int error = errno;
    perror("ERROR: Unable to exec pdftoraster!");
    _exit(error);  // the child leaves the parent's state (the document copy) alone
  }
  if (pid < 0) failWith("ERROR: Unable to fork pdftoraster!", errno);

  dup2(fds[0], 0);
  close(fds[0]);
  close(fds[1]);
  pthread_join(regionThread, nullptr);
  imageProcessorContext.store(false, std::memory_order_release);
  cups_raster_t* raster = cupsRasterOpen(0, CUPS_RASTER_READ);
  getTotalPDFPages();
  return raster;
}

void removeTemporaryCopy() {
  if (temporaryFileName.empty()) return;
  unlink(temporaryFileName.c_str());
  temporaryFileName.clear();
}
