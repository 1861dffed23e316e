#include "filter/pdfinput.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "filter/converterenv.h"
#include "filter/pdfpages.h"
#include "filter/pipeline.h"
#include "filter/quillpress.h"
#include "filter/rasterinput.h"
#include "filter/rasterstream.h"
#include "hdc/wait.h"

extern char** environ;

std::vector<PdfPageRegion> pages;

namespace {

using namespace std::chrono_literals;

// How long the converter may take to end once its raster has ended, and once it has been asked
// to stop.
constexpr std::chrono::microseconds kConverterEndGrace = 5s;
constexpr std::chrono::microseconds kConverterStopGrace = 2s;
constexpr std::chrono::microseconds kConverterPoll = 10ms;

// Read by the signal handlers, so plain storage: the copy's name and the converter's group.
char temporaryCopy[1024];
std::atomic<pid_t> converterGroup{0};
// The error number of a failed exec of the converter, 0 when it started.
int converterExecError = 0;
// Ends the converter when a SIGTERM is not enough to end it.
std::thread terminationWatch;
std::atomic<bool> conversionFinished{false};

// Reports a failed system call the way perror does and ends the filter with its error number.
[[noreturn]] void failWith(const char* message, int error) {
  errno = error;
  perror(message);
  exitJob(error);
}

// Copies standard input into a new temporary file and returns its name. A read or write error
// ends the filter: a truncated copy would print a truncated document.
std::string copyStandardInput() {
  char name[sizeof temporaryCopy];
  const int fd = cupsTempFd(name, sizeof name);
  if (fd < 0) failWith("ERROR: Unable to copy PDF file!", errno);
  std::memcpy(temporaryCopy, name, sizeof name);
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

// The child's side of the fork: only async-signal-safe calls until exec.
[[noreturn]] void runConverter(const char* converter, char** argv, const char* documentPath,
                               char* const* environment, int rasterOut, int rasterIn,
                               int execReport, pid_t filter) {
  setpgid(0, 0);
  // Dies with the filter, even when the filter is killed outright.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != filter) _exit(ECHILD);
  // The filter ignores SIGPIPE and may block signals; the converter starts with the defaults.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(rasterOut, 1);
  close(rasterOut);
  close(rasterIn);
  char* const args[] = {
      argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], const_cast<char*>(documentPath),
      nullptr};
  execvpe(converter, args, environment);
  const int error = errno;
  // The parent reports the failure; the report pipe closes on a successful exec.
  [[maybe_unused]] const ssize_t n = write(execReport, &error, sizeof error);
  _exit(error);  // the child leaves the parent's state (the document copy) alone
}

// The converter's exec error as its child reported it, 0 when the exec succeeded.
int readExecReport(int fd) {
  int error = 0;
  ssize_t n;
  do {
    n = read(fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// True once the converter has ended. It is not reaped here: while it is unreaped its process
// group cannot be taken by another process.
bool converterHasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Waits up to `limit` for the converter to end.
bool converterEnds(pid_t pid, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  waitUntil(
      [pid, deadline] {
        return converterHasEnded(pid) || std::chrono::steady_clock::now() >= deadline;
      },
      {}, kConverterPoll);
  return converterHasEnded(pid);
}

// After a SIGTERM the converter has a few seconds to end; one that ignores SIGTERM would keep
// the page loop waiting for its raster.
void watchForTermination() {
  const auto running = [] { return !conversionFinished.load(std::memory_order_acquire); };
  if (!waitUntil([] { return isTerminated.load(std::memory_order_relaxed) != 0; }, running, 50ms))
    return;
  signalConverter(SIGTERM);  // also when the SIGTERM came before the converter was started
  if (pauseWhile(kConverterEndGrace, running)) signalConverter(SIGKILL);
}

// Replaces standard input, the raster pipe, with /dev/null: the converter's writes then fail and
// descriptor 0 stays taken.
void giveUpRasterStream() {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, 0);
  close(null);
}

}  // namespace

int pdfGetPages(const char* documentPath, std::vector<PdfPageRegion>* regions) {
  const int count = countPdfPages(documentPath);
  for (int page = 1; page <= count; page++) regions->push_back({page});
  return 0;
}

int getTotalPDFPages() {
  return static_cast<int>(pages.size());
}

int32_t copiesFromArgument(const char* text) {
  const long long copies = std::strtoll(text, nullptr, 10);  // saturates instead of overflowing
  if (copies > kMaxCopies) {
    fprintf(stderr, "WARNING: %lld copies asked for; printing the spooler's limit of %d\n", copies,
            kMaxCopies);
    return kMaxCopies;
  }
  return copies < 0 ? 0 : static_cast<int32_t>(copies);
}

const char* temporaryCopyName() {
  return temporaryCopy;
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

  int fds[2], execReport[2];
  if (pipe2(fds, O_CLOEXEC) < 0) failWith("ERROR: Unable to create pipe!", errno);
  if (pipe2(execReport, O_CLOEXEC) < 0) failWith("ERROR: Unable to create pipe!", errno);

  uncollatedCopies_Prototype = copiesFromArgument(argv[4]);
  copyArg = argv[4];
  ticketArg = argv[5];
  fprintf(stderr, "ticketArg = %s", ticketArg.c_str());

  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> environment = converterEnvironment(environ);
  const std::vector<char*> envp = environmentPointers(environment);
  const pid_t filter = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    runConverter(converter, argv, documentPath.c_str(), envp.data(), fds[1], fds[0], execReport[1],
                 filter);
  if (pid < 0) failWith("ERROR: Unable to fork pdftoraster!", errno);
  setpgid(pid, pid);  // also here, so that the group exists before anything signals it
  converterGroup.store(pid);
  close(execReport[1]);
  converterExecError = readExecReport(execReport[0]);
  if (converterExecError) {
    errno = converterExecError;
    perror("ERROR: Unable to exec pdftoraster!");
  }
  conversionFinished.store(false, std::memory_order_release);
  try {
    terminationWatch = std::thread(watchForTermination);
  } catch (const std::system_error& e) {
    fputs("ERROR: Unable to ran process_pdf_thread!\n", stderr);
    exitJob(e.code().value());
  }

  dup2(fds[0], 0);
  close(fds[0]);
  close(fds[1]);
  pthread_join(regionThread, nullptr);
  imageProcessorContext.store(false, std::memory_order_release);
  if (converterExecError) return nullptr;  // its raster stream would only be empty
  cups_raster_t* raster = openRasterStream(0);
  getTotalPDFPages();
  return raster;
}

ConverterEnd finishConversion(bool judge) {
  giveUpRasterStream();
  const pid_t pid = converterGroup.load();
  ConverterEnd end{false, 0};
  if (pid > 0) {
    if (!judge) signalConverter(SIGTERM);
    bool lingered = false;
    if (!converterEnds(pid, kConverterEndGrace)) {
      lingered = true;
      if (judge) signalConverter(SIGTERM);
      if (!converterEnds(pid, kConverterStopGrace)) signalConverter(SIGKILL);
    }
    // Whatever the converter started ends with it; its unreaped leader keeps the group's number.
    signalConverter(SIGKILL);
    converterGroup.store(0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (converterExecError) {
      end = {true, converterExecError};  // reported when it happened
    } else if (judge && lingered) {
      fprintf(stderr,
              "ERROR: pdftoraster did not end within %lld seconds after its raster ended and "
              "was stopped\n",
              static_cast<long long>(kConverterEndGrace.count() / 1000000));
      end = {true, ETIMEDOUT};
    } else if (judge && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      fprintf(stderr, "ERROR: pdftoraster failed with exit status %d\n", WEXITSTATUS(status));
      end = {true, WEXITSTATUS(status)};
    } else if (judge && WIFSIGNALED(status)) {
      fprintf(stderr, "ERROR: pdftoraster was ended by signal %d (%s)\n", WTERMSIG(status),
              strsignal(WTERMSIG(status)));
      end = {true, 128 + WTERMSIG(status)};
    }
  }
  conversionFinished.store(true, std::memory_order_release);
  if (terminationWatch.joinable()) terminationWatch.join();
  return end;
}

void signalConverter(int signal) {
  const pid_t group = converterGroup.load();
  if (group > 0) kill(-group, signal);
}

void removeTemporaryCopy() {
  if (temporaryCopy[0] == '\0') return;
  unlink(temporaryCopy);
  temporaryCopy[0] = '\0';
}
